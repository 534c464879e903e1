// The rows of an open query past its first batch: read ahead on the connection's thread while the
// first rows show, fetched as the grid asks for them, or all of them (Ctrl+End).
#include "platform/Query.h"

#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "platform/Database.h"
#include "platform/DatabaseLink.h"
#include "platform/Exceptions.h"
#include "platform/Handler.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace {

// The rows read ahead are handed to the window in slices of about this long. Each time the grid
// is told of more rows its row header copies its list of them and works out anew where each row
// starts, a walk over all it knows of; so it is told at most every quarter second, and after that
// once the rows have doubled or a second has gone. Past a million rows only doubling counts, and
// the rest of a read that a command waits for (Ctrl+End, a title's click) is told once it has
// ended or stopped: a long read costs the window the same per row whatever its length.
constexpr int feedSliceMs = 50;
constexpr int announceEveryMs = 250;
constexpr int announceAtLeastEveryMs = 1000;
constexpr qint64 announceSteadilyRows = 1'000'000;
constexpr qint64 feedStepRows = 1024;
// The rows the grid asks for are counted for the small window this many at a time.
constexpr qint64 fetchMoreStepRows = 16;

qint64 readAheadRowLimit = TQuery::defaultReadAheadRows;
qint64 readAheadByteLimit = TQuery::defaultReadAheadBytes;

// MemAvailable of /proc/meminfo in bytes, or -1 where it cannot be read.
qint64 availableMemoryBytes()
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (line.startsWith("MemAvailable:")) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() >= 2)
                return parts[1].toLongLong() * 1024;
        }
    }
    return -1;
}

}  // namespace

// Rows read on the connection's thread: handed to the query in batches; the end (and a failure)
// once the reading has stopped.
struct TQuery::RowFeed
{
    std::atomic<bool> isStopping{false};
    std::atomic<qint64> maxRows{0};   // of this feed
    std::atomic<qint64> maxBytes{0};  // of this feed
    std::atomic<qint64> rowsRead{0};

    std::mutex mutex;  // guards what follows
    std::vector<engine::RowCache> batches;
    bool isWakePosted = false;
    bool isEnded = false;
    bool isAtEnd = false;       // the result has no more rows
    bool isOverBudget = false;  // stopped at maxRows or maxBytes
    qint64 bytesLimitHit = -1;  // the maxBytes it stopped at (-1: maxRows, or none)
    qint64 cacheBytesAtStart = 0;
    std::exception_ptr failure;

    // Reads on the connection's thread until the result ends, the limits are met or the feed is
    // stopped; wake() tells the GUI thread that batches wait.
    void readFrom(engine::Cursor *cursor, int columnCount, const std::function<void()> &wake);
};

void TQuery::RowFeed::readFrom(engine::Cursor *cursor, int columnCount, const std::function<void()> &wake)
{
    qint64 bytes = 0;
    try {
        QElapsedTimer slice;
        bool isEndProbed = false;
        while (!isStopping && !cursor->atEnd()) {
            engine::RowCache batch(columnCount);
            slice.start();
            while (!isStopping && !cursor->atEnd() && slice.elapsed() < feedSliceMs) {
                const qint64 room = maxRows - rowsRead;
                const qint64 maxBytes = this->maxBytes;
                if (room > 0 && bytes + batch.memoryBytes() < maxBytes) {
                    isEndProbed = false;
                } else if (!isEndProbed) {
                    // A server's result tells of its end only when a row more is asked for:
                    // one row past the limit, so that a result of just the limit is read to
                    // its end and its statement finishes.
                    isEndProbed = true;
                    rowsRead += cursor->fetch(batch, 1);
                    continue;
                } else {
                    std::lock_guard lock(mutex);
                    isOverBudget = true;
                    bytesLimitHit = room <= 0 ? -1 : maxBytes;
                    break;
                }
                rowsRead += cursor->fetch(batch, std::min(room, feedStepRows));
            }
            bytes += batch.memoryBytes();
            {
                std::lock_guard lock(mutex);
                if (batch.rowCount() > 0)
                    batches.push_back(std::move(batch));
                if (isOverBudget)
                    break;
            }
            wake();
        }
    } catch (...) {
        std::lock_guard lock(mutex);
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex);
        isAtEnd = cursor->atEnd();
        isEnded = true;
    }
    wake();
}

void TQuery::scheduleReadAhead()
{
    // The rest of a result that fits the budget is read while the first rows show, so that the
    // statement ends and its locks and snapshot go. It starts once the first screen has been
    // painted: reading alongside the paint made it take half as long again. The view lays out
    // its rows on a zero timer, started before this one, and the paint it asks for is a posted
    // event, delivered before anything posted after it.
    if (m_cursor && !m_cursor->atEnd() && readAheadRowLimit > m_rows.rowCount()) {
        m_isReadAheadDue = true;
        QTimer::singleShot(0, this,
                           [this] { QMetaObject::invokeMethod(this, &TQuery::startReadAhead, Qt::QueuedConnection); });
    }
}

bool TQuery::dropFeed()
{
    const bool wasReadingAhead = m_feed != nullptr;
    if (m_feed) {
        m_feed->isStopping = true;
        m_feed.reset();
    }
    return wasReadingAhead;
}

void TQuery::startReadAhead()
{
    if (!m_isReadAheadDue)
        return;  // closed, or Ctrl+End has started the reading meanwhile
    if (running::isActive()) {
        // Another command has the connection: after it.
        QTimer::singleShot(10, this, &TQuery::startReadAhead);
        return;
    }
    m_isReadAheadDue = false;
    if (!m_cursor || m_isFetchBroken || m_cursor->atEnd())
        return;
    const qint64 available = availableMemoryBytes();
    qint64 maxBytes = std::min(readAheadByteLimit, memoryBudgetBytes());
    if (available > 0)
        maxBytes = std::min(maxBytes, available / 4);
    startFeed(readAheadRowLimit - m_rows.rowCount(), maxBytes - m_rows.memoryBytes());
}

bool TQuery::isAllFetched() const noexcept
{
    if (m_feed || m_isReadAheadDue)
        return false;
    return !m_cursor || m_isFetchBroken || m_cursor->atEnd();
}

bool TQuery::canFetchMore() const noexcept
{
    return !isReadingAhead() && !running::isActive() && !isAllFetched();
}

qint64 TQuery::fetchMore(qint64 count)
{
    if (!canFetchMore() || count <= 0)
        return 0;
    if (running::isQuitting())
        throw ECancelled();
    const qint64 first = m_rows.rowCount();
    engine::Cursor *cursor = m_cursor.get();
    engine::RowCache batch(m_rows.columnCount());
    // The small window counts the rows while they come: the batch itself is the connection
    // thread's until the fetch has returned, so the count goes through an atomic, a step at a time.
    const auto rowsPassed = std::make_shared<std::atomic<qint64>>(0);
    RunOptions options = runOptions(true);
    options.rowsRead = [rowsPassed, first] { return first + rowsPassed->load(); };
    std::exception_ptr failure;
    try {
        running::run(
            m_database->link(),
            [&] {
                while (batch.rowCount() < count && !cursor->atEnd()) {
                    if (cursor->fetch(batch, std::min(count - batch.rowCount(), fetchMoreStepRows)) == 0)
                        break;
                    rowsPassed->store(batch.rowCount());
                }
            },
            options);
    } catch (const ECancelled &) {
        failure = std::current_exception();
    } catch (const engine::EngineError &) {
        // The rows that came stay; the result counts as read to its end.
        m_isFetchBroken = true;
        failure = std::current_exception();
    }
    const qint64 fetched = batch.rowCount();
    m_rows.append(std::move(batch));
    announceRows(true);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const engine::EngineError &error) {
            throw fetchFailure(error);  // says how many rows the grid keeps, these included
        }
    }
    return fetched;
}

bool TQuery::fetchAll()
{
    if (!m_cursor)
        return true;
    if (running::isQuitting())
        throw ECancelled();
    // The cache may grow by the budget: beyond it the machine would run short of memory.
    const qint64 budget = memoryBudgetBytes();
    const qint64 maxCacheBytes = budget >= std::numeric_limits<qint64>::max() - m_rows.memoryBytes()
                                     ? std::numeric_limits<qint64>::max()
                                     : m_rows.memoryBytes() + budget;
    for (;;) {
        if (!m_cursor || isAllFetched())
            return true;
        if (m_feed) {
            // The reading ahead goes on, now to the end.
            m_feed->maxRows = std::numeric_limits<qint64>::max();
            m_feed->maxBytes = maxCacheBytes - m_feed->cacheBytesAtStart;
        } else {
            startFeed(std::numeric_limits<qint64>::max(), maxCacheBytes - m_rows.memoryBytes());
            if (!m_feed)
                return false;  // no room left
        }
        const std::shared_ptr<RowFeed> feed = m_feed;
        const qint64 rowsBefore = m_rows.rowCount() - feed->rowsRead;
        RunOptions options = runOptions(true);
        options.rowsRead = [feed, rowsBefore] { return rowsBefore + feed->rowsRead; };
        options.onCancel = [feed] { feed->isStopping = true; };
        // A read that waits for the server does not see the stop until its rows come: the
        // statement is interrupted then, and the rows that came stay.
        options.interruptAfterMs = 1000;
        try {
            // Runs once the reading has stopped: the connection's thread does one thing at a time.
            running::run(
                m_database->link(), [] {}, options);
        } catch (const ECancelled &) {
            takeFedRows();
            m_feedFailure = nullptr;
            throw;
        }
        takeFedRows();
        if (m_feedFailure)
            std::rethrow_exception(std::exchange(m_feedFailure, nullptr));
        if (feed->isStopping)
            return true;  // Esc: the rows that came stay
        std::lock_guard lock(feed->mutex);
        if (feed->isOverBudget && feed->bytesLimitHit == maxCacheBytes - feed->cacheBytesAtStart)
            return false;
        // Otherwise the reading ahead had stopped at its own limit before it was raised: on.
    }
}

void TQuery::startFeed(qint64 maxRows, qint64 maxBytes)
{
    m_isReadAheadDue = false;
    if (!m_cursor || m_cursor->atEnd() || maxRows <= 0 || maxBytes <= 0)
        return;
    auto feed = std::make_shared<RowFeed>();
    feed->maxRows = maxRows;
    feed->maxBytes = maxBytes;
    feed->cacheBytesAtStart = m_rows.memoryBytes();
    m_feed = feed;
    engine::Cursor *cursor = m_cursor.get();
    const int columnCount = m_rows.columnCount();
    // The call is posted to the query itself, by name: a query destroyed before it comes takes
    // its posted calls with it, and the connection's thread builds nothing (no functor) that the
    // GUI thread would take over. The query outlives the feed: closing it waits on the
    // connection's thread, which runs the feed to its end first.
    TQuery *const query = this;
    const auto wake = [feed, query] {
        std::lock_guard lock(feed->mutex);
        if (feed->isWakePosted)
            return;
        feed->isWakePosted = true;
        QMetaObject::invokeMethod(query, "takeFedRows", Qt::QueuedConnection);
    };
    m_database->link().post([feed, cursor, columnCount, wake] { feed->readFrom(cursor, columnCount, wake); });
}

void TQuery::takeFedRows()
{
    const std::shared_ptr<RowFeed> feed = m_feed;
    if (!feed)
        return;
    std::vector<engine::RowCache> batches;
    bool isEnded;
    std::exception_ptr failure;
    {
        std::lock_guard lock(feed->mutex);
        batches.swap(feed->batches);
        feed->isWakePosted = false;
        isEnded = feed->isEnded;
        failure = feed->failure;
    }
    for (engine::RowCache &batch : batches)
        m_rows.append(std::move(batch));
    if (!isEnded) {
        announceRows(false);
        return;
    }
    m_feed.reset();
    const bool isStopped = feed->isStopping;
    if (failure) {
        // The rows that came stay; the result counts as read to its end.
        m_isFetchBroken = true;
    }
    announceRows(true);
    if (!failure || isStopped)
        return;
    std::exception_ptr shown;
    try {
        std::rethrow_exception(failure);
    } catch (const engine::EngineError &error) {
        shown = std::make_exception_ptr(fetchFailure(error));
    } catch (...) {
        shown = std::current_exception();
    }
    if (running::isActive()) {
        // A command waits for these rows (Ctrl+End): it reports the failure when it returns.
        m_feedFailure = shown;
        return;
    }
    // Read while nothing else ran: the failure is told as one of a command would be.
    runHandler(window(), [&] { std::rethrow_exception(shown); });
}

void TQuery::stopReadingAhead()
{
    m_isReadAheadDue = false;  // what reads from here on reads instead of it
    if (!m_feed)
        return;
    m_feed->isStopping = true;
    // Runs once the feed's reading has ended: the connection's thread does one thing at a time.
    running::run(
        m_database->link(), [] {}, runOptions(true));
    takeFedRows();
    if (m_feedFailure)
        std::rethrow_exception(std::exchange(m_feedFailure, nullptr));
}

void TQuery::announceRows(bool isForced)
{
    const qint64 count = m_rows.rowCount();
    if (count <= m_announcedRows)
        return;
    if (!isForced) {
        const bool isDoubled = count >= 2 * m_announcedRows;
        if (m_sinceAnnounced.isValid()) {
            const qint64 since = m_sinceAnnounced.elapsed();
            if (since < announceEveryMs || (since < announceAtLeastEveryMs && !isDoubled))
                return;
        }
        if (m_announcedRows >= announceSteadilyRows && (running::isActive() || !isDoubled))
            return;
    }
    const qint64 first = m_announcedRows;
    m_announcedRows = count;
    m_sinceAnnounced.start();
    Q_EMIT rowsFetched(first, count - 1);
}

void TQuery::setReadAheadLimits(qint64 rows, qint64 bytes)
{
    readAheadRowLimit = rows;
    readAheadByteLimit = bytes;
}

qint64 TQuery::memoryBudgetBytes()
{
    const qint64 budget = qgetenv("KVELORNA_MEMORY_BUDGET").toLongLong();
    if (budget > 0)
        return budget;
    const qint64 available = availableMemoryBytes();
    return available > 0 ? available / 2 : std::numeric_limits<qint64>::max();
}
