#include "engine/MariaDbDriver.h"

#include "engine/MariaDbLink.h"

#include <poll.h>

#include <cctype>

// The MYSQL driver over MariaDB Connector/C.
//
// Alias parameters: SERVER NAME (a host name or address, or a socket path starting with '/'),
// PORT (1 to 65535), DATABASE NAME, USER NAME, and SOCKET (a socket path; it wins over SERVER
// NAME). Others are ignored.
//
// TLS: SSL MODE, SSL CA, SSL CERT and SSL KEY (engine/TlsSettings.h), turned into Connector/C's
// options by setTlsOptions() and connectTo().
//
// A statement is sent once, as its text stands, and its rows stream (mysql_use_result). One
// statement per text: multi-statement texts are not enabled, so "SELECT 1; SELECT 2" is the
// server's syntax error. The driver never reconnects by itself.
//
// A read-only run sends "SET STATEMENT tx_read_only=1 FOR " and the statement, in one round trip:
// the server refuses every change for that statement, statements that commit implicitly (CREATE,
// DROP, ALTER, TRUNCATE, GRANT, RENAME) included. It does not refuse BEGIN, COMMIT, FLUSH or
// ANALYZE, so only statements whose first word is one of the reading ones are sent at all.
// A transaction's access mode cannot change once it has started, so while the user's own
// transaction is open (the server's status says so) a read-only run runs nothing and says so,
// unless that transaction is read-only itself. With autocommit off, the statement starts a
// read-only transaction of its own, which the driver rolls back when the statement is over.
//
// Values come as the server's text, except those of binary strings (BINARY, VARBINARY, BLOB),
// BIT and GEOMETRY, which are no text: they show as 0x and upper-case hex digits, as the mariadb
// client's --binary-as-hex shows them.
//
// A session of ours raises its net_write_timeout: a large result is read while the grid shows it,
// and the server must not drop the session while nobody scrolls. That setting and the reading of
// the server's identity (below) are the session's set-up: sent without waiting for their answers
// (the server answers commands in the order they came), they travel with the first statement, so
// that connect, one statement and quit take three round trips, as with the mariadb client. Where
// the login chooses among members (several, or TARGET SESSION other than any) the set-up goes
// right after the authentication, in one round trip. TCP keepalives tell a vanished server
// within about a minute.
//
// Stopping a statement (a cursor destroyed while rows still stream, interrupt()) goes over a
// second connection, made at the first stop and kept for the next ones; the password for it is
// kept in the connection object only, as before. That connection may reach another server than
// the session's (a balancer or a proxy at the same address), where the same thread id is another
// session: so in one round trip it reads the server's identity (hostname, port, datadir,
// server_id, on Galera the node's name and group id), read by the session's set-up too, and the
// id of the statement the session's thread runs; a stop that comes before the set-up's answer
// waits for it. On another server nothing is sent. Otherwise it sends
// KILL QUERY ID for that statement: a statement that has ended in the meantime is not hit, nor the
// one after it. (A KILL QUERY that finds the thread idle does not touch its next statement on
// MariaDB 10.11 either: the server clears it when the next command comes; but one that arrives
// after the next statement has begun stops that one.) A killed statement that changed many rows
// shows the state Rollback while the server undoes it; stopProgress() reads that over the same
// connection (not the command, which shows Killed as soon as a kill is taken, also where the
// statement goes on regardless, as a Spider head reading from a shard does). A MySQL server knows no
// KILL QUERY ID, nor those views: there the identity comes from the variables themselves, and
// KILL QUERY for the thread goes when the thread runs a statement.
//
// Authentication: Connector/C sends the password itself to a server that asks for
// mysql_clear_password or dialog (PAM), and hands it to sha256_password and
// caching_sha2_password, which send it in clear over TLS or encrypted with a key the server
// itself supplies. Unless the server's certificate is verified (SSL MODE verify-ca or
// verify-full), only methods that never send the password are allowed (allowedMethods); a server
// that asks for another fails the login, with a reason that names the method.
//
// The driver's files: MariaDbOpen.cpp (the login, TLS, the session's set-up, the failures),
// MariaDbMembers.cpp (the members of a list and the choice among them), MariaDbCursor.cpp (a statement
// and its rows), MariaDbKill.cpp (the side connection that stops a statement), this one (the
// connection and read-only runs); MariaDbLink.h holds what they share.

namespace engine {

namespace mariadb {
namespace {

// The statement's first word, after white space and comments. Executable comments ("/*!...*/",
// "/*M!...*/") hold statement text, so they count as a word of their own that reads nothing.
QByteArray firstWord(const QByteArray &statement)
{
    qsizetype at = 0;
    const qsizetype size = statement.size();
    while (at < size) {
        const char c = statement.at(at);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            ++at;
        } else if (statement.mid(at, 3) == "/*!" || statement.mid(at, 4) == "/*M!") {
            return "/*!";
        } else if (statement.mid(at, 2) == "/*") {
            const qsizetype end = statement.indexOf("*/", at + 2);
            if (end < 0)
                return {};
            at = end + 2;
        } else if (c == '#'
                   || (statement.mid(at, 2) == "--"
                       && (at + 2 >= size || QByteArrayView(" \t\r\n").contains(statement.at(at + 2))))) {
            const qsizetype end = statement.indexOf('\n', at);
            if (end < 0)
                return {};
            at = end + 1;
        } else {
            break;
        }
    }
    if (at < size && statement.at(at) == '(')
        return "(";
    qsizetype end = at;
    while (end < size && (std::isalpha(static_cast<unsigned char>(statement.at(end)))))
        ++end;
    return statement.mid(at, end - at).toUpper();
}

bool readsOnly(const QByteArray &statement)
{
    static const QByteArray reading[] = {"SELECT",  "WITH",   "SHOW",  "DESCRIBE", "DESC",
                                         "EXPLAIN", "VALUES", "TABLE", "("};
    const QByteArray word = firstWord(statement);
    for (const QByteArray &allowed : reading) {
        if (word == allowed)
            return true;
    }
    return false;
}

const QString openTransactionText =
    QStringLiteral("Відкрито транзакцію: читальні команди не виконуються, доки її не завершено (COMMIT або ROLLBACK).");

class MariaConnection final : public Connection
{
public:
    explicit MariaConnection(std::shared_ptr<MariaLink> link) : m_link(std::move(link))
    {
        m_link->threadId = mysql_thread_id(m_link->mysql);
        m_link->isMariaDb = QByteArray(mysql_get_server_info(m_link->mysql)).contains("MariaDB");
        m_link->keepCutSocket();
    }

    std::unique_ptr<Cursor> execute(const QByteArray &statement, bool readOnly) override
    {
        RunningStatement run(m_link->statement);
        if (m_link->isGone()) {
            QString message = serverMessage(m_link->mysql);
            if (message.isEmpty())
                message = QStringLiteral("The connection was cut");
            throw EngineError(ErrorCode::ConnectionLost, {message});
        }
        if (!readOnly) {
            return startStatement(m_link, std::move(run), false, statement);
        }
        if (!readsOnly(statement))
            throw EngineError(ErrorCode::ReadOnlyViolation,
                              {QStringLiteral("Only SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, VALUES "
                                              "and TABLE statements run in read-only mode")});
        const unsigned status = m_link->serverStatus();
        // In the user's read-only transaction the statement is as safe as in one of its own.
        if ((status & SERVER_STATUS_IN_TRANS) && !(status & SERVER_STATUS_IN_TRANS_READONLY))
            throw EngineError(ErrorCode::TransactionOpen, {openTransactionText});
        const bool startsTransaction = !(status & SERVER_STATUS_IN_TRANS) && !(status & SERVER_STATUS_AUTOCOMMIT);
        return startStatement(m_link, std::move(run), startsTransaction,
                              "SET STATEMENT tx_read_only=1 FOR " + statement);
    }

    QByteArray quoteString(const QByteArray &text) const override
    {
        QByteArray escaped(text.size() * 2 + 1, Qt::Uninitialized);
        const unsigned long length = mysql_real_escape_string(m_link->mysql, escaped.data(), text.constData(),
                                                              static_cast<unsigned long>(text.size()));
        escaped.truncate(qsizetype(length));
        return '\'' + escaped + '\'';
    }

    // MariaDB's LIKE takes numbers and dates as their text.
    QByteArray likeOperand(const QByteArray &column, ColumnKind) const override { return column; }

    InterruptResult interrupt() override { return m_link->killQuery(); }
    StopProgress stopProgress() override { return m_link->stopProgress(); }

    // Shuts down the socket through the link's own descriptor of it; the library's stays open
    // until mysql_close, and its reads fail at once.
    void breakConnection() override { m_link->cut(); }

    // Between statements a MariaDB server sends nothing unasked: anything waiting on the socket
    // is its end (a killed session, a restart, a proxy's timeout), known so before a statement is
    // sent into it.
    bool isLost() const override
    {
        if (!m_link->isGone() && !m_link->statement.isTaken() && m_link->mysql) {
            pollfd polled{mysql_get_socket(m_link->mysql), POLLIN, 0};
            if (polled.fd >= 0 && ::poll(&polled, 1, 0) > 0 && (polled.revents & (POLLIN | POLLHUP | POLLERR)))
                m_link->isLost = true;
        }
        return m_link->isGone();
    }

    // The status of the server's last answer; a connection that has gone keeps the last one it had.
    bool isInTransaction() const override
    {
        return (m_link->serverStatus() & SERVER_STATUS_IN_TRANS) != 0 && !m_link->isOwnTransaction;
    }

private:
    std::shared_ptr<MariaLink> m_link;
};

}  // namespace
}  // namespace mariadb

std::unique_ptr<Connection> openMariaDb(const ParamList &params, const QByteArray &password)
{
    const auto param = [&](const char *name) {
        return findParam(params, QLatin1String(name)).value_or(QString()).trimmed().toUtf8();
    };
    mariadb::ConnectSettings settings;
    settings.socket = param("SOCKET");
    // Checked even when SOCKET wins, so a typing error is told rather than ignored.
    QList<ServerMember> members = findServerMembers(params);
    if (!settings.socket.isEmpty())
        members = {ServerMember{}};
    const TargetSession target = findTargetSession(params);
    settings.database = param("DATABASE NAME");
    settings.user = param("USER NAME");
    settings.password = password;
    settings.tls = mariadb::mariaTlsSettings(params);

    std::optional<mariadb::ServerFacts> facts;
    MYSQL *mysql = mariadb::connectToMember(settings, members, target, &facts);
    auto link = std::make_shared<mariadb::MariaLink>();
    link->mysql = mysql;
    if (facts)
        link->tellIdentity(std::move(facts->identity));
    link->settings = std::move(settings);
    return std::make_unique<mariadb::MariaConnection>(std::move(link));
}

}  // namespace engine
