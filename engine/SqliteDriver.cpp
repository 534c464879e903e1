#include "engine/SqliteDriver.h"

#include "engine/ClientHandle.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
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

using SqliteDb = std::unique_ptr<sqlite3, FreeWith<sqlite3_close_v2>>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, FreeWith<sqlite3_finalize>>;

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

[[noreturn]] void throwStatementError(int rc, const QString &message, ErrorCode otherwise, bool isReadOnlyRun,
                                      const BusyWait &wait)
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

// A declared column type as SQLite's affinity reads it: "INT" anywhere makes an integer,
// "CHAR", "CLOB" or "TEXT" a text, "BLOB" bytes, "REAL", "FLOA" or "DOUB" a floating point number.
// What is left has numeric affinity; of it, only NUMERIC and DECIMAL name numbers (a DATE or a
// BOOLEAN column holds whatever was written to it).
ColumnKind kindOfDeclared(const char *declared)
{
    if (declared == nullptr)
        return ColumnKind::Other;
    const QByteArray type = QByteArray(declared).toUpper();
    if (type.contains("INT"))
        return ColumnKind::Number;
    if (type.contains("CHAR") || type.contains("CLOB") || type.contains("TEXT"))
        return ColumnKind::Text;
    if (type.contains("BLOB"))
        return ColumnKind::Binary;
    if (type.contains("REAL") || type.contains("FLOA") || type.contains("DOUB") || type.contains("NUMERIC")
        || type.contains("DECIMAL"))
        return ColumnKind::Number;
    return ColumnKind::Other;
}

class SqliteCursor final : public Cursor
{
public:
    // Made before the run so that it resets query_only whatever way the run ends.
    SqliteCursor(sqlite3 *db, const BusyWait &wait, bool isReadOnlyRun)
        : m_db(db), m_wait(wait), m_isReadOnlyRun(isReadOnlyRun)
    {}

    ~SqliteCursor() override
    {
        // Finalized first: the pragma never runs while the cursor's statement is still active.
        m_statement.reset();
        if (m_isReadOnlyRun)
            sqlite3_exec(m_db, "PRAGMA query_only=0", nullptr, nullptr, nullptr);
    }

    // Takes the last statement of the run and steps it once, so that a failing statement fails
    // here and a change runs exactly once. Without a statement the cursor has no result set.
    void start(SqliteStatement statement)
    {
        m_statement = std::move(statement);
        m_columnCount = m_statement ? sqlite3_column_count(m_statement.get()) : 0;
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
            names.append(QString::fromUtf8(sqlite3_column_name(m_statement.get(), column)));
        return names;
    }

    // From the declared type, by SQLite's own affinity rules; an expression has none.
    QList<ColumnKind> columnKinds() const override
    {
        QList<ColumnKind> kinds;
        for (int column = 0; column < m_columnCount; ++column)
            kinds.append(kindOfDeclared(sqlite3_column_decltype(m_statement.get(), column)));
        return kinds;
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
        const int rc = sqlite3_step(m_statement.get());
        m_hasRow = rc == SQLITE_ROW;
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throwStatementError(rc, errorMessage(m_db), failure, m_isReadOnlyRun, m_wait);
    }

    void copyRow(RowCache &into)
    {
        into.beginRow();
        for (int column = 0; column < m_columnCount; ++column) {
            switch (sqlite3_column_type(m_statement.get(), column)) {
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
                const char *end =
                    std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(m_statement.get(), column)).ptr;
                into.appendValue(digits, end - digits);
                break;
            }
            default: {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement.get(), column));
                into.appendValue(text, sqlite3_column_bytes(m_statement.get(), column));
                break;
            }
            }
        }
        into.endRow();
    }

    void appendBlob(RowCache &into, int column)
    {
        const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(m_statement.get(), column));
        const int length = sqlite3_column_bytes(m_statement.get(), column);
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
    SqliteStatement m_statement;
    bool m_isReadOnlyRun;
    bool m_hasRow = false;
    int m_columnCount = 0;
    qint64 m_rowsAffected = -1;
    std::string m_hexBuffer;
};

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
