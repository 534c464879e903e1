#include "engine/PostgresDriver.h"

#include "engine/ClientHandle.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"
#include "engine/RunningStatement.h"
#include "engine/ServerMembers.h"
#include "engine/TlsSettings.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The POSTGRESQL driver over libpq.
//
// Alias parameters: SERVER NAME (a host name or address, or a socket directory starting with
// '/'; empty: libpq's default socket), PORT (1 to 65535), DATABASE NAME, USER NAME. Others are
// ignored.
//
// TLS: SSL MODE, SSL CA, SSL CERT and SSL KEY (engine/TlsSettings.h) become libpq's sslmode,
// sslrootcert, sslcert and sslkey (tlsKeywords()).
//
// A statement runs through the simple query protocol, exactly as its text stands, with single-row
// mode, so rows stream from the server as the cursor fetches them. A text of several statements
// runs them all in order, as the server's simple protocol does: the commands before the first
// result set are read in execute(), the first result set is the cursor's, and whatever follows it
// is read and dropped when the cursor reaches its end (a failure there fails that fetch).
//
// A read-only run goes out in one pipeline, so it costs one round trip: outside a transaction
// BEGIN READ ONLY, the statement, COMMIT; inside the user's own transaction SAVEPOINT,
// SET LOCAL transaction_read_only = on, the statement, ROLLBACK TO SAVEPOINT, RELEASE SAVEPOINT,
// so the user's pending changes stay pending and are what the statement sees. The statement goes
// through the extended protocol (still no parameters): the server takes one statement only there,
// so a text such as "COMMIT; DELETE ..." cannot leave the read-only transaction. When the statement
// fails, the server skips the rest of the pipeline, and the driver then rolls back its own
// transaction, or back to its savepoint. In a transaction that has already failed no savepoint can
// be made, and a statement that would end the user's transaction (COMMIT, ROLLBACK...) cannot be
// let run inside it: a read-only run refuses both, and runs nothing.
//
// interrupt() sends libpq's cancel request to the address of the connection. Behind a balancer
// it may reach another server, which ignores it without a word (the request names a process
// and a secret key of the session's server): the driver cannot tell, and reports it Sent.

namespace engine {

namespace {

// Whether a socket has something to read now (or its end), without waiting.
bool isReadable(int socket)
{
    if (socket < 0)
        return false;
    pollfd polled{socket, POLLIN, 0};
    return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

QString trimmed(const char *message)
{
    return QString::fromUtf8(message ? message : "").trimmed();
}

void ignoreNotice(void *, const char *) {}

// The first words of a statement, upper-cased, after white space and comments ("--" to the end of
// the line, "/* */" nested as the server nests them); fewer when something else comes first.
QByteArrayList leadingWords(const QByteArray &statement, qsizetype count)
{
    QByteArrayList words;
    const qsizetype size = statement.size();
    qsizetype at = 0;
    while (at < size && words.size() < count) {
        if (std::isspace(static_cast<unsigned char>(statement.at(at)))) {
            ++at;
        } else if (statement.mid(at, 2) == "--") {
            const qsizetype end = statement.indexOf('\n', at);
            at = end < 0 ? size : end + 1;
        } else if (statement.mid(at, 2) == "/*") {
            int depth = 0;
            while (at < size) {
                if (statement.mid(at, 2) == "/*") {
                    ++depth;
                    at += 2;
                } else if (statement.mid(at, 2) == "*/") {
                    at += 2;
                    if (--depth == 0)
                        break;
                } else {
                    ++at;
                }
            }
        } else {
            qsizetype end = at;
            while (end < size && std::isalpha(static_cast<unsigned char>(statement.at(end))))
                ++end;
            if (end == at)
                break;
            words << statement.mid(at, end - at).toUpper();
            at = end;
        }
    }
    return words;
}

// Whether the statement would end the transaction it runs in, or move its savepoints: inside the
// user's transaction such a statement would commit or discard the user's work, or leave the
// driver's savepoint (and the read-only setting) behind.
bool movesTransaction(const QByteArray &statement)
{
    const QByteArrayList words = leadingWords(statement, 2);
    if (words.isEmpty())
        return false;
    static const QByteArray moving[] = {"COMMIT", "END", "ROLLBACK", "ABORT", "RELEASE", "SAVEPOINT"};
    for (const QByteArray &word : moving) {
        if (words[0] == word)
            return true;
    }
    return words[0] == "PREPARE" && words.value(1) == "TRANSACTION";
}

const QString failedTransactionText = QStringLiteral(
    "Транзакцію перервано помилкою: читальні команди не виконуються, доки її не завершено (ROLLBACK).");
const QString movingStatementText = QStringLiteral(
    "Відкрито транзакцію: читальні команди не виконують COMMIT, ROLLBACK, SAVEPOINT, RELEASE "
    "та PREPARE TRANSACTION, щоб не завершити й не змінити її.");

// How a read-only run is kept from writing, and how it ends.
enum class Guard {
    None,            // a read-write run
    OwnTransaction,  // BEGIN READ ONLY ... COMMIT
    Savepoint,       // inside the user's transaction: back to a savepoint afterwards
};

constexpr char savepointName[] = "kvelorna_read";

// A column's kind by the type the server reports for it (a domain comes as its base type). The
// types a database makes itself (from 16384 on: citext and other extensions' types, enums) are
// not looked up in its catalog and count as text: their values come as text, and LIKE keeps
// whatever the type itself makes of it (citext compares without regard to case).
ColumnKind kindOfType(Oid type)
{
    constexpr Oid firstDatabaseType = 16384;
    if (type >= firstDatabaseType)
        return ColumnKind::Text;
    switch (type) {
    case 18:    // "char"
    case 19:    // name
    case 25:    // text
    case 705:   // unknown: an untyped literal
    case 1042:  // character
    case 1043:  // character varying
        return ColumnKind::Text;
    case 20:    // bigint
    case 21:    // smallint
    case 23:    // integer
    case 26:    // oid
    case 700:   // real
    case 701:   // double precision
    case 1700:  // numeric
        return ColumnKind::Number;
    case 17:    // bytea
        return ColumnKind::Binary;
    default:
        return ColumnKind::Other;
    }
}

using PgResult = std::unique_ptr<PGresult, FreeWith<PQclear>>;
using PgCancel = std::unique_ptr<PGcancel, FreeWith<PQfreeCancel>>;
using PgBuffer = std::unique_ptr<char, FreeWith<PQfreemem>>;

// The connection and the statement running on it, shared by the connection and its cursor, so
// either may go first.
struct PgLink
{
    PGconn *conn = nullptr;
    PgCancel cancel;
    StatementSlot statement;
    // A second descriptor of the connection's socket, taken when it opened, for cutting it from
    // another thread: the one libpq keeps belongs to the thread inside the connection.
    int cutSocket = -1;
    std::atomic<bool> isCut{false};
    // The transaction's state at the connection's last rest (between statements): libpq knows it
    // only then, and no longer once the connection has gone.
    PGTransactionStatusType restingStatus = PQTRANS_IDLE;

    // The connection stays a plain pointer: it is made where the connection opens.
    ~PgLink()
    {
        if (conn)
            PQfinish(conn);
        if (cutSocket >= 0)
            ::close(cutSocket);
    }

    void keepCutSocket()
    {
        if (const int socket = PQsocket(conn); socket >= 0)
            cutSocket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    }

    // Shuts the socket down, from any thread: a call blocked on it returns at once.
    void cut()
    {
        isCut = true;
        if (cutSocket >= 0)
            ::shutdown(cutSocket, SHUT_RDWR);
    }

    // Keeps the transaction's state while libpq knows it.
    PGTransactionStatusType transactionStatus()
    {
        const PGTransactionStatusType status = PQtransactionStatus(conn);
        if (status == PQTRANS_IDLE || status == PQTRANS_INTRANS || status == PQTRANS_INERROR)
            restingStatus = status;
        return restingStatus;
    }

    // The next result of the running statement; null at the end of a statement's results.
    PgResult nextResult() const { return PgResult(PQgetResult(conn)); }

    // Runs one of the driver's own statements to its end; what it gives is not needed.
    void execQuietly(const char *statement) const { const PgResult dropped(PQexec(conn, statement)); }

    InterruptResult sendCancel() const
    {
        if (!cancel)
            return InterruptResult::Unreachable;
        char reason[256];
        return PQcancel(cancel.get(), reason, sizeof reason) == 1 ? InterruptResult::Sent
                                                                  : InterruptResult::Unreachable;
    }

    // Reads and drops the rows of a COPY TO STDOUT up to its end.
    void dropCopyData() const
    {
        for (char *row = nullptr; PQgetCopyData(conn, &row, 0) > 0; row = nullptr) {
            const PgBuffer dropped(row);
        }
    }

    bool isLost() const { return isCut || PQstatus(conn) == CONNECTION_BAD; }

    EngineError lostError() const
    {
        QString message = trimmed(PQerrorMessage(conn));
        if (message.isEmpty())
            message = QStringLiteral("The connection was cut");
        return EngineError(ErrorCode::ConnectionLost, {message});
    }

    // The failure a failed result stands for: the server's message, under the code that its
    // SQLSTATE calls for.
    EngineError resultError(const PGresult *result) const
    {
        if (isLost())
            return lostError();
        QString message = trimmed(PQresultErrorMessage(result));
        if (message.isEmpty())
            message = trimmed(PQerrorMessage(conn));
        const QByteArray state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        ErrorCode code = ErrorCode::StatementFailed;
        if (state == "25006")
            code = ErrorCode::ReadOnlyViolation;
        else if (state == "57014")
            code = ErrorCode::Interrupted;
        return EngineError(code, {message});
    }
};

// Results of the running statement up to its end. A failure is thrown only once the statement
// has ended, so the connection is ready for the next one when it is caught.
class ResultReader
{
public:
    explicit ResultReader(PgLink &link) : m_link(link) {}

    // Reads and drops every result up to the end of the statement; throws the first failure.
    void finish()
    {
        std::optional<EngineError> failure;
        readToEnd(failure);
        if (failure)
            throw *failure;
    }

    // The statement has failed: reads and drops the rest of it, then throws the failure (or the
    // connection's loss, if that came meanwhile).
    [[noreturn]] void fail(EngineError failure)
    {
        std::optional<EngineError> first = std::move(failure);
        readToEnd(first);
        throw *first;
    }

private:
    // Keeps the first failure met in `failure` unless one is there already; throws when the
    // connection is lost.
    void readToEnd(std::optional<EngineError> &failure)
    {
        while (const PgResult result = m_link.nextResult()) {
            const ExecStatusType status = PQresultStatus(result.get());
            if (status == PGRES_COPY_IN) {
                PQputCopyEnd(m_link.conn, "COPY FROM STDIN is not supported");
            } else if (status == PGRES_COPY_OUT) {
                m_link.sendCancel();
                m_link.dropCopyData();
                if (!failure)
                    failure = EngineError(ErrorCode::StatementFailed,
                                          {QStringLiteral("COPY TO STDOUT is not supported")});
            } else if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
                if (!failure)
                    failure = m_link.resultError(result.get());
            }
            if (m_link.isLost())
                break;
        }
        if (m_link.isLost())
            throw m_link.lostError();
    }

    PgLink &m_link;
};

class PgCursor final : public Cursor, private StatementEnding
{
public:
    PgCursor(std::shared_ptr<PgLink> link, RunningStatement run, Guard guard)
        : m_link(std::move(link)), m_run(std::move(run)), m_guard(guard)
    {
    }

    ~PgCursor() override { m_run.drop(*this); }

    // Sends the statement alone, read-write, through the simple protocol.
    void send(const QByteArray &statement)
    {
        if (!PQsendQuery(m_link->conn, statement.constData()))
            throw sendError();
        PQsetSingleRowMode(m_link->conn);
    }

    // Sends the read-only run in one pipeline and reads the results of the driver's own
    // statements before the user's, so that the next result is the statement's.
    void sendGuarded(const QByteArray &statement)
    {
        PGconn *conn = m_link->conn;
        if (!PQenterPipelineMode(conn))
            throw sendError();
        m_isPipelined = true;
        const auto sendOne = [conn](const char *text) {
            return PQsendQueryParams(conn, text, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        };
        const QByteArray savepoint = QByteArray("SAVEPOINT ") + savepointName;
        const QByteArray back = QByteArray("ROLLBACK TO SAVEPOINT ") + savepointName;
        const QByteArray release = QByteArray("RELEASE SAVEPOINT ") + savepointName;
        const bool isOwn = m_guard == Guard::OwnTransaction;
        const bool isSent =
            (isOwn ? sendOne("BEGIN READ ONLY")
                   : sendOne(savepoint.constData()) && sendOne("SET LOCAL transaction_read_only = on"))
            && sendOne(statement.constData())
            && (isOwn ? sendOne("COMMIT") : sendOne(back.constData()) && sendOne(release.constData()))
            && PQpipelineSync(conn) == 1;
        if (!isSent)
            throw sendError();
        std::optional<EngineError> failure;
        for (int step = 0; step < (isOwn ? 1 : 2); ++step) {
            while (const PgResult result = m_link->nextResult()) {
                if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && !failure)
                    failure = m_link->resultError(result.get());
            }
            if (m_link->isLost())
                throw m_link->lostError();
        }
        if (failure)
            throw *failure;
        PQsetSingleRowMode(conn);
    }

    // Reads the statement's first results: failures, commands and the start of a result set.
    void start()
    {
        while (PgResult result = m_link->nextResult()) {
            const ExecStatusType status = PQresultStatus(result.get());
            if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
                takeColumns(result.get());
                if (status == PGRES_SINGLE_TUPLE) {
                    m_pending = std::move(result);
                    m_isStreaming = true;
                    return;
                }
                m_run.end(*this);
                return;
            }
            if (status == PGRES_COMMAND_OK) {
                const char *tuples = PQcmdTuples(result.get());
                m_rowsAffected = *tuples ? QByteArray(tuples).toLongLong() : -1;
                continue;
            }
            if (status == PGRES_EMPTY_QUERY)
                continue;
            // Anything else fails the statement. COPY with the client is refused: reading on
            // ends it, and the refusal is what the user sees.
            const bool isCopy = status == PGRES_COPY_IN || status == PGRES_COPY_OUT;
            ResultReader(*m_link).fail(isCopy ? EngineError(ErrorCode::StatementFailed,
                                                            {QStringLiteral("COPY with the client is not supported")})
                                              : m_link->resultError(result.get()));
        }
        if (m_link->isLost())
            throw m_link->lostError();
        // In a pipeline, the null result just read was the statement's end; reading on would
        // read the results of the driver's statements after it.
        m_isStatementOver = true;
        m_run.end(*this);
    }

    bool hasResultSet() const override { return m_hasResultSet; }
    QStringList columnNames() const override { return m_columnNames; }
    QList<ColumnKind> columnKinds() const override { return m_kinds; }
    qint64 rowsAffected() const override { return m_rowsAffected; }
    bool atEnd() const override { return !m_isStreaming; }

    qint64 fetch(RowCache &into, qint64 maxRows) override
    {
        qint64 fetched = 0;
        while (fetched < maxRows && m_isStreaming) {
            const PgResult result = m_pending ? std::move(m_pending) : m_link->nextResult();
            const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
            if (status == PGRES_SINGLE_TUPLE) {
                appendRow(into, result.get());
                ++fetched;
                continue;
            }
            // The end of the result set, or its failure: the statement is over either way.
            m_isStreaming = false;
            if (status == PGRES_TUPLES_OK) {
                m_run.end(*this);
                break;
            }
            try {
                ResultReader(*m_link).fail(result ? m_link->resultError(result.get()) : m_link->lostError());
            } catch (const EngineError &) {
                m_run.fail(*this);
                throw;
            }
        }
        return fetched;
    }

private:
    // Rows may still be coming: the server stops on the cancel, and what is already on the way
    // is read and dropped.
    void discardRest() noexcept override
    {
        if (!m_isStreaming)
            return;
        m_pending.reset();
        m_link->sendCancel();
        while (m_link->nextResult()) {
        }
        m_isStreaming = false;
    }

    // What follows the result set is read (a failure there fails the statement), then the rest
    // of a read-only run, which ends at once rather than when the cursor goes.
    void endAfterSuccess() override
    {
        if (!m_isStatementOver) {
            m_isStatementOver = true;
            ResultReader(*m_link).finish();
        }
        if (m_isPipelined) {
            if (std::optional<EngineError> failure = endPipeline())
                throw *failure;
        }
    }

    void endAfterFailure() noexcept override
    {
        if (m_isPipelined)
            endPipeline();
    }

    EngineError sendError() const
    {
        if (m_link->isLost())
            return m_link->lostError();
        return EngineError(ErrorCode::StatementFailed, {trimmed(PQerrorMessage(m_link->conn))});
    }

    void takeColumns(const PGresult *result)
    {
        m_hasResultSet = true;
        const int count = PQnfields(result);
        for (int column = 0; column < count; ++column) {
            m_columnNames << QString::fromUtf8(PQfname(result, column));
            m_kinds << kindOfType(PQftype(result, column));
        }
    }

    static void appendRow(RowCache &into, const PGresult *result)
    {
        const int count = PQnfields(result);
        into.beginRow();
        for (int column = 0; column < count; ++column) {
            if (PQgetisnull(result, 0, column))
                into.appendNull();
            else
                into.appendValue(PQgetvalue(result, 0, column), PQgetlength(result, 0, column));
        }
        into.endRow();
    }

    // Reads the rest of the pipeline up to its end and leaves pipeline mode. When the driver's
    // statements after the user's did not all run (the statement failed, or was stopped), the
    // server has skipped them: the driver's transaction is rolled back, or the user's transaction
    // goes back to the savepoint, which also mends it after the failure. Returns a failure of the
    // driver's statements.
    std::optional<EngineError> endPipeline()
    {
        m_isPipelined = false;
        PGconn *conn = m_link->conn;
        std::optional<EngineError> failure;
        bool isEpilogueDone = true;
        int nullsInARow = 0;
        while (!m_link->isLost()) {
            const PgResult result = m_link->nextResult();
            if (!result) {
                // One null ends each statement's results; two in a row: nothing more is coming.
                if (++nullsInARow == 2)
                    break;
                continue;
            }
            nullsInARow = 0;
            const ExecStatusType status = PQresultStatus(result.get());
            if (status == PGRES_PIPELINE_SYNC)
                break;
            if (status != PGRES_COMMAND_OK) {
                isEpilogueDone = false;
                if (status == PGRES_FATAL_ERROR && !failure)
                    failure = m_link->resultError(result.get());
            }
        }
        if (m_link->isLost())
            return m_link->lostError();
        if (!PQexitPipelineMode(conn))
            return EngineError(ErrorCode::StatementFailed, {trimmed(PQerrorMessage(conn))});
        if (!isEpilogueDone && m_guard == Guard::Savepoint) {
            // A second try for a cancel that came late and stopped the first.
            const QByteArray mend = QByteArray("ROLLBACK TO SAVEPOINT ") + savepointName
                                    + "; RELEASE SAVEPOINT " + savepointName;
            for (int attempt = 0; attempt < 2 && PQtransactionStatus(conn) == PQTRANS_INERROR; ++attempt)
                m_link->execQuietly(mend.constData());
        } else if (!isEpilogueDone && PQtransactionStatus(conn) != PQTRANS_IDLE) {
            m_link->execQuietly("ROLLBACK");
        }
        return failure;
    }

    const std::shared_ptr<PgLink> m_link;
    RunningStatement m_run;  // after m_link: gives its slot back while the link is still there
    const Guard m_guard;
    PgResult m_pending;  // the first row, read with the statement's start
    bool m_isStreaming = false;
    bool m_isPipelined = false;
    bool m_isStatementOver = false;
    bool m_hasResultSet = false;
    QStringList m_columnNames;
    QList<ColumnKind> m_kinds;
    qint64 m_rowsAffected = -1;
};

class PgConnection final : public Connection
{
public:
    explicit PgConnection(std::shared_ptr<PgLink> link) : m_link(std::move(link))
    {
        m_link->cancel.reset(PQgetCancel(m_link->conn));
        m_link->keepCutSocket();
    }

    std::unique_ptr<Cursor> execute(const QByteArray &statement, bool readOnly) override
    {
        RunningStatement run(m_link->statement);
        if (m_link->isLost())
            throw m_link->lostError();
        m_link->transactionStatus();
        const Guard guard = readOnly ? readOnlyGuard(statement) : Guard::None;
        auto cursor = std::make_unique<PgCursor>(m_link, std::move(run), guard);
        if (guard == Guard::None)
            cursor->send(statement);
        else
            cursor->sendGuarded(statement);
        cursor->start();
        return cursor;
    }

    QByteArray quoteString(const QByteArray &text) const override
    {
        const char *conforming = PQparameterStatus(m_link->conn, "standard_conforming_strings");
        if (conforming && qstrcmp(conforming, "on") == 0) {
            QByteArray quoted = text;
            quoted.replace('\'', "''");
            return '\'' + quoted + '\'';
        }
        const PgBuffer escaped(PQescapeLiteral(m_link->conn, text.constData(), size_t(text.size())));
        if (!escaped)
            throw EngineError(ErrorCode::StatementFailed, {trimmed(PQerrorMessage(m_link->conn))});
        return QByteArray(escaped.get()).trimmed();
    }

    // PostgreSQL's LIKE takes text only: "operator does not exist: numeric ~~ unknown".
    QByteArray likeOperand(const QByteArray &column, ColumnKind kind) const override
    {
        if (kind == ColumnKind::Text)
            return column;
        return "CAST(" + column + " AS text)";
    }

    InterruptResult interrupt() override { return m_link->sendCancel(); }

    // Shuts down the socket through the link's own descriptor of it; libpq's stays open until
    // PQfinish, and its reads fail at once.
    void breakConnection() override { m_link->cut(); }

    // Between statements the server sends nothing unasked but notices, notifications and, when
    // it ends the session, its last word and the end of the stream: whatever is waiting is read
    // without blocking, so a session that went while idle is known before a statement is sent.
    bool isLost() const override
    {
        // The last word and the end may come in two reads: a few rounds, never a wait.
        for (int round = 0; round < 4 && !m_link->isLost() && !m_link->statement.isTaken()
                            && isReadable(PQsocket(m_link->conn));
             ++round)
            PQconsumeInput(m_link->conn);
        return m_link->isLost();
    }

    // The state at the last rest while a statement's rows are still being read, or once the
    // connection has gone: a read-only run's own transaction never shows, since it ends before
    // its call returns or, while its rows are read, leaves the state at rest as it was.
    bool isInTransaction() const override
    {
        const PGTransactionStatusType status = m_link->transactionStatus();
        return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
    }

private:
    // What keeps a read-only run from writing, by the state of the user's transaction; throws
    // where no run may happen.
    Guard readOnlyGuard(const QByteArray &statement) const
    {
        switch (PQtransactionStatus(m_link->conn)) {
        case PQTRANS_IDLE:
            return Guard::OwnTransaction;
        case PQTRANS_INTRANS:
            if (movesTransaction(statement))
                throw EngineError(ErrorCode::TransactionOpen, {movingStatementText});
            return Guard::Savepoint;
        case PQTRANS_INERROR:
            throw EngineError(ErrorCode::TransactionOpen, {failedTransactionText});
        default:
            if (m_link->isLost())
                throw m_link->lostError();
            throw EngineError(ErrorCode::Busy, {trimmed(PQerrorMessage(m_link->conn))});
        }
    }

    std::shared_ptr<PgLink> m_link;
};

// The alias's TLS parameters as libpq's keywords: SSL MODE as sslmode, SSL CA as sslrootcert,
// SSL CERT and SSL KEY as sslcert and sslkey. libpq does the checking itself: a certificate that is
// not trusted or does not name the host, or a server without TLS under require and stricter,
// fails the connection with libpq's reason. Without SSL MODE libpq's default (prefer, or
// PGSSLMODE) stays. Over a socket libpq uses no TLS whatever the mode.
std::vector<std::pair<const char *, QByteArray>> tlsKeywords(const TlsSettings &tls)
{
    std::vector<std::pair<const char *, QByteArray>> keywords;
    if (tls.mode != SslMode::Unset)
        keywords.emplace_back("sslmode", tls.modeName);
    if (!tls.caFile.isEmpty())
        keywords.emplace_back("sslrootcert", tls.caFile);
    if (!tls.certFile.isEmpty())
        keywords.emplace_back("sslcert", tls.certFile);
    if (!tls.keyFile.isEmpty())
        keywords.emplace_back("sslkey", tls.keyFile);
    return keywords;
}

} // namespace

std::unique_ptr<Connection> openPostgres(const ParamList &params, const QByteArray &password)
{
    // Keywords and values go to libpq as separate arrays, so no value can add options of its own.
    std::vector<QByteArray> values;
    std::vector<const char *> keywords;
    auto add = [&](const char *keyword, const QByteArray &value) {
        keywords.push_back(keyword);
        values.push_back(value);
    };
    const auto param = [&](const char *name) {
        return findParam(params, QLatin1String(name)).value_or(QString()).trimmed().toUtf8();
    };
    // SERVER NAME and PORT may list several servers, TARGET SESSION says which kind to keep. The
    // cancel request goes to the address of the connection made: the member in use.
    for (const auto &[keyword, value] : libpqMemberKeywords(params))
        add(keyword, value);
    if (const QByteArray database = param("DATABASE NAME"); !database.isEmpty())
        add("dbname", database);
    if (const QByteArray user = param("USER NAME"); !user.isEmpty())
        add("user", user);
    add("password", password);
    add("client_encoding", "UTF8");
    add("application_name", "kvelorna");
    add("connect_timeout", "10");
    // A server that vanishes (its machine off, the network cut) sends nothing more; without
    // keepalives a statement would wait for its answer for ever. Probes after 20 s of silence,
    // every 10 s, and unacknowledged data or probes for 60 s end the connection: it is reported
    // lost within about a minute, while a live server answers the probes of a long statement.
    // libpq uses these on TCP only.
    add("keepalives", "1");
    add("keepalives_idle", "20");
    add("keepalives_interval", "10");
    add("keepalives_count", "4");
    add("tcp_user_timeout", "60000");
    for (const auto &[keyword, value] : tlsKeywords(readTlsSettings(params)))
        add(keyword, value);

    std::vector<const char *> keywordArray = keywords;
    std::vector<const char *> valueArray;
    for (const QByteArray &value : values)
        valueArray.push_back(value.constData());
    keywordArray.push_back(nullptr);
    valueArray.push_back(nullptr);

    auto link = std::make_shared<PgLink>();
    link->conn = PQconnectdbParams(keywordArray.data(), valueArray.data(), 0);
    if (!link->conn)
        throw EngineError(ErrorCode::ConnectFailed, {QStringLiteral("out of memory")});
    if (PQstatus(link->conn) != CONNECTION_OK)
        throw EngineError(ErrorCode::ConnectFailed, {trimmed(PQerrorMessage(link->conn))});
    PQsetNoticeProcessor(link->conn, &ignoreNotice, nullptr);
    return std::make_unique<PgConnection>(std::move(link));
}

} // namespace engine
