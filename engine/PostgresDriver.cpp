#include "engine/PostgresDriver.h"

#include "engine/EngineError.h"
#include "engine/ServerMembers.h"

#include <libpq-fe.h>

#include <sys/socket.h>

#include <optional>
#include <vector>

// The POSTGRESQL driver over libpq.
//
// Alias parameters: SERVER NAME (a host name or address, or a socket directory starting with
// '/'; empty: libpq's default socket), PORT (1 to 65535), DATABASE NAME, USER NAME. Others are
// ignored.
//
// A statement runs through the simple query protocol, exactly as its text stands, with single-row
// mode, so rows stream from the server as the cursor fetches them. A text of several statements
// runs them all in order, as the server's simple protocol does: the commands before the first
// result set are read in execute(), the first result set is the cursor's, and whatever follows it
// is read and dropped when the cursor reaches its end (a failure there fails that fetch).
//
// A read-only run happens inside BEGIN READ ONLY ... COMMIT, and is sent through the extended
// protocol (still no parameters): the server takes one statement only there, so a text such as
// "COMMIT; DELETE ..." cannot leave the read-only transaction.

namespace engine {

namespace {

QString trimmed(const char *message)
{
    return QString::fromUtf8(message ? message : "").trimmed();
}

void ignoreNotice(void *, const char *) {}

// The connection and the statement running on it, shared by the connection and its cursor, so
// either may go first.
struct PgLink
{
    PGconn *conn = nullptr;
    PGcancel *cancel = nullptr;
    // The cursor whose statement has not ended yet; no other statement may start meanwhile.
    const void *runningCursor = nullptr;

    ~PgLink()
    {
        if (cancel)
            PQfreeCancel(cancel);
        if (conn)
            PQfinish(conn);
    }

    void sendCancel() const
    {
        if (!cancel)
            return;
        char reason[256];
        PQcancel(cancel, reason, sizeof reason);
    }

    bool isLost() const { return PQstatus(conn) == CONNECTION_BAD; }

    EngineError lostError() const
    {
        return EngineError(ErrorCode::ConnectionLost, {trimmed(PQerrorMessage(conn))});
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

    // Runs a statement of the driver's own (BEGIN, COMMIT) to its end.
    void runOwn(const char *statement) const
    {
        PGresult *result = PQexec(conn, statement);
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_COMMAND_OK) {
            PQclear(result);
            return;
        }
        const EngineError error = result ? resultError(result) : lostError();
        PQclear(result);
        throw error;
    }
};

// Results of the running statement, one at a time. A failed result is kept until the statement
// has ended, so the connection is ready for the next one before the failure is thrown.
class ResultReader
{
public:
    explicit ResultReader(PgLink &link) : m_link(link) {}

    // Reads and drops every result up to the end of the statement; throws the first failure.
    void finish(std::optional<EngineError> failure = std::nullopt)
    {
        while (PGresult *result = PQgetResult(m_link.conn)) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_COPY_IN) {
                PQputCopyEnd(m_link.conn, "COPY FROM STDIN is not supported");
            } else if (status == PGRES_COPY_OUT) {
                m_link.sendCancel();
                char *buffer = nullptr;
                while (PQgetCopyData(m_link.conn, &buffer, 0) > 0)
                    PQfreemem(buffer);
                if (!failure)
                    failure = EngineError(ErrorCode::StatementFailed,
                                          {QStringLiteral("COPY TO STDOUT is not supported")});
            } else if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
                if (!failure)
                    failure = m_link.resultError(result);
            }
            PQclear(result);
            if (m_link.isLost())
                break;
        }
        if (m_link.isLost())
            throw m_link.lostError();
        if (failure)
            throw *failure;
    }

private:
    PgLink &m_link;
};

class PgCursor final : public Cursor
{
public:
    PgCursor(std::shared_ptr<PgLink> link, bool isReadOnly)
        : m_link(std::move(link)), m_isInTransaction(isReadOnly)
    {
    }

    ~PgCursor() override
    {
        if (m_link->runningCursor != this)
            return;
        if (m_isStreaming) {
            // Rows may still be coming: the server stops on the cancel, and what is already on
            // the way is read and dropped.
            PQclear(m_pending);
            m_pending = nullptr;
            m_link->sendCancel();
            while (PGresult *result = PQgetResult(m_link->conn))
                PQclear(result);
            m_isStreaming = false;
        }
        if (m_isInTransaction && !m_link->isLost()) {
            PGresult *result = PQexec(m_link->conn, "ROLLBACK");
            PQclear(result);
        }
        m_link->runningCursor = nullptr;
    }

    // Reads the statement's first results: failures, commands and the start of a result set.
    void start()
    {
        ResultReader reader(*m_link);
        while (PGresult *result = PQgetResult(m_link->conn)) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
                takeColumns(result);
                if (status == PGRES_SINGLE_TUPLE) {
                    m_pending = result;
                    m_isStreaming = true;
                    return;
                }
                PQclear(result);
                endOfResults(reader);
                return;
            }
            if (status == PGRES_COMMAND_OK) {
                const char *tuples = PQcmdTuples(result);
                m_rowsAffected = *tuples ? QByteArray(tuples).toLongLong() : -1;
                PQclear(result);
                continue;
            }
            if (status == PGRES_EMPTY_QUERY) {
                PQclear(result);
                continue;
            }
            if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT) {
                // Handled (refused) while finishing; the result is not ours to clear twice.
                PQclear(result);
                reader.finish(EngineError(ErrorCode::StatementFailed,
                                          {QStringLiteral("COPY with the client is not supported")}));
            }
            std::optional<EngineError> failure = m_link->resultError(result);
            PQclear(result);
            reader.finish(std::move(failure));
        }
        if (m_link->isLost())
            throw m_link->lostError();
        endOfResults(reader);
    }

    bool hasResultSet() const override { return m_hasResultSet; }
    QStringList columnNames() const override { return m_columnNames; }
    qint64 rowsAffected() const override { return m_rowsAffected; }
    bool atEnd() const override { return !m_isStreaming; }

    qint64 fetch(RowCache &into, qint64 maxRows) override
    {
        qint64 fetched = 0;
        while (fetched < maxRows && m_isStreaming) {
            PGresult *result = m_pending ? m_pending : PQgetResult(m_link->conn);
            m_pending = nullptr;
            const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
            if (status == PGRES_SINGLE_TUPLE) {
                appendRow(into, result);
                PQclear(result);
                ++fetched;
                continue;
            }
            // The end of the result set, or its failure: the statement is over either way.
            m_isStreaming = false;
            ResultReader reader(*m_link);
            if (status == PGRES_TUPLES_OK) {
                PQclear(result);
                endOfResults(reader);
            } else {
                std::optional<EngineError> failure =
                    result ? m_link->resultError(result) : std::optional(m_link->lostError());
                PQclear(result);
                try {
                    reader.finish(std::move(failure));
                } catch (const EngineError &) {
                    abandon();
                    throw;
                }
            }
        }
        return fetched;
    }

private:
    void takeColumns(const PGresult *result)
    {
        m_hasResultSet = true;
        const int count = PQnfields(result);
        for (int column = 0; column < count; ++column)
            m_columnNames << QString::fromUtf8(PQfname(result, column));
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

    // The statement has produced everything: read what follows, then end the read-only
    // transaction at once rather than when the cursor goes.
    void endOfResults(ResultReader &reader)
    {
        try {
            reader.finish();
            if (m_isInTransaction) {
                m_isInTransaction = false;
                m_link->runOwn("COMMIT");
            }
        } catch (const EngineError &) {
            abandon();
            throw;
        }
        m_link->runningCursor = nullptr;
    }

    // The statement has failed and ended: the connection is free for the next one.
    void abandon()
    {
        if (m_isInTransaction && !m_link->isLost())
            PQclear(PQexec(m_link->conn, "ROLLBACK"));
        m_isInTransaction = false;
        m_link->runningCursor = nullptr;
    }

    std::shared_ptr<PgLink> m_link;
    PGresult *m_pending = nullptr;
    bool m_isStreaming = false;
    bool m_isInTransaction = false;
    bool m_hasResultSet = false;
    QStringList m_columnNames;
    qint64 m_rowsAffected = -1;
};

class PgConnection final : public Connection
{
public:
    explicit PgConnection(std::shared_ptr<PgLink> link) : m_link(std::move(link)) {}

    std::unique_ptr<Cursor> execute(const QByteArray &statement, bool readOnly) override
    {
        if (m_link->runningCursor)
            throw EngineError(ErrorCode::Busy,
                              {QStringLiteral("The rows of the previous statement are still being read")});
        if (m_link->isLost())
            throw m_link->lostError();
        if (readOnly)
            m_link->runOwn("BEGIN READ ONLY");
        auto cursor = std::make_unique<PgCursor>(m_link, readOnly);
        m_link->runningCursor = cursor.get();
        const int sent = readOnly ? PQsendQueryParams(m_link->conn, statement.constData(), 0,
                                                      nullptr, nullptr, nullptr, nullptr, 0)
                                  : PQsendQuery(m_link->conn, statement.constData());
        if (!sent) {
            if (m_link->isLost())
                throw m_link->lostError();
            throw EngineError(ErrorCode::StatementFailed, {trimmed(PQerrorMessage(m_link->conn))});
        }
        PQsetSingleRowMode(m_link->conn);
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
        char *escaped = PQescapeLiteral(m_link->conn, text.constData(), size_t(text.size()));
        if (!escaped)
            throw EngineError(ErrorCode::StatementFailed, {trimmed(PQerrorMessage(m_link->conn))});
        const QByteArray quoted = QByteArray(escaped).trimmed();
        PQfreemem(escaped);
        return quoted;
    }

    void interrupt() override { m_link->sendCancel(); }

    void breakConnection() override
    {
        // The descriptor stays open until PQfinish; shutting it down wakes a blocked read.
        if (const int socket = PQsocket(m_link->conn); socket >= 0)
            ::shutdown(socket, SHUT_RDWR);
    }

private:
    std::shared_ptr<PgLink> m_link;
};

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
    link->cancel = PQgetCancel(link->conn);
    return std::make_unique<PgConnection>(std::move(link));
}

} // namespace engine
