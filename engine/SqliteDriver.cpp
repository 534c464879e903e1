#include "engine/SqliteDriver.h"

#include "engine/SqliteCursor.h"

#include <sqlite3.h>

#include <memory>
#include <thread>

// The SQLITE driver over libsqlite3.
//
// Parameters: DATABASE NAME (or PATH) is the database file, which must exist: it is never
// created, and neither ":memory:" nor a "file:" URI is taken for one. OPEN MODE is READ/WRITE
// (default) or READ ONLY. BUSY TIMEOUT is how long, in milliseconds, a statement waits for
// another connection's lock before it fails (default 5000); interrupt() ends that wait at once.
// The password is not used: SQLite has no logins.
//
// A statement text may hold several statements separated by ';'. They run in order, each to its
// end, and the last one gives the cursor; a failure stops the run at that statement.
//
// Values are read as SQLite's text form (numbers as SQLite prints them). A BLOB is no text: it
// shows as 0x and upper-case hex digits, whatever bytes it holds.
//
// A connection must outlive its cursors: destroy every cursor before the connection.

namespace engine {

using namespace sqlite;

int sqlite::BusyWait::retry(void *self, int count)
{
    auto &wait = *static_cast<BusyWait *>(self);
    const Clock::time_point now = Clock::now();
    if (count == 0)
        wait.firstTry = now;
    const auto remaining = wait.timeout - (now - wait.firstTry);
    if (wait.isInterrupted.load() || remaining <= Clock::duration::zero())
        return 0;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, remaining));
    return wait.isInterrupted.load() ? 0 : 1;
}

namespace {

// Whether SQLite's tokenizer would find nothing but space, comments and empty statements
// from `at` to `end`.
const char *skipBlank(const char *at, const char *end)
{
    while (at < end) {
        const char c = *at;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ';') {
            ++at;
        } else if (c == '-' && end - at >= 2 && at[1] == '-') {
            while (at < end && *at != '\n')
                ++at;
        } else if (c == '/' && end - at >= 2 && at[1] == '*') {
            at += 2;
            while (at < end && !(*at == '*' && end - at >= 2 && at[1] == '/'))
                ++at;
            at = at < end ? at + 2 : end;
        } else {
            break;
        }
    }
    return at;
}

class SqliteConnection final : public Connection
{
public:
    SqliteConnection(SqliteDb db, std::unique_ptr<BusyWait> wait) : m_wait(std::move(wait)), m_db(std::move(db))
    {
        sqlite3_busy_handler(m_db.get(), &BusyWait::retry, m_wait.get());
    }

    std::unique_ptr<Cursor> execute(const QByteArray &statement, bool readOnly) override
    {
        const char *at = statement.constData();
        const char *end = at + statement.size();
        if (skipBlank(at, end) == end)
            throw EngineError(ErrorCode::StatementFailed, {QStringLiteral("The statement text holds no statement")});
        // An interrupt() meant for an earlier statement does not stop this one.
        m_wait->isInterrupted.store(false);

        sqlite3 *db = m_db.get();
        if (readOnly && sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw EngineError(ErrorCode::StatementFailed, {errorMessage(db)});
        auto cursor = std::make_unique<SqliteCursor>(db, *m_wait, readOnly);
        SqliteStatement last;
        while (at < end) {
            sqlite3_stmt *handle = nullptr;
            const char *tail = end;
            const int rc = sqlite3_prepare_v3(db, at, int(end - at), 0, &handle, &tail);
            SqliteStatement prepared(handle);
            if (rc != SQLITE_OK)
                throwStatementError(rc, errorMessage(db), ErrorCode::StatementFailed, readOnly, *m_wait);
            if (!prepared && tail <= at)
                break;
            at = skipBlank(tail, end);
            if (!prepared)
                continue;
            if (readOnly && !sqlite3_stmt_readonly(prepared.get()))
                throw EngineError(ErrorCode::ReadOnlyViolation);
            if (at == end) {
                last = std::move(prepared);
                break;
            }
            runToEnd(prepared.get(), readOnly);
        }
        cursor->start(std::move(last));
        return cursor;
    }

    QByteArray quoteString(const QByteArray &text) const override
    {
        QByteArray quoted = text;
        quoted.replace('\'', "''");
        return '\'' + quoted + '\'';
    }

    // SQLite's LIKE takes any value as text.
    QByteArray likeOperand(const QByteArray &column, ColumnKind) const override { return column; }

    // Either call may come from another thread while execute() or fetch() runs.
    InterruptResult interrupt() override
    {
        m_wait->isInterrupted.store(true);
        sqlite3_interrupt(m_db.get());
        return InterruptResult::Sent;
    }
    void breakConnection() override { interrupt(); }
    // The database is a file of this process: there is no link to lose.
    bool isLost() const override { return false; }
    bool isInTransaction() const override { return sqlite3_get_autocommit(m_db.get()) == 0; }

private:
    void runToEnd(sqlite3_stmt *statement, bool isReadOnlyRun)
    {
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE)
            throwStatementError(rc, errorMessage(m_db.get()), ErrorCode::StatementFailed, isReadOnlyRun, *m_wait);
    }

    const std::unique_ptr<BusyWait> m_wait;
    const SqliteDb m_db;  // after m_wait: the database closes while its busy handler is still there
};

}  // namespace

std::unique_ptr<Connection> openSqlite(const ParamList &params, const QByteArray &password)
{
    Q_UNUSED(password);
    QString path = findParam(params, QStringLiteral("DATABASE NAME")).value_or(QString());
    if (path.isEmpty())
        path = findParam(params, QStringLiteral("PATH")).value_or(QString());
    if (path.isEmpty())
        throw EngineError(ErrorCode::ConnectFailed, {QStringLiteral("The alias names no DATABASE NAME")});

    int flags = SQLITE_OPEN_READWRITE;
    const QString mode = findParam(params, QStringLiteral("OPEN MODE")).value_or(QString());
    if (mode.compare(u"READ ONLY", Qt::CaseInsensitive) == 0)
        flags = SQLITE_OPEN_READONLY;
    else if (!mode.isEmpty() && mode.compare(u"READ/WRITE", Qt::CaseInsensitive) != 0)
        throw EngineError(ErrorCode::ConnectFailed, {QStringLiteral("Unknown OPEN MODE: %1").arg(mode)});

    int busyTimeout = 5000;
    if (const auto timeout = findParam(params, QStringLiteral("BUSY TIMEOUT")); timeout && !timeout->isEmpty()) {
        bool isNumber = false;
        busyTimeout = timeout->toInt(&isNumber);
        if (!isNumber || busyTimeout < 0)
            throw EngineError(ErrorCode::ConnectFailed,
                              {QStringLiteral("BUSY TIMEOUT is not a number of milliseconds: %1").arg(*timeout)});
    }

    // An in-memory database or a URI would open something else than the file the alias names.
    // SQLite takes a name for a URI only when it starts with "file:", so refusing those keeps URI
    // names off whatever the library's build has made its default.
    if (path == u":memory:" || path.startsWith(u"file:"))
        throw EngineError(ErrorCode::ConnectFailed,
                          {QStringLiteral("DATABASE NAME must be the path of a database file: %1").arg(path)});

    const QString fileDetail = QStringLiteral("Database file: %1").arg(path);
    // A connection is used by one thread at a time (sqlite3_interrupt excepted, which needs no
    // lock), so SQLite's own per-call mutex is only cost: reading a large result calls into the
    // library for every value.
    flags |= SQLITE_OPEN_NOMUTEX;
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr);
    SqliteDb owned(db);
    if (rc != SQLITE_OK)
        throw EngineError(ErrorCode::ConnectFailed,
                          {db ? errorMessage(db) : QString::fromUtf8(sqlite3_errstr(rc)), fileDetail});
    sqlite3_extended_result_codes(db, 1);
    auto wait = std::make_unique<BusyWait>();
    wait->timeout = std::chrono::milliseconds(busyTimeout);
    // From here the connection owns the database and closes it, also when the check fails.
    auto connection = std::make_unique<SqliteConnection>(std::move(owned), std::move(wait));
    // Opening reads nothing yet; reading the schema makes a file that is no database fail now.
    if (sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw EngineError(ErrorCode::ConnectFailed, {errorMessage(db), fileDetail});
    return connection;
}

}  // namespace engine