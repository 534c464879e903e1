#include "platform/GridOrder.h"
#include "platform/GridOrderSort.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace gridorder {

using namespace detail;

namespace {

// Below this many rows a thread more costs more than it saves.
constexpr qint64 rowsPerThread = 32768;
constexpr int mostThreads = 8;
std::atomic<int> threadLimit{0};

Column gather(const engine::RowCache &rows, int column, int parts)
{
    const size_t count = size_t(rows.rowCount());
    std::vector<Column> pieces(static_cast<size_t>(parts));
    inParallel(parts, [&](int part) {
        Column &piece = pieces[size_t(part)];
        const size_t first = partStart(count, parts, part);
        const size_t last = partStart(count, parts, part + 1);
        piece.valueRows.reserve(last - first);
        piece.values.reserve(last - first);
        for (size_t row = first; row < last; ++row) {
            if (rows.isNull(qint64(row), column)) {
                piece.nullRows.push_back(quint32(row));
                continue;
            }
            const QByteArrayView value = rows.value(qint64(row), column);
            piece.valueRows.push_back(quint32(row));
            piece.values.push_back(value);
            piece.valueBytes += value.size();
        }
    });
    if (parts == 1)
        return std::move(pieces.front());
    Column whole;
    size_t nulls = 0;
    size_t values = 0;
    for (const Column &piece : pieces) {
        nulls += piece.nullRows.size();
        values += piece.values.size();
    }
    whole.nullRows.reserve(nulls);
    whole.valueRows.reserve(values);
    whole.values.reserve(values);
    for (const Column &piece : pieces) {
        whole.nullRows.insert(whole.nullRows.end(), piece.nullRows.begin(), piece.nullRows.end());
        whole.valueRows.insert(whole.valueRows.end(), piece.valueRows.begin(), piece.valueRows.end());
        whole.values.insert(whole.values.end(), piece.values.begin(), piece.values.end());
        whole.valueBytes += piece.valueBytes;
    }
    return whole;
}

}  // namespace

int threadsFor(qint64 rowCount)
{
    const int limit = threadLimit.load();
    const qint64 available =
        limit > 0 ? limit : std::min<qint64>(std::max(1u, std::thread::hardware_concurrency()), mostThreads);
    return int(std::clamp<qint64>(rowCount / rowsPerThread, 1, available));
}

void setThreadLimit(int threads)
{
    threadLimit = std::max(0, threads);
}

std::optional<std::vector<quint32>> sortedRows(const engine::RowCache &rows, int column, engine::ColumnKind kind,
                                               Direction direction, const QCollator &collator, qint64 maxBytes)
{
    Q_ASSERT(column >= 0 && column < rows.columnCount());
    Q_ASSERT(rows.rowCount() <= qint64(std::numeric_limits<quint32>::max()));
    const int parts = threadsFor(rows.rowCount());
    const qint64 gatherBytes = rows.rowCount() * qint64(sizeof(quint32) + sizeof(QByteArrayView));
    if (gatherBytes > maxBytes)
        return std::nullopt;
    const Column values = gather(rows, column, parts);
    const qint64 room = maxBytes - gatherBytes;

    std::vector<quint32> positions;
    switch (kind) {
    case engine::ColumnKind::Number:
        if (numberKeyBytes(values) > room)
            return std::nullopt;
        positions = sortNumbers(numberKeys(values, parts), values, direction, parts);
        break;
    case engine::ColumnKind::Binary:
        if (qint64(values.values.size()) * qint64(2 * sizeof(quint32)) > room)
            return std::nullopt;
        positions = sortBytes(values, direction, parts);
        break;
    case engine::ColumnKind::Other: {
        if (numberKeyBytes(values) > room)
            return std::nullopt;
        std::vector<NumberKey> keys = numberKeys(values, parts);
        const bool isAllNumbers =
            std::none_of(keys.begin(), keys.end(), [](const NumberKey &key) { return key.rank == NoNumber; });
        if (isAllNumbers) {
            positions = sortNumbers(std::move(keys), values, direction, parts);
            break;
        }
        std::vector<NumberKey>().swap(keys);
        [[fallthrough]];
    }
    case engine::ColumnKind::Text:
        if (textKeyBytes(values) > room)
            return std::nullopt;
        positions = sortTexts(values, collator, direction, parts);
        break;
    }

    std::vector<quint32> order;
    order.reserve(size_t(rows.rowCount()));
    if (direction == Direction::Ascending)
        order.insert(order.end(), values.nullRows.begin(), values.nullRows.end());
    for (const quint32 position : positions)
        order.push_back(values.valueRows[position]);
    if (direction == Direction::Descending)
        order.insert(order.end(), values.nullRows.begin(), values.nullRows.end());
    return order;
}

}  // namespace gridorder
