#pragma once

#include <QByteArrayView>
#include <QtGlobal>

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

    // Filling, one row at a time: beginRow, one append per column, endRow.
    void beginRow();
    void appendValue(const char *data, qsizetype length);
    void appendNull();
    void endRow();

    // Moves every row of another cache of the same columns to the end of this one, without
    // copying their bytes; the other cache is left empty. Views into either stay valid.
    void append(RowCache &&rows);

    void clear();                            // drops every row, keeps the column count
    qsizetype memoryBytes() const noexcept;  // bytes held by the chunks

private:
    struct Chunk;
    const unsigned char *rowStart(qint64 row) const;
    const unsigned char *valueStart(qint64 row, int column, quint64 *lengthPlusOne) const;
    unsigned char *reserve(qsizetype bytes);

    int m_columnCount = 0;
    qint64 m_rowCount = 0;
    std::vector<std::unique_ptr<Chunk>> m_chunks;
    std::vector<qint64> m_chunkFirstRows;  // the number of the first row of each chunk
    qsizetype m_rowBegin = 0;              // where the row being filled starts in the last chunk
    int m_valuesInRow = -1;                // -1 outside beginRow/endRow
};

}  // namespace engine
