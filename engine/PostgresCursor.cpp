// A statement of the POSTGRESQL driver and its cursor: single-row mode, or a read-only run's
// pipeline.

#include "engine/PostgresLink.h"

#include "engine/RowCache.h"

#include <optional>
#include <utility>

namespace engine::postgres {

namespace {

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
    case 17:  // bytea
        return ColumnKind::Binary;
    default:
        return ColumnKind::Other;
    }
}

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
                    failure =
                        EngineError(ErrorCode::StatementFailed, {QStringLiteral("COPY TO STDOUT is not supported")});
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
    {}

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
        const bool isSent = (isOwn ? sendOne("BEGIN READ ONLY")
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
            const QByteArray mend =
                QByteArray("ROLLBACK TO SAVEPOINT ") + savepointName + "; RELEASE SAVEPOINT " + savepointName;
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

}  // namespace

std::unique_ptr<Cursor> startStatement(std::shared_ptr<PgLink> link, RunningStatement run, Guard guard,
                                       const QByteArray &statement)
{
    auto cursor = std::make_unique<PgCursor>(std::move(link), std::move(run), guard);
    if (guard == Guard::None)
        cursor->send(statement);
    else
        cursor->sendGuarded(statement);
    cursor->start();
    return cursor;
}

}  // namespace engine::postgres
