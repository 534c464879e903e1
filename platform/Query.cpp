#include "platform/Query.h"

#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "platform/Database.h"
#include "platform/DatabaseLink.h"
#include "platform/Exceptions.h"
#include "platform/Handler.h"
#include "querytext/Statement.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

namespace {

// Rows fetched when the query opens, so that the first screen shows at once; the rest are read
// ahead in the background, or as the grid asks for them.
constexpr qint64 firstBatchRows = 256;
// The rows read ahead are handed to the window in slices of about this long, and the grid is
// told of them at most this often (each time lays out the rows anew).
constexpr int feedSliceMs = 50;
constexpr int announceEveryMs = 250;
constexpr qint64 feedStepRows = 1024;
// The rows the grid asks for are counted for the small window this many at a time.
constexpr qint64 fetchMoreStepRows = 16;

qint64 readAheadRowLimit = TQuery::defaultReadAheadRows;
qint64 readAheadByteLimit = TQuery::defaultReadAheadBytes;

// A closed result of at least this many bytes gives its memory back to the system at once.
constexpr qsizetype trimAfterBytes = qsizetype(8) << 20;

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

} // namespace

EDBEngineError TQuery::engineFailure(const engine::EngineError &failure) const
{
    return EDBEngineError(static_cast<quint16>(failure.code()),
                          EDatabaseError::withComponent(objectName(), failure.text()));
}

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
};

TQuery::TQuery(QWidget *parent) : TComponent(parent)
{
    // Any change of the query text closes the query; nothing prepared is kept between opens,
    // so the next open derives the statement from the whole text anew.
    m_sql.setOnChange([this] { Close(); });
}

TQuery::~TQuery()
{
    m_isDestroying = true;
    m_sql.setOnChange({});
    Close();
}

void TQuery::Open()
{
    openWith(false);
}

void TQuery::OpenReadOnly()
{
    openWith(true);
}

TDatabase *TQuery::findDatabase() const
{
    if (m_databaseName.isEmpty())
        throw EDatabaseError(EDatabaseError::withComponent(objectName(), QStringLiteral("Database name missing")));
    TSession *session = sessionIfStarted();
    TDatabase *database = session ? session->FindDatabase(m_databaseName) : nullptr;
    if (!database)
        throw EDatabaseError(EDatabaseError::withComponent(
            objectName(), QStringLiteral("Unknown database '%1'").arg(m_databaseName)));
    if (!database->Connected())
        throw EDatabaseError(EDatabaseError::withComponent(
            objectName(), QStringLiteral("Database '%1' is not connected").arg(m_databaseName)));
    return database;
}

void TQuery::openWith(bool readOnly)
{
    if (Active())
        return;
    TDatabase *database = findDatabase();
    if (m_sql.count() == 0)
        throw EDatabaseError(EDatabaseError::withComponent(objectName(), QStringLiteral("No SQL statement available")));

    QByteArray text;
    if (m_isParamCheck) {
        const querytext::Statement statement = querytext::buildStatement(m_sql);
        // No parameter is ever given a value: a statement with a marker is refused before the
        // database sees it.
        if (!statement.parameters.empty())
            throw EDatabaseError(EDatabaseError::withComponent(
                objectName(), QStringLiteral("No value for parameter '%1'")
                                  .arg(QString::fromStdString(statement.parameters.front()))));
        text = QByteArray::fromStdString(statement.text);
    } else {
        text = QByteArray::fromStdString(querytext::joinLines(m_sql.lines()));
    }
    // The client libraries end a statement at a NUL (libpq takes C strings, SQLite stops its
    // parse there), so whatever follows it would silently go: "DELETE FROM t<NUL> WHERE id = 1"
    // would delete every row. Such a text never reaches the database.
    if (text.contains('\0'))
        throw EDatabaseError(EDatabaseError::withComponent(
            objectName(), QStringLiteral("The statement text holds a NUL character")));

    if (running::isQuitting())
        throw ECancelled();
    m_rowsAffected = -1;
    try {
        // A link the server closed since the last command is made anew first.
        database->reconnectIfLost();
    } catch (const engine::EngineError &failure) {
        throw engineFailure(failure);
    }
    DatabaseLink &link = database->link();
    engine::Connection *connection = &link.connection();
    std::unique_ptr<engine::Cursor> cursor;
    engine::RowCache rows;
    bool isCancelled = false;
    try {
        isCancelled = running::run(link, [&] {
            try {
                cursor = connection->execute(text, readOnly);
                if (cursor->hasResultSet()) {
                    rows = engine::RowCache(static_cast<int>(cursor->columnNames().size()));
                    cursor->fetch(rows, firstBatchRows);
                }
            } catch (...) {
                cursor.reset();  // on this thread: dropping a result may talk to the server
                throw;
            }
        }, runOptions(false));
    } catch (const engine::EngineError &failure) {
        throw engineFailure(failure);
    }
    if (isCancelled && cursor->hasResultSet() && !cursor->atEnd()) {
        // Cancelled while its rows still come: the statement is stopped, nothing of it is shown.
        // One that had ended before the stop reached it stands as done.
        engine::Cursor *dropped = cursor.release();
        dropCursor(link, dropped);
        throw ECancelled();
    }
    if (!cursor->hasResultSet()) {
        // The statement has run by now; only its result is missing.
        m_rowsAffected = cursor->rowsAffected();
        cursor.reset();
        throw ENoResultSet(EDatabaseError::withComponent(objectName(), QStringLiteral("Error creating cursor handle")));
    }

    const QStringList columnNames = cursor->columnNames();
    const QList<engine::ColumnKind> kinds = cursor->columnKinds();
    m_fields.clear();
    m_fields.reserve(columnNames.size());
    for (qsizetype i = 0; i < columnNames.size(); ++i)
        m_fields.append(TField(columnNames[i], static_cast<int>(i), kinds.value(i, engine::ColumnKind::Other)));
    m_rows = std::move(rows);
    m_announcedRows = m_rows.rowCount();
    m_cursor = std::move(cursor);
    m_isFetchBroken = false;
    m_database = database;
    m_database->attachQuery();
    m_databaseClosing = connect(m_database, &TDatabase::closing, this, &TQuery::Close);
    Q_EMIT opened();
    // The rest of a result that fits the budget is read while the first rows show, so that the
    // statement ends and its locks and snapshot go. It starts once the first screen has been
    // painted: reading alongside the paint made it take half as long again. The view lays out
    // its rows on a zero timer, started before this one, and the paint it asks for is a posted
    // event, delivered before anything posted after it.
    if (m_cursor && !m_cursor->atEnd() && readAheadRowLimit > m_rows.rowCount()) {
        m_isReadAheadDue = true;
        QTimer::singleShot(0, this, [this] {
            QMetaObject::invokeMethod(this, &TQuery::startReadAhead, Qt::QueuedConnection);
        });
    }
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

TRunOptions TQuery::runOptions(bool isReadingRows) const
{
    TRunOptions options;
    options.owner = window();
    options.isReadingRows = isReadingRows;
    return options;
}

void TQuery::Close()
{
    if (!m_cursor)
        return;
    // Dropping the result discards the rest of it on the server; that happens on the
    // connection's thread, after the rows being read ahead have stopped.
    std::unique_ptr<engine::Cursor> cursor = std::move(m_cursor);
    m_isReadAheadDue = false;
    const bool wasReadingAhead = m_feed != nullptr;
    if (m_feed) {
        m_feed->isStopping = true;
        m_feed.reset();
    }
    if (m_database && m_database->Connected()) {
        engine::Cursor *dropped = cursor.release();
        DatabaseLink &link = m_database->link();
        if (m_isDestroying || m_database->isDestroying()) {
            // Nothing may run in between while the windows go away.
            running::runQuietly(link, [dropped] { delete dropped; });
        } else if (running::isActive()) {
            // Closed while another command has the link: the result goes after it, on the link's
            // thread, so the connection is free for the next statement.
            link.post([dropped] { delete dropped; });
        } else {
            TRunOptions options = runOptions(false);
            // Rows being read ahead that wait for the server stop at the interrupt.
            if (wasReadingAhead)
                options.cancelAfterMs = 200;
            dropCursor(link, dropped, options);
        }
    }
    cursor.reset();
    m_feedFailure = nullptr;
    const bool isLarge = m_rows.memoryBytes() >= trimAfterBytes;
    m_rows = engine::RowCache();
    m_announcedRows = 0;
    m_fields.clear();
    m_isFetchBroken = false;
    if (m_database) {
        disconnect(m_databaseClosing);
        m_database->detachQuery();
        m_database = nullptr;
    }
    // The rows' memory goes back to the system now, not when the next result reuses it.
    if (isLarge)
        malloc_trim(0);
    Q_EMIT closed();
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
    TRunOptions options = runOptions(true);
    options.rowsRead = [rowsPassed, first] { return first + rowsPassed->load(); };
    std::exception_ptr failure;
    try {
        running::run(m_database->link(), [&] {
            while (batch.rowCount() < count && !cursor->atEnd()) {
                if (cursor->fetch(batch, std::min(count - batch.rowCount(), fetchMoreStepRows)) == 0)
                    break;
                rowsPassed->store(batch.rowCount());
            }
        }, options);
    } catch (const ECancelled &) {
        failure = std::current_exception();
    } catch (const engine::EngineError &error) {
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
        TRunOptions options = runOptions(true);
        options.rowsRead = [feed, rowsBefore] { return rowsBefore + feed->rowsRead; };
        options.onCancel = [feed] { feed->isStopping = true; };
        // A read that waits for the server does not see the stop until its rows come: the
        // statement is interrupted then, and the rows that came stay.
        options.interruptAfterMs = 1000;
        try {
            // Runs once the reading has stopped: the connection's thread does one thing at a time.
            running::run(m_database->link(), [] {}, options);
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
    m_database->link().post([feed, cursor, columnCount, wake] {
        qint64 bytes = 0;
        try {
            QElapsedTimer slice;
            bool isEndProbed = false;
            while (!feed->isStopping && !cursor->atEnd()) {
                engine::RowCache batch(columnCount);
                slice.start();
                while (!feed->isStopping && !cursor->atEnd() && slice.elapsed() < feedSliceMs) {
                    const qint64 room = feed->maxRows - feed->rowsRead;
                    const qint64 maxBytes = feed->maxBytes;
                    if (room > 0 && bytes + batch.memoryBytes() < maxBytes) {
                        isEndProbed = false;
                    } else if (!isEndProbed) {
                        // A server's result tells of its end only when a row more is asked for:
                        // one row past the limit, so that a result of just the limit is read to
                        // its end and its statement finishes.
                        isEndProbed = true;
                        feed->rowsRead += cursor->fetch(batch, 1);
                        continue;
                    } else {
                        std::lock_guard lock(feed->mutex);
                        feed->isOverBudget = true;
                        feed->bytesLimitHit = room <= 0 ? -1 : maxBytes;
                        break;
                    }
                    feed->rowsRead += cursor->fetch(batch, std::min(room, feedStepRows));
                }
                bytes += batch.memoryBytes();
                {
                    std::lock_guard lock(feed->mutex);
                    if (batch.rowCount() > 0)
                        feed->batches.push_back(std::move(batch));
                    if (feed->isOverBudget)
                        break;
                }
                wake();
            }
        } catch (...) {
            std::lock_guard lock(feed->mutex);
            feed->failure = std::current_exception();
        }
        {
            std::lock_guard lock(feed->mutex);
            feed->isAtEnd = cursor->atEnd();
            feed->isEnded = true;
        }
        wake();
    });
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
    running::run(m_database->link(), [] {}, runOptions(true));
    takeFedRows();
    if (m_feedFailure)
        std::rethrow_exception(std::exchange(m_feedFailure, nullptr));
}

void TQuery::announceRows(bool isForced)
{
    const qint64 count = m_rows.rowCount();
    if (count <= m_announcedRows)
        return;
    if (!isForced && m_sinceAnnounced.isValid() && m_sinceAnnounced.elapsed() < announceEveryMs)
        return;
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

QByteArray TQuery::quoteString(const QByteArray &text) const
{
    const TDatabase *database = m_database ? m_database : findDatabase();
    return database->connection()->quoteString(text);
}

QByteArray TQuery::likeOperand(const QByteArray &column, engine::ColumnKind kind) const
{
    const TDatabase *database = m_database ? m_database : findDatabase();
    return database->connection()->likeOperand(column, kind);
}

void TQuery::dropCursor(DatabaseLink &link, engine::Cursor *cursor, const TRunOptions &options) const
{
    try {
        running::run(link, [cursor] { delete cursor; }, options);
    } catch (...) {
        // Dropping has no failure of its own: the result is gone either way.
    }
}

void TQuery::dropCursor(DatabaseLink &link, engine::Cursor *cursor) const
{
    dropCursor(link, cursor, runOptions(false));
}

EDBEngineError TQuery::fetchFailure(const engine::EngineError &failure) const
{
    const bool isLinkGone = m_database && m_database->Connected() && m_database->link().isLost();
    if (failure.code() != engine::ErrorCode::ConnectionLost && !isLinkGone)
        return engineFailure(failure);
    if (m_database && m_database->Connected())
        m_database->link().noteLossReported();
    // The rest of an open result is gone with its link; what the grid holds stays.
    QStringList lines{QStringLiteral("Решту результату втрачено: з'єднання розірвано. У таблиці лишилося рядків: %1.")
                          .arg(QLocale().toString(m_rows.rowCount()))};
    if (dynamic_cast<const running::LinkLostError *>(&failure) == nullptr)
        lines << QStringLiteral("Наступна команда з'єднається знову.");
    return engineFailure(running::LinkLostError(failure, lines));
}

TDataSource::TDataSource(QWidget *parent) : TComponent(parent) {}

void TDataSource::setDataSet(TQuery *query)
{
    if (m_dataSet == query)
        return;
    m_dataSet = query;
    Q_EMIT dataSetChanged();
}

void TDataSource::Loaded()
{
    if (m_dataSetName.isEmpty() || m_dataSet)
        return;
    // The query is a component of the same form.
    QObject *form = this;
    while (form->parent() && !qobject_cast<TForm *>(form))
        form = form->parent();
    setDataSet(form->findChild<TQuery *>(m_dataSetName));
}
