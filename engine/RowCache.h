#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <cstring>
#include <memory>
#include <vector>

namespace engine {

// The rows of a result fetched so far, stored compactly in large chunks: each row's values packed
// one after another with their lengths, no per-cell object. Values are UTF-8 bytes, or NULL.
// Rows are only appended; reading any fetched row again costs no trip to the database.
class RowCache
{
public:
    explicit RowCache(int columnCount = 0);
    ~RowCache();
    RowCache(RowCache &&) noexcept;
    RowCache &operator=(RowCache &&) noexcept;

    int columnCount() const noexcept { return m_columnCount; }
    qint64 rowCount() const noexcept { return m_rowCount; }

    bool isNull(qint64 row, int column) const;
    QByteArrayView value(qint64 row, int column) const;  // empty for NULL

    // Filling, one row at a time: beginRow, one append per column, endRow. The appends are inline:
    // they run once for every value a result has.
    void beginRow();
    inline void appendValue(const char *data, qsizetype length);
    inline void appendNull();
    void endRow();

    // Moves every row of another cache of the same columns to the end of this one, without
    // copying their bytes; the other cache is left empty. Views into either stay valid.
    void append(RowCache &&rows);

    void clear();                            // drops every row, keeps the column count
    qsizetype memoryBytes() const noexcept;  // bytes held by the chunks

private:
    struct Chunk;
    static constexpr qsizetype maxVarintBytes = 10;
    const unsigned char *rowStart(qint64 row) const;
    const unsigned char *valueStart(qint64 row, int column, quint64 *lengthPlusOne) const;
    // Makes room for `bytes` more bytes of the row being filled, in a new chunk if need be.
    void makeRoom(qsizetype bytes);

    int m_columnCount = 0;
    qint64 m_rowCount = 0;
    std::vector<std::unique_ptr<Chunk>> m_chunks;
    std::vector<qint64> m_chunkFirstRows;  // the number of the first row of each chunk
    qsizetype m_rowBegin = 0;              // where the row being filled starts in the last chunk
    int m_valuesInRow = -1;                // -1 outside beginRow/endRow
    // Between beginRow and endRow: where the next byte of the row goes in the last chunk, and
    // that chunk's end. The chunk's own count of used bytes is brought up to date at endRow.
    unsigned char *m_writeAt = nullptr;
    unsigned char *m_writeEnd = nullptr;
};

inline void RowCache::appendValue(const char *data, qsizetype length)
{
    Q_ASSERT(m_valuesInRow >= 0 && m_valuesInRow < m_columnCount);
    if (m_writeEnd - m_writeAt < maxVarintBytes + length)
        makeRoom(maxVarintBytes + length);
    unsigned char *out = m_writeAt;
    // The length plus one (0 is NULL) as a varint, then the bytes.
    quint64 lengthPlusOne = quint64(length) + 1;
    while (lengthPlusOne >= 0x80) {
        *out++ = static_cast<unsigned char>(lengthPlusOne | 0x80);
        lengthPlusOne >>= 7;
    }
    *out++ = static_cast<unsigned char>(lengthPlusOne);
    if (length > 0)
        std::memcpy(out, data, size_t(length));
    m_writeAt = out + length;
    ++m_valuesInRow;
}

inline void RowCache::appendNull()
{
    Q_ASSERT(m_valuesInRow >= 0 && m_valuesInRow < m_columnCount);
    if (m_writeEnd == m_writeAt)
        makeRoom(1);
    *m_writeAt++ = 0;
    ++m_valuesInRow;
}

}  // namespace engine
