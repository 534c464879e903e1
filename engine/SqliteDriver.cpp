#include "engine/SqliteDriver.h"

#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <string>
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

namespace {

QString errorMessage(sqlite3 *db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// Waiting for another connection's lock. SQLite's own busy handler sleeps through the whole
// BUSY TIMEOUT in steps that sqlite3_interrupt() does not cut short, so ours sleeps in short
// steps and gives up as soon as interrupt() has been called.
struct BusyWait
{
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds step{5};

    std::chrono::milliseconds timeout;
    std::atomic<bool> isInterrupted{false};
    Clock::time_point firstTry;

    // SQLite calls this with count 0 on the first refusal of one wait, then 1, 2...; 0 returned
    // ends the wait with SQLITE_BUSY.
    static int retry(void *self, int count)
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
};

[[noreturn]] void throwStatementError(int rc, const QString &message, ErrorCode otherwise,
                                      bool isReadOnlyRun, const BusyWait &wait)
{
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        // A wait for a lock that interrupt() has cut short.
        if (wait.isInterrupted.load())
            throw EngineError(ErrorCode::Interrupted, {message});
        throw EngineError(ErrorCode::Busy, {message});
    case SQLITE_INTERRUPT:
        throw EngineError(ErrorCode::Interrupted, {message});
    case SQLITE_READONLY:
        if (isReadOnlyRun)
            throw EngineError(ErrorCode::ReadOnlyViolation, {message});
        break;
    default:
        break;
    }
    throw EngineError(otherwise, {message});
}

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

class SqliteCursor final : public Cursor
{
public:
    // Made before the run so that it resets query_only whatever way the run ends.
    SqliteCursor(sqlite3 *db, const BusyWait &wait, bool isReadOnlyRun)
        : m_db(db), m_wait(wait), m_isReadOnlyRun(isReadOnlyRun)
    {
    }

    ~SqliteCursor() override
    {
        sqlite3_finalize(m_statement);
        if (m_isReadOnlyRun)
            sqlite3_exec(m_db, "PRAGMA query_only=0", nullptr, nullptr, nullptr);
    }

    // Takes the last statement of the run and steps it once, so that a failing statement fails
    // here and a change runs exactly once. Without a statement the cursor has no result set.
    void start(sqlite3_stmt *statement)
    {
        m_statement = statement;
        m_columnCount = m_statement ? sqlite3_column_count(m_statement) : 0;
        if (!m_statement) {
            m_rowsAffected = sqlite3_changes64(m_db);
            return;
        }
        step(ErrorCode::StatementFailed);
        if (m_columnCount == 0)
            m_rowsAffected = sqlite3_changes64(m_db);
    }

    bool hasResultSet() const override { return m_columnCount > 0; }

    QStringList columnNames() const override
    {
        QStringList names;
        for (int column = 0; column < m_columnCount; ++column)
            names.append(QString::fromUtf8(sqlite3_column_name(m_statement, column)));
        return names;
    }

    qint64 rowsAffected() const override { return m_rowsAffected; }

    qint64 fetch(RowCache &into, qint64 maxRows) override
    {
        Q_ASSERT(!m_hasRow || into.columnCount() == m_columnCount);
        qint64 fetched = 0;
        while (fetched < maxRows && m_hasRow) {
            copyRow(into);
            ++fetched;
            step(ErrorCode::FetchFailed);
        }
        return fetched;
    }

    bool atEnd() const override { return !m_hasRow; }

private:
    void step(ErrorCode failure)
    {
        const int rc = sqlite3_step(m_statement);
        m_hasRow = rc == SQLITE_ROW;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throwStatementError(rc, errorMessage(m_db), failure, m_isReadOnlyRun, m_wait);
    }

    void copyRow(RowCache &into)
    {
        into.beginRow();
        for (int column = 0; column < m_columnCount; ++column) {
            switch (sqlite3_column_type(m_statement, column)) {
            case SQLITE_NULL:
                into.appendNull();
                break;
            case SQLITE_BLOB:
                appendBlob(into, column);
                break;
            case SQLITE_INTEGER: {
                // The same digits SQLite's text form has, without making the library convert
                // and keep a text copy of every number.
                char digits[24];
                const char *end = std::to_chars(digits, digits + sizeof digits,
                                                sqlite3_column_int64(m_statement, column)).ptr;
                into.appendValue(digits, end - digits);
                break;
            }
            default: {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
                into.appendValue(text, sqlite3_column_bytes(m_statement, column));
                break;
            }
            }
        }
        into.endRow();
    }

    void appendBlob(RowCache &into, int column)
    {
        const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(m_statement, column));
        const int length = sqlite3_column_bytes(m_statement, column);
        static constexpr char digits[] = "0123456789ABCDEF";
        m_hexBuffer.assign("0x");
        m_hexBuffer.reserve(2 + 2 * size_t(length));
        for (int i = 0; i < length; ++i) {
            m_hexBuffer.push_back(digits[bytes[i] >> 4]);
            m_hexBuffer.push_back(digits[bytes[i] & 0x0F]);
        }
        into.appendValue(m_hexBuffer.data(), qsizetype(m_hexBuffer.size()));
    }

    sqlite3 *m_db;
    const BusyWait &m_wait;
    sqlite3_stmt *m_statement = nullptr;
    bool m_isReadOnlyRun;
    bool m_hasRow = false;
    int m_columnCount = 0;
    qint64 m_rowsAffected = -1;
    std::string m_hexBuffer;
};

class SqliteConnection final : public Connection
{
public:
    SqliteConnection(sqlite3 *db, std::unique_ptr<BusyWait> wait) : m_db(db), m_wait(std::move(wait))
    {
        sqlite3_busy_handler(m_db, &BusyWait::retry, m_wait.get());
    }
    ~SqliteConnection() override { sqlite3_close_v2(m_db); }

    std::unique_ptr<Cursor> execute(const QByteArray &statement, bool readOnly) override
    {
        const char *at = statement.constData();
        const char *end = at + statement.size();
        if (skipBlank(at, end) == end)
            throw EngineError(ErrorCode::StatementFailed, {QStringLiteral("The statement text holds no statement")});
        // An interrupt() meant for an earlier statement does not stop this one.
        m_wait->isInterrupted.store(false);

        if (readOnly && sqlite3_exec(m_db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw EngineError(ErrorCode::StatementFailed, {errorMessage(m_db)});
        auto cursor = std::make_unique<SqliteCursor>(m_db, *m_wait, readOnly);
        sqlite3_stmt *last = nullptr;
        while (at < end) {
            sqlite3_stmt *prepared = nullptr;
            const char *tail = end;
            const int rc = sqlite3_prepare_v3(m_db, at, int(end - at), 0, &prepared, &tail);
            if (rc != SQLITE_OK)
                throwStatementError(rc, errorMessage(m_db), ErrorCode::StatementFailed, readOnly, *m_wait);
            if (!prepared && tail <= at)
                break;
            at = skipBlank(tail, end);
            if (!prepared)
                continue;
            if (readOnly && !sqlite3_stmt_readonly(prepared)) {
                sqlite3_finalize(prepared);
                throw EngineError(ErrorCode::ReadOnlyViolation);
            }
            if (at == end) {
                last = prepared;
                break;
            }
            runToEnd(prepared, readOnly);
        }
        cursor->start(last);
        return cursor;
    }

    QByteArray quoteString(const QByteArray &text) const override
    {
        QByteArray quoted = text;
        quoted.replace('\'', "''");
        return '\'' + quoted + '\'';
    }

    // Either call may come from another thread while execute() or fetch() runs.
    void interrupt() override
    {
        m_wait->isInterrupted.store(true);
        sqlite3_interrupt(m_db);
    }
    void breakConnection() override { interrupt(); }

private:
    void runToEnd(sqlite3_stmt *statement, bool isReadOnlyRun)
    {
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            const QString message = errorMessage(m_db);
            sqlite3_finalize(statement);
            throwStatementError(rc, message, ErrorCode::StatementFailed, isReadOnlyRun, *m_wait);
        }
        sqlite3_finalize(statement);
    }

    sqlite3 *m_db;
    const std::unique_ptr<BusyWait> m_wait;
};

} // namespace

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
            throw EngineError(ErrorCode::ConnectFailed, {QStringLiteral("BUSY TIMEOUT is not a number of milliseconds: %1").arg(*timeout)});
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
    if (rc != SQLITE_OK) {
        const QString message = db ? errorMessage(db) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw EngineError(ErrorCode::ConnectFailed, {message, fileDetail});
    }
    sqlite3_extended_result_codes(db, 1);
    auto wait = std::make_unique<BusyWait>();
    wait->timeout = std::chrono::milliseconds(busyTimeout);
    auto connection = std::make_unique<SqliteConnection>(db, std::move(wait));
    // Opening reads nothing yet; reading the schema makes a file that is no database fail now.
    if (sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw EngineError(ErrorCode::ConnectFailed, {errorMessage(db), fileDetail});
    return connection;
}

} // namespace engine
