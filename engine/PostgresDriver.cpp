#include "engine/PostgresDriver.h"

#include "engine/PostgresLink.h"
#include "engine/ServerMembers.h"
#include "engine/TlsSettings.h"

#include <poll.h>

#include <cctype>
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
//
// The driver's files: PostgresCursor.cpp (a statement and its rows, the read-only pipeline),
// this one (the connection, the read-only run's checks, opening); PostgresLink.h holds what they
// share.

namespace engine {

namespace postgres {
namespace {

// Whether a socket has something to read now (or its end), without waiting.
bool isReadable(int socket)
{
    if (socket < 0)
        return false;
    pollfd polled{socket, POLLIN, 0};
    return ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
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

const QString failedTransactionText =
    QStringLiteral("Транзакцію перервано помилкою: читальні команди не виконуються, доки її не завершено (ROLLBACK).");
const QString movingStatementText =
    QStringLiteral("Відкрито транзакцію: читальні команди не виконують COMMIT, ROLLBACK, SAVEPOINT, RELEASE "
                   "та PREPARE TRANSACTION, щоб не завершити й не змінити її.");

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
        return startStatement(m_link, std::move(run), guard, statement);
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
        for (int round = 0;
             round < 4 && !m_link->isLost() && !m_link->statement.isTaken() && isReadable(PQsocket(m_link->conn));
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

}  // namespace
}  // namespace postgres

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
    for (const auto &[keyword, value] : postgres::tlsKeywords(readTlsSettings(params)))
        add(keyword, value);

    std::vector<const char *> keywordArray = keywords;
    std::vector<const char *> valueArray;
    for (const QByteArray &value : values)
        valueArray.push_back(value.constData());
    keywordArray.push_back(nullptr);
    valueArray.push_back(nullptr);

    auto link = std::make_shared<postgres::PgLink>();
    link->conn = PQconnectdbParams(keywordArray.data(), valueArray.data(), 0);
    if (!link->conn)
        throw EngineError(ErrorCode::ConnectFailed, {QStringLiteral("out of memory")});
    if (PQstatus(link->conn) != CONNECTION_OK)
        throw EngineError(ErrorCode::ConnectFailed, {postgres::trimmed(PQerrorMessage(link->conn))});
    PQsetNoticeProcessor(link->conn, &postgres::ignoreNotice, nullptr);
    return std::make_unique<postgres::PgConnection>(std::move(link));
}

}  // namespace engine
