#include "engine/RowCache.h"

#include <algorithm>
#include <cstring>

// Layout: rows are packed into chunks, each row wholly inside one chunk. A chunk holds the rows'
// bytes and, per row, the offset where the row starts. A value is a varint of its length plus one
// (0 for NULL) followed by its bytes, so reading column c of a row walks c varints. Chunks are
// never moved or grown once they hold a finished row, so views into them stay valid until clear().

namespace engine {

namespace {

constexpr qsizetype firstChunkBytes = 4 * 1024;
constexpr qsizetype maxChunkBytes = 1024 * 1024;
inline const unsigned char *readVarint(const unsigned char *in, quint64 *value)
{
    quint64 result = 0;
    int shift = 0;
    while (*in & 0x80) {
        result |= quint64(*in++ & 0x7F) << shift;
        shift += 7;
    }
    *value = result | (quint64(*in++) << shift);
    return in;
}

}  // namespace

struct RowCache::Chunk
{
    explicit Chunk(qsizetype bytes) : data(new unsigned char[bytes]), capacity(bytes) {}

    std::unique_ptr<unsigned char[]> data;
    qsizetype capacity;
    qsizetype used = 0;
    std::vector<quint32> rowOffsets;
};

RowCache::RowCache(int columnCount) : m_columnCount(columnCount) {}
RowCache::~RowCache() = default;
RowCache::RowCache(RowCache &&) noexcept = default;
RowCache &RowCache::operator=(RowCache &&) noexcept = default;

void RowCache::beginRow()
{
    Q_ASSERT(m_valuesInRow < 0);
    if (m_chunks.empty()) {
        m_chunks.push_back(std::make_unique<Chunk>(firstChunkBytes));
        m_chunkFirstRows.push_back(0);
    }
    Chunk &chunk = *m_chunks.back();
    m_rowBegin = chunk.used;
    m_writeAt = chunk.data.get() + chunk.used;
    m_writeEnd = chunk.data.get() + chunk.capacity;
    m_valuesInRow = 0;
}

// When the last chunk is full the row so far moves to a new chunk; a chunk holding only that
// unfinished row may instead grow in place.
void RowCache::makeRoom(qsizetype bytes)
{
    Chunk *chunk = m_chunks.back().get();
    chunk->used = m_writeAt - chunk->data.get();
    if (chunk->capacity - chunk->used >= bytes)
        return;

    const qsizetype rowBytes = chunk->used - m_rowBegin;
    const qsizetype nextSize = std::min(maxChunkBytes, chunk->capacity * 2);
    const qsizetype size = std::max(nextSize, rowBytes + bytes + nextSize);
    auto fresh = std::make_unique<Chunk>(size);
    std::memcpy(fresh->data.get(), chunk->data.get() + m_rowBegin, size_t(rowBytes));
    fresh->used = rowBytes;
    if (chunk->rowOffsets.empty()) {
        fresh->rowOffsets = std::move(chunk->rowOffsets);
        m_chunks.back() = std::move(fresh);
    } else {
        chunk->used = m_rowBegin;
        chunk->rowOffsets.shrink_to_fit();
        m_chunks.push_back(std::move(fresh));
        m_chunkFirstRows.push_back(m_rowCount);
    }
    m_rowBegin = 0;
    Chunk &last = *m_chunks.back();
    m_writeAt = last.data.get() + last.used;
    m_writeEnd = last.data.get() + last.capacity;
}

void RowCache::endRow()
{
    Q_ASSERT(m_valuesInRow == m_columnCount);
    Chunk &chunk = *m_chunks.back();
    chunk.used = m_writeAt - chunk.data.get();
    chunk.rowOffsets.push_back(quint32(m_rowBegin));
    ++m_rowCount;
    m_valuesInRow = -1;
}

const unsigned char *RowCache::rowStart(qint64 row) const
{
    Q_ASSERT(row >= 0 && row < m_rowCount);
    const auto after = std::upper_bound(m_chunkFirstRows.begin(), m_chunkFirstRows.end(), row);
    const size_t index = size_t(after - m_chunkFirstRows.begin()) - 1;
    const Chunk &chunk = *m_chunks[index];
    return chunk.data.get() + chunk.rowOffsets[size_t(row - m_chunkFirstRows[index])];
}

const unsigned char *RowCache::valueStart(qint64 row, int column, quint64 *lengthPlusOne) const
{
    Q_ASSERT(column >= 0 && column < m_columnCount);
    const unsigned char *at = rowStart(row);
    for (int skipped = 0; skipped < column; ++skipped) {
        quint64 skip;
        at = readVarint(at, &skip);
        if (skip > 0)
            at += skip - 1;
    }
    return readVarint(at, lengthPlusOne);
}

bool RowCache::isNull(qint64 row, int column) const
{
    quint64 lengthPlusOne;
    valueStart(row, column, &lengthPlusOne);
    return lengthPlusOne == 0;
}

QByteArrayView RowCache::value(qint64 row, int column) const
{
    quint64 lengthPlusOne;
    const unsigned char *data = valueStart(row, column, &lengthPlusOne);
    if (lengthPlusOne <= 1)
        return {};
    return QByteArrayView(data, qsizetype(lengthPlusOne - 1));
}

void RowCache::append(RowCache &&rows)
{
    Q_ASSERT(m_valuesInRow < 0 && rows.m_valuesInRow < 0);
    Q_ASSERT(rows.m_rowCount == 0 || rows.m_columnCount == m_columnCount);
    if (rows.m_rowCount == 0)
        return;
    m_chunks.reserve(m_chunks.size() + rows.m_chunks.size());
    for (size_t index = 0; index < rows.m_chunks.size(); ++index) {
        if (rows.m_chunks[index]->rowOffsets.empty())
            continue;  // a chunk that an unfinished row left behind
        m_chunkFirstRows.push_back(m_rowCount + rows.m_chunkFirstRows[index]);
        m_chunks.push_back(std::move(rows.m_chunks[index]));
    }
    m_rowCount += rows.m_rowCount;
    // The next row starts a chunk of its own: the last chunk taken is some other cache's.
    m_rowBegin = m_chunks.back()->used;
    rows.clear();
}

void RowCache::clear()
{
    m_chunks.clear();
    m_chunks.shrink_to_fit();
    m_chunkFirstRows.clear();
    m_chunkFirstRows.shrink_to_fit();
    m_rowCount = 0;
    m_rowBegin = 0;
    m_valuesInRow = -1;
    m_writeAt = nullptr;
    m_writeEnd = nullptr;
}

qsizetype RowCache::memoryBytes() const noexcept
{
    qsizetype bytes =
        qsizetype(m_chunks.capacity() * sizeof(std::unique_ptr<Chunk>) + m_chunkFirstRows.capacity() * sizeof(qint64));
    for (const auto &chunk : m_chunks)
        bytes += qsizetype(sizeof(Chunk)) + chunk->capacity + qsizetype(chunk->rowOffsets.capacity() * sizeof(quint32));
    return bytes;
}

}  // namespace engine
