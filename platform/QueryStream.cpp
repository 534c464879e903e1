// The rest of a result read through without being kept (a CSV file of a result larger than the
// cache may hold). Apart from the reading ahead so that the two change independently.
#include "platform/Query.h"

#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "platform/Database.h"
#include "platform/DatabaseLink.h"
#include "platform/Exceptions.h"

#include <atomic>
#include <memory>

namespace {

// Rows read at a time: large enough that the trip per batch costs nothing, small enough that
// a batch of wide rows stays a few megabytes.
constexpr qint64 streamBatchRows = 2048;

}  // namespace

bool TQuery::streamRest(const std::function<void(const engine::RowCache &batch)> &onBatch)
{
    if (!m_cursor)
        return true;
    if (running::isQuitting())
        throw ECancelled();
    // The reading ahead stops at its next batch; what it read goes to the cache, where the
    // caller finds it before the rows that follow here.
    stopReadingAhead();
    if (isAllFetched())
        return true;

    engine::Cursor *cursor = m_cursor.get();
    const int columnCount = m_rows.columnCount();
    const auto rowsPassed = std::make_shared<std::atomic<qint64>>(0);
    const auto isStopping = std::make_shared<std::atomic<bool>>(false);
    const qint64 rowsBefore = m_rows.rowCount();
    RunOptions options = runOptions(true);
    options.rowsRead = [rowsPassed, rowsBefore] { return rowsBefore + rowsPassed->load(); };
    options.onCancel = [isStopping] { *isStopping = true; };
    // As for reading all: a fetch waiting for the server sees the stop when its rows come.
    options.interruptAfterMs = 1000;
    bool isCancelled = false;
    try {
        isCancelled = running::run(
            m_database->link(),
            [&] {
                engine::RowCache batch(columnCount);
                while (!*isStopping && !cursor->atEnd()) {
                    batch.clear();
                    cursor->fetch(batch, streamBatchRows);
                    if (batch.rowCount() > 0)
                        onBatch(batch);
                    *rowsPassed += batch.rowCount();
                }
            },
            options);
    } catch (const engine::EngineError &failure) {
        // The rows that came stay where they went; the result counts as read to its end.
        m_isFetchBroken = true;
        throw fetchFailure(failure);
    } catch (...) {
        // Cancelled, or onBatch failed: the rows that passed are gone, so the result cannot be
        // read on from where it stands; it counts as read to its end.
        m_isFetchBroken = true;
        throw;
    }
    if (isCancelled || *isStopping) {
        m_isFetchBroken = true;
        return false;
    }
    return true;
}
