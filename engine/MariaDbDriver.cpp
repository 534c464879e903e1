#include "engine/MariaDbDriver.h"

#include "engine/ClientHandle.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"
#include "engine/RunningStatement.h"
#include "engine/ServerMembers.h"
#include "engine/TlsSettings.h"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
// and the server must not drop the session while nobody scrolls. TCP keepalives tell a vanished
// server within about a minute.
//
// Stopping a statement (a cursor destroyed while rows still stream, interrupt()) goes over a
// second connection, made at the first stop and kept for the next ones; the password for it is
// kept in the connection object only, as before. That connection may reach another server than
// the session's (a balancer or a proxy at the same address), where the same thread id is another
// session: so in one round trip it reads the server's identity (hostname, port, datadir,
// server_id, on Galera the node's name and group id), read at the login too, and the id of the
// statement the session's thread runs. On another server nothing is sent. Otherwise it sends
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

namespace engine {

namespace {

struct ConnectSettings
{
    QByteArray host;
    QByteArray socket;
    QByteArray user;
    QByteArray database;
    QByteArray password;
    unsigned port = 0;
    TlsSettings tls;
};

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

const char *orNull(const QByteArray &value)
{
    return value.isEmpty() ? nullptr : value.constData();
}

QString serverMessage(MYSQL *mysql)
{
    return QString::fromUtf8(mysql_error(mysql)).trimmed();
}

// The session's own time limit for sending rows the client does not read yet: the largest the
// server takes (a year), so a result may wait open in the grid as long as it is shown.
constexpr const char *sessionSetUp = "SET SESSION net_write_timeout = 31536000";

// Keepalive probes after 20 s of silence, every 10 s, and 60 s without an answer to data or
// probes ends the connection: a vanished server is reported lost within about a minute, while a
// live one answers the probes during the longest statement. A unix socket needs none of it.
void keepAlive(MYSQL *mysql)
{
    const my_socket fd = mysql_get_socket(mysql);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0
        || (address.ss_family != AF_INET && address.ss_family != AF_INET6))
        return;
    const int on = 1;
    const int idleSeconds = 20;
    const int intervalSeconds = 10;
    const int probes = 4;
    const unsigned userTimeoutMs = 60000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

enum class SessionUse { Statements, KillOnly };

// The authentication methods (Connector/C's client plugins) that prove the password without
// sending it: the scramble of mysql_native_password, the signature of ed25519, Kerberos.
constexpr const char *allowedMethods = "mysql_native_password,client_ed25519,auth_gssapi_client";

// Whether the server's certificate is checked, so that the password goes to the server meant.
bool verifiesServer(const TlsSettings &tls)
{
    return tls.mode == SslMode::VerifyCa || tls.mode == SslMode::VerifyFull;
}

// A login that Connector/C refused because the server asked for a method not allowed: the
// reason. The library's message quotes the method asked in the greeting, but after a request to
// switch methods (how a server asks for PAM's dialog, say) it quotes what happens to lie in its
// buffer by then: only the names of the methods that do send the password are taken from it.
QString refusedMethodReason(MYSQL *mysql)
{
    const QString allowed = QString::fromLatin1(allowedMethods).replace(u',', QLatin1String(", "));
    const QString message = QString::fromUtf8(mysql_error(mysql));
    for (const char *method : {"mysql_clear_password", "dialog", "sha256_password", "caching_sha2_password"}) {
        if (message.contains(QLatin1Char('\'') + QLatin1String(method) + QLatin1Char('\'')))
            return QStringLiteral("the server asks for the authentication method %1, which would send "
                                  "the password unprotected; without SSL MODE verify-ca or "
                                  "verify-full only %2 are used")
                .arg(QLatin1String(method), allowed);
    }
    return QStringLiteral("the server asks for an authentication method other than %1, which may "
                          "send the password unprotected; without SSL MODE verify-ca or verify-full "
                          "only these are used")
        .arg(allowed);
}

// The TLS options of one attempt. Connector/C 3.3 takes TLS when any TLS option is set and the
// server offers it, and checks the chain of the server's certificate whenever SSL CA is given. It
// refuses a server without TLS only when it also checks the host name
// (MYSQL_OPT_SSL_VERIFY_SERVER_CERT); MYSQL_OPT_SSL_ENFORCE alone lets such a server in unencrypted.
void setTlsOptions(MYSQL *mysql, const TlsSettings &tls, bool checkHost)
{
    if (tls.mode == SslMode::Unset || tls.mode == SslMode::Disable)
        return;
    const my_bool on = 1;
    const my_bool verify = checkHost ? 1 : 0;
    mysql_ssl_set(mysql, orNull(tls.keyFile), orNull(tls.certFile), orNull(tls.caFile), nullptr,
                  nullptr);
    mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (tls.mode != SslMode::Allow && tls.mode != SslMode::Prefer)
        mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
}

// One attempt at a connection with the TLS options of the settings, the server's certificate
// checked for the host name when checkHost is set; null with the client's message on failure,
// and then *tlsFailed tells whether it failed on TLS with a server that offers TLS.
MYSQL *connectOnce(const ConnectSettings &settings, SessionUse use, bool checkHost,
                   QString *failure, bool *tlsFailed = nullptr)
{
    initialiseLibrary();
    MYSQL *mysql = mysql_init(nullptr);
    if (!mysql) {
        *failure = QStringLiteral("out of memory");
        return nullptr;
    }
    const unsigned timeout = 10;
    const my_bool off = 0;
    const unsigned noLocalFiles = 0;
    mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &off);
    mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
    // Run by the client right after the login, once per session, never per statement.
    if (use == SessionUse::Statements)
        mysql_optionsv(mysql, MYSQL_INIT_COMMAND, sessionSetUp);
    setTlsOptions(mysql, settings.tls, checkHost);
    // MYSQL_ENABLE_CLEARTEXT_PLUGIN off alone does not keep Connector/C 3.3 from answering
    // mysql_clear_password with the password; the list of allowed methods does.
    if (!verifiesServer(settings.tls)) {
        mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, allowedMethods);
        mysql_optionsv(mysql, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &off);
    }
    if (!mysql_real_connect(mysql, orNull(settings.host), settings.user.constData(),
                            settings.password.constData(), orNull(settings.database), settings.port,
                            orNull(settings.socket), 0)) {
        *failure = mysql_errno(mysql) == CR_PLUGIN_NOT_ALLOWED ? refusedMethodReason(mysql)
                                                                : serverMessage(mysql);
        if (tlsFailed) {
            // The greeting came before TLS, so the server's capabilities are known.
            unsigned long capabilities = 0;
            mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities);
            *tlsFailed = mysql_errno(mysql) == CR_SSL_CONNECTION_ERROR && (capabilities & CLIENT_SSL);
        }
        mysql_close(mysql);
        return nullptr;
    }
    keepAlive(mysql);
    return mysql;
}

// Whether a column's values are bytes rather than text. Numbers and dates also come with the
// binary character set, but as text; only the string types, BIT and GEOMETRY hold raw bytes.
bool isBinaryField(const MYSQL_FIELD &field)
{
    constexpr unsigned binaryCharset = 63;
    if (field.charsetnr != binaryCharset)
        return false;
    switch (field.type) {
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
        return true;
    default:
        return false;
    }
}

// The column's kind by its type; a string or a BLOB of the binary character set holds bytes.
ColumnKind kindOfField(const MYSQL_FIELD &field)
{
    if (isBinaryField(field))
        return ColumnKind::Binary;
    switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_YEAR:
        return ColumnKind::Number;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
        return ColumnKind::Text;
    default:
        return ColumnKind::Other;
    }
}

// Whether verify-ca can check the chain without the host name: Connector/C before 3.4 checks it
// whenever SSL CA is given; later ones check the certificate only together with the host name, so
// there verify-ca is as strict as verify-full.
bool checksChainWithoutHost()
{
    // The version of Connector/C itself (MARIADB_CLIENT_VERSION_ID is the server release it came
    // with).
    return mysql_get_client_version() < 30400;
}

// Opens a connection or returns null with the client's message. From require on, the first
// attempt checks the host name too, which is what makes Connector/C refuse a server without TLS
// before the login is sent. Under require and verify-ca, when that attempt failed on TLS with a
// server that does offer it, a second one goes without the host name check (the chain is still
// checked against SSL CA when one is given). The session is encrypted, or not kept, from require
// on.
MYSQL *connectTo(const ConnectSettings &settings, QString *failure,
                 SessionUse use = SessionUse::KillOnly)
{
    const SslMode mode = settings.tls.mode;
    const bool encrypted = mode >= SslMode::Require;
    bool tlsFailed = false;
    MYSQL *mysql = connectOnce(settings, use, encrypted, failure, &tlsFailed);
    if (!mysql && tlsFailed
        && (mode == SslMode::Require || (mode == SslMode::VerifyCa && checksChainWithoutHost())))
        mysql = connectOnce(settings, use, false, failure);
    if (mysql && encrypted && !mysql_get_ssl_cipher(mysql)) {
        mysql_close(mysql);
        *failure = QStringLiteral("the connection is not encrypted, which SSL MODE %1 does not allow")
                       .arg(QLatin1String(settings.tls.modeName));
        return nullptr;
    }
    return mysql;
}

bool isLostError(unsigned error)
{
    return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST;
}

EngineError statementError(MYSQL *mysql)
{
    const unsigned error = mysql_errno(mysql);
    ErrorCode code = ErrorCode::StatementFailed;
    if (isLostError(error))
        code = ErrorCode::ConnectionLost;
    else if (error == ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION)
        code = ErrorCode::ReadOnlyViolation;
    else if (error == ER_QUERY_INTERRUPTED)
        code = ErrorCode::Interrupted;
    return EngineError(code, {serverMessage(mysql)});
}

// A list of members: the driver tries each in turn, each with the connect timeout and the same
// password, and logs in to the first that accepts the login and is of the kind TARGET SESSION
// asks for (read_only off for read-write and primary, on for read-only, standby and
// prefer-standby). A Galera node that is not ready for queries is passed over like one that
// refuses the login. A Spider head is one member like any server; it does not pass a read-only
// run on to its shards (they see a plain START TRANSACTION from the spider user), so there only
// the head refuses a write, one more reason why read-only runs send reading statements only.

// Runs a SHOW statement and hands each row's name (lower case) and value (upper case) on.
template <typename Take>
bool showValues(MYSQL *mysql, const char *statement, QString *why, Take take)
{
    if (mysql_query(mysql, statement) != 0) {
        *why = serverMessage(mysql);
        return false;
    }
    MYSQL_RES *result = mysql_store_result(mysql);
    if (!result) {
        *why = serverMessage(mysql);
        return false;
    }
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        if (row[0] && row[1])
            take(QByteArray(row[0]).toLower(), QByteArray(row[1]).toUpper());
    }
    mysql_free_result(result);
    return true;
}

// What tells one server from another, as names (lower case) and values (upper case): the
// variables hostname, port, datadir, server_id and wsrep_node_name, and on Galera the status
// wsrep_gcomm_uuid (the node's id in its group, new at each start of the node).
using ServerIdentity = std::map<QByteArray, QByteArray>;

// The same in the views of information_schema, for a SELECT that reads them together with the
// session's thread.
constexpr const char *identityInViews =
    "SELECT LOWER(VARIABLE_NAME), VARIABLE_VALUE FROM information_schema.GLOBAL_VARIABLES "
    "WHERE VARIABLE_NAME IN ('HOSTNAME', 'PORT', 'DATADIR', 'SERVER_ID', 'WSREP_NODE_NAME') "
    "UNION ALL SELECT LOWER(VARIABLE_NAME), VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
    "WHERE VARIABLE_NAME = 'WSREP_GCOMM_UUID'";
// MySQL 8 has neither view, nor Galera's variables.
constexpr const char *identityOfMySql =
    "SELECT 'hostname', @@hostname UNION ALL SELECT 'port', @@port "
    "UNION ALL SELECT 'datadir', @@datadir UNION ALL SELECT 'server_id', @@server_id";

enum class MemberFit { Wanted, OtherKind, Unusable };

// Whether a logged-in server is of the kind the session wants, and which server it is. A Galera
// node that is not ready for queries serves no session (SHOW runs there, where a SELECT is
// refused).
MemberFit memberFit(MYSQL *mysql, TargetSession target, ServerIdentity *identity, QString *why)
{
    QByteArray readOnly;
    QByteArray wsrepOn;
    QByteArray wsrepReady;
    identity->clear();
    const auto take = [&](const QByteArray &name, const QByteArray &value) {
        if (name == "read_only")
            readOnly = value;
        else if (name == "wsrep_on")
            wsrepOn = value;
        else if (name == "wsrep_ready")
            wsrepReady = value;
        else
            (*identity)[name] = value;
    };
    if (!showValues(mysql,
                    "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('read_only', 'wsrep_on', "
                    "'hostname', 'port', 'datadir', 'server_id', 'wsrep_node_name')",
                    why, take))
        return MemberFit::Unusable;
    if (wsrepOn == "ON") {
        if (!showValues(mysql,
                        "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_gcomm_uuid')",
                        why, take))
            return MemberFit::Unusable;
        if (wsrepReady != "ON") {
            *why = QStringLiteral("the Galera node is not ready for queries (wsrep_ready is not ON)");
            return MemberFit::Unusable;
        }
    }
    const bool isReadOnly = readOnly == "ON";
    const bool wantsReadOnly = target == TargetSession::ReadOnly || target == TargetSession::Standby
        || target == TargetSession::PreferStandby;
    if (target == TargetSession::Any || isReadOnly == wantsReadOnly)
        return MemberFit::Wanted;
    *why = QStringLiteral("the server is %1, not %2 (TARGET SESSION)")
               .arg(isReadOnly ? QStringLiteral("read-only") : QStringLiteral("writable"),
                    QString::fromLatin1(targetSessionName(target)));
    return MemberFit::OtherKind;
}

// The member's settings: a member starting with '/' is a socket path; SOCKET wins over all. A
// member written host:port (or [address]:port) names its own port, as the client library reads
// such a list when it is handed one whole.
ConnectSettings memberSettings(const ConnectSettings &common, const ServerMember &member)
{
    ConnectSettings settings = common;
    if (!settings.socket.isEmpty())
        return settings;
    settings.host = member.host.toUtf8();
    settings.port = member.port.value_or(0);
    if (settings.host.startsWith('/')) {
        settings.socket = settings.host;
        settings.host = "localhost";
        return settings;
    }
    const qsizetype colon = settings.host.lastIndexOf(':');
    const QByteArray host = settings.host.left(colon);
    const bool isOneName = !host.contains(':') || (host.startsWith('[') && host.endsWith(']'));
    bool isPort = false;
    const uint port = colon > 0 && isOneName ? settings.host.mid(colon + 1).toUInt(&isPort) : 0;
    if (isPort && port >= 1 && port <= 65535) {
        settings.host = host.startsWith('[') ? host.mid(1, host.size() - 2) : host;
        settings.port = port;
    }
    return settings;
}

QString memberName(const ConnectSettings &settings, const ServerMember &member)
{
    if (!settings.socket.isEmpty())
        return QString::fromUtf8(settings.socket);
    return member.port ? QStringLiteral("%1:%2").arg(member.host).arg(*member.port) : member.host;
}

// Tries the members in turn, each with the connect timeout and the same password, and keeps the
// first that accepts the login and is of the wanted kind (prefer-standby: a read-only one, else
// the first writable one). The settings are left naming the member in use, and *identity holds
// which server that is, so that a stop goes to the server whose thread it names: thread ids are
// per server. Throws EngineError (ConnectFailed) with each member's reason, one per line, when
// none will do.
MYSQL *connectToMember(ConnectSettings &settings, const QList<ServerMember> &members, TargetSession target,
                       ServerIdentity *identity)
{
    QStringList reasons;
    MYSQL *fallback = nullptr;
    ConnectSettings fallbackSettings;
    ServerIdentity fallbackIdentity;
    const auto use = [&settings](MYSQL *mysql, const ConnectSettings &used) {
        settings = used;
        return mysql;
    };
    for (const ServerMember &member : members) {
        ConnectSettings tried = memberSettings(settings, member);
        QString why;
        MYSQL *mysql = connectTo(tried, &why, SessionUse::Statements);
        ServerIdentity triedIdentity;
        const MemberFit fit = mysql ? memberFit(mysql, target, &triedIdentity, &why) : MemberFit::Unusable;
        if (fit == MemberFit::Wanted) {
            if (fallback)
                mysql_close(fallback);
            *identity = std::move(triedIdentity);
            return use(mysql, tried);
        }
        if (fit == MemberFit::OtherKind && target == TargetSession::PreferStandby && !fallback) {
            fallback = mysql;
            fallbackSettings = tried;
            fallbackIdentity = std::move(triedIdentity);
        } else if (mysql) {
            mysql_close(mysql);
        }
        reasons << (members.size() > 1 ? memberName(tried, member) + QStringLiteral(": ") + why : why);
    }
    if (fallback) {
        *identity = std::move(fallbackIdentity);
        return use(fallback, fallbackSettings);
    }
    throw EngineError(ErrorCode::ConnectFailed, reasons);
}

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
        } else if (c == '#' || (statement.mid(at, 2) == "--"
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
    static const QByteArray reading[] = {"SELECT", "WITH",  "SHOW",  "DESCRIBE", "DESC",
                                         "EXPLAIN", "VALUES", "TABLE", "("};
    const QByteArray word = firstWord(statement);
    for (const QByteArray &allowed : reading) {
        if (word == allowed)
            return true;
    }
    return false;
}

const QString openTransactionText = QStringLiteral(
    "Відкрито транзакцію: читальні команди не виконуються, доки її не завершено (COMMIT або ROLLBACK).");

using MariaResult = std::unique_ptr<MYSQL_RES, FreeWith<mysql_free_result>>;

// What the side connection sees of the server it reached and of the session's thread there.
struct SideView
{
    ServerIdentity identity;
    QByteArray queryId;  // the statement the thread runs; empty when it runs none
    QByteArray command;  // upper case, as the identity's values
    QByteArray state;
};

// The connections stay plain pointers closed here: they are made where a connection opens, and
// the one for stopping statements under its own lock.
struct MariaLink
{
    MYSQL *mysql = nullptr;
    ConnectSettings settings;
    // Which server the session is on, read at the login.
    ServerIdentity identity;
    // The server's thread of this connection, taken when it opened: the thread that stops a
    // statement must not touch the handle the running statement uses.
    unsigned long threadId = 0;
    bool isMariaDb = true;  // else MySQL
    // A second descriptor of the connection's socket, taken when it opened, for cutting it from
    // another thread: the library's own field belongs to the thread inside the handle.
    int cutSocket = -1;
    std::atomic<bool> isCut{false};
    // How many statements have gone to the server: a stop that finds a later statement running
    // than the one it was meant for stops nothing.
    std::atomic<quint64> statementsSent{0};
    StatementSlot statement;
    bool isLost = false;
    // A read-only run's own transaction (autocommit is off) is open, or was when the connection
    // went: the server's status tells of it, but it is not the user's.
    bool isOwnTransaction = false;

    ~MariaLink()
    {
        if (killer)
            mysql_close(killer);
        if (mysql)
            mysql_close(mysql);
        if (cutSocket >= 0)
            ::close(cutSocket);
        settings.password.fill('\0');
    }

    void keepCutSocket()
    {
        const my_socket socket = mysql_get_socket(mysql);
        if (socket >= 0)
            cutSocket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    }

    // Shuts the socket down, from any thread: a call blocked on it returns at once.
    void cut()
    {
        isCut = true;
        if (cutSocket >= 0)
            ::shutdown(cutSocket, SHUT_RDWR);
    }

    bool isGone() const { return isLost || isCut; }

    // Stops the statement running on this connection from a connection of its own (any thread
    // may call this), once that connection has shown it reached the session's server. When the
    // thread runs no statement any more, or a later one than at the call (the one meant has
    // ended and the next has begun while the side connection was on its way), nothing is sent
    // (Sent: there is nothing left to stop).
    // The second connection stays for the next stop; one the server has closed since is made
    // anew once.
    InterruptResult killQuery()
    {
        const quint64 meant = statementsSent;
        const std::lock_guard<std::mutex> lock(killerMutex);
        for (int attempt = 0; attempt < 2; ++attempt) {
            SideView view;
            switch (look(&view)) {
            case Look::Lost:
                continue;
            case Look::Failed:
                return InterruptResult::Unreachable;
            case Look::OtherServer:
                return InterruptResult::OtherServer;
            case Look::Seen:
                break;
            }
            if (view.queryId.isEmpty() || statementsSent != meant)
                return InterruptResult::Sent;
            const QByteArray kill = isMariaDb ? "KILL QUERY ID " + view.queryId
                                              : "KILL QUERY " + QByteArray::number(quint64(threadId));
            if (mysql_real_query(killer, kill.constData(), kill.size()) == 0)
                return InterruptResult::Sent;
            // The statement ended between the look and the kill.
            if (mysql_errno(killer) == ER_NO_SUCH_QUERY)
                return InterruptResult::Sent;
            if (!isLostError(mysql_errno(killer)))
                return InterruptResult::Unreachable;
            dropKiller();
        }
        return InterruptResult::Unreachable;
    }

    // Whether the session's thread is undoing a killed statement, over the same connection.
    StopProgress stopProgress()
    {
        const std::lock_guard<std::mutex> lock(killerMutex);
        for (int attempt = 0; attempt < 2; ++attempt) {
            SideView view;
            const Look seen = look(&view);
            if (seen == Look::Lost)
                continue;
            if (seen != Look::Seen)
                return StopProgress::Unknown;
            // Only the state tells of undoing: the command shows Killed as soon as the kill is
            // taken, also where the statement goes on regardless (a Spider head reading a shard).
            return view.state == "ROLLBACK" ? StopProgress::Undoing : StopProgress::Unknown;
        }
        return StopProgress::Unknown;
    }

    unsigned serverStatus() const
    {
        unsigned status = 0;
        mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_STATUS, &status);
        return status;
    }

    EngineError failure()
    {
        EngineError error = statementError(mysql);
        if (error.code() == ErrorCode::ConnectionLost)
            isLost = true;
        return error;
    }

    // The driver's own statements count as later ones: a stop meant for the user's never hits them.
    void runOwn(const char *statement)
    {
        ++statementsSent;
        if (mysql_query(mysql, statement) != 0)
            throw failure();
    }

    // Reads and drops any further results (a CALL ends with one), so the next statement can go.
    void dropMoreResults()
    {
        while (mysql_more_results(mysql)) {
            if (mysql_next_result(mysql) > 0)
                throw failure();
            const MariaResult dropped(mysql_use_result(mysql));
        }
    }

private:
    enum class Look { Seen, OtherServer, Lost, Failed };

    // One round trip on the side connection (made when there is none): the identity of the
    // server it reached and what the session's thread does there. Lost: the side connection had
    // gone and is dropped, worth one more try; OtherServer: dropped too, as a later one may land
    // elsewhere.
    Look look(SideView *view)
    {
        if (!killer) {
            QString failure;
            killer = connectTo(settings, &failure);
            if (!killer)
                return Look::Failed;
        }
        const QByteArray thread = QByteArray::number(quint64(threadId));
        const QByteArray query = QByteArray(isMariaDb ? identityInViews : identityOfMySql)
            + " UNION ALL SELECT 'kvelorna.thread', CONCAT_WS(CHAR(9), "
            + (isMariaDb ? "QUERY_ID" : "ID")
            + ", COMMAND, IFNULL(STATE, '')) FROM information_schema.PROCESSLIST WHERE ID = " + thread;
        QString why;
        QByteArray threadRow;
        const bool isRead = showValues(killer, query.constData(), &why,
                                       [&](const QByteArray &name, const QByteArray &value) {
                                           if (name == "kvelorna.thread")
                                               threadRow = value;
                                           else
                                               view->identity[name] = value;
                                       });
        if (!isRead) {
            const bool lost = isLostError(mysql_errno(killer));
            if (lost)
                dropKiller();
            return lost ? Look::Lost : Look::Failed;
        }
        for (const auto &[name, value] : identity) {
            const auto seen = view->identity.find(name);
            if (seen == view->identity.end() || seen->second != value) {
                dropKiller();
                return Look::OtherServer;
            }
        }
        const QByteArrayList parts = threadRow.split('\t');
        if (parts.size() == 3) {
            view->command = parts[1];
            view->state = parts[2];
            bool isNumber = false;
            const quint64 queryId = parts[0].toULongLong(&isNumber);
            if (view->command == "QUERY" && isNumber)
                view->queryId = QByteArray::number(queryId);
        }
        return Look::Seen;
    }

    void dropKiller()
    {
        mysql_close(killer);
        killer = nullptr;
    }

    std::mutex killerMutex;
    MYSQL *killer = nullptr;  // under killerMutex
};

class MariaCursor final : public Cursor, private StatementEnding
{
public:
    // isInTransaction: the statement starts a transaction of its own (autocommit is off), which
    // ends with the statement.
    MariaCursor(std::shared_ptr<MariaLink> link, RunningStatement run, bool isInTransaction)
        : m_link(std::move(link)), m_run(std::move(run)), m_isInTransaction(isInTransaction)
    {
        if (isInTransaction)
            m_link->isOwnTransaction = true;
    }

    ~MariaCursor() override { m_run.drop(*this); }

    void start(const QByteArray &statement)
    {
        MYSQL *mysql = m_link->mysql;
        ++m_link->statementsSent;
        if (mysql_real_query(mysql, statement.constData(), statement.size()) != 0)
            throw m_link->failure();
        m_result.reset(mysql_use_result(mysql));
        if (m_result) {
            const unsigned count = mysql_num_fields(m_result.get());
            const MYSQL_FIELD *fields = mysql_fetch_fields(m_result.get());
            for (unsigned column = 0; column < count; ++column) {
                m_columnNames << QString::fromUtf8(fields[column].name, fields[column].name_length);
                m_isBinary.push_back(isBinaryField(fields[column]));
                m_kinds.append(kindOfField(fields[column]));
            }
            return;
        }
        if (mysql_field_count(mysql) != 0)
            throw m_link->failure();
        m_rowsAffected = qint64(mysql_affected_rows(mysql));
        m_isAtEnd = true;
        m_run.end(*this);
    }

    bool hasResultSet() const override { return !m_columnNames.isEmpty(); }
    QStringList columnNames() const override { return m_columnNames; }
    QList<ColumnKind> columnKinds() const override { return m_kinds; }
    qint64 rowsAffected() const override { return m_rowsAffected; }
    bool atEnd() const override { return m_isAtEnd; }

    qint64 fetch(RowCache &into, qint64 maxRows) override
    {
        qint64 fetched = 0;
        while (fetched < maxRows && !m_isAtEnd) {
            MYSQL_ROW row = mysql_fetch_row(m_result.get());
            if (!row) {
                m_isAtEnd = true;
                if (mysql_errno(m_link->mysql) != 0) {
                    const EngineError error = m_link->failure();
                    m_result.reset();
                    m_run.fail(*this);
                    throw error;
                }
                m_result.reset();
                m_run.end(*this);
                break;
            }
            const unsigned long *lengths = mysql_fetch_lengths(m_result.get());
            const unsigned count = mysql_num_fields(m_result.get());
            into.beginRow();
            for (unsigned column = 0; column < count; ++column) {
                if (!row[column])
                    into.appendNull();
                else if (m_isBinary[column])
                    appendHex(into, row[column], lengths[column]);
                else
                    into.appendValue(row[column], qsizetype(lengths[column]));
            }
            into.endRow();
            ++fetched;
        }
        return fetched;
    }

private:
    // Rows may still be coming: the server stops on the kill, and freeing the result reads and
    // drops what is already on the way.
    void discardRest() noexcept override
    {
        if (!m_result)
            return;
        if (!m_isAtEnd)
            m_link->killQuery();
        m_result.reset();
        try {
            m_link->dropMoreResults();
        } catch (const EngineError &) {
        }
    }

    // The statement's own transaction only read: it ends at once, by a rollback.
    void endAfterSuccess() override
    {
        m_link->dropMoreResults();
        if (m_isInTransaction) {
            m_link->runOwn("ROLLBACK");
            m_isInTransaction = false;
            m_link->isOwnTransaction = false;
        }
    }

    // A connection that has gone keeps its last status, which still tells of the statement's own
    // transaction: the link remembers whose it was.
    void endAfterFailure() noexcept override
    {
        if (m_isInTransaction && !m_link->isGone()) {
            ++m_link->statementsSent;
            if (mysql_query(m_link->mysql, "ROLLBACK") == 0)
                m_link->isOwnTransaction = false;
        }
        m_isInTransaction = false;
    }

    void appendHex(RowCache &into, const char *bytes, unsigned long length)
    {
        static constexpr char digits[] = "0123456789ABCDEF";
        m_hexBuffer.assign("0x");
        m_hexBuffer.reserve(2 + 2 * length);
        for (unsigned long i = 0; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            m_hexBuffer.push_back(digits[byte >> 4]);
            m_hexBuffer.push_back(digits[byte & 0x0F]);
        }
        into.appendValue(m_hexBuffer.data(), qsizetype(m_hexBuffer.size()));
    }

    const std::shared_ptr<MariaLink> m_link;
    RunningStatement m_run;  // after m_link: gives its slot back while the link is still there
    MariaResult m_result;
    bool m_isAtEnd = false;
    bool m_isInTransaction = false;
    QStringList m_columnNames;
    QList<ColumnKind> m_kinds;
    std::vector<bool> m_isBinary;
    std::string m_hexBuffer;
    qint64 m_rowsAffected = -1;
};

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
            auto cursor = std::make_unique<MariaCursor>(m_link, std::move(run), false);
            cursor->start(statement);
            return cursor;
        }
        if (!readsOnly(statement))
            throw EngineError(ErrorCode::ReadOnlyViolation,
                              {QStringLiteral("Only SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, VALUES "
                                              "and TABLE statements run in read-only mode")});
        const unsigned status = m_link->serverStatus();
        // In the user's read-only transaction the statement is as safe as in one of its own.
        if ((status & SERVER_STATUS_IN_TRANS) && !(status & SERVER_STATUS_IN_TRANS_READONLY))
            throw EngineError(ErrorCode::TransactionOpen, {openTransactionText});
        const bool startsTransaction =
            !(status & SERVER_STATUS_IN_TRANS) && !(status & SERVER_STATUS_AUTOCOMMIT);
        auto cursor = std::make_unique<MariaCursor>(m_link, std::move(run), startsTransaction);
        cursor->start("SET STATEMENT tx_read_only=1 FOR " + statement);
        return cursor;
    }

    QByteArray quoteString(const QByteArray &text) const override
    {
        QByteArray escaped(text.size() * 2 + 1, Qt::Uninitialized);
        const unsigned long length =
            mysql_real_escape_string(m_link->mysql, escaped.data(), text.constData(),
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

// The TLS parameters, with what Connector/C needs on top of the common checks: a certificate
// is verified against SSL CA only (not against the system's store).
TlsSettings mariaTlsSettings(const ParamList &params)
{
    TlsSettings tls = readTlsSettings(params);
    if (tls.verifiesCertificate() && tls.caFile.isEmpty())
        throw EngineError(ErrorCode::ConnectFailed,
                          {QStringLiteral("SSL MODE %1 needs SSL CA, the file of the CA certificate "
                                          "that signs the server's certificate")
                               .arg(QLatin1String(tls.modeName))});
    return tls;
}

} // namespace

std::unique_ptr<Connection> openMariaDb(const ParamList &params, const QByteArray &password)
{
    const auto param = [&](const char *name) {
        return findParam(params, QLatin1String(name)).value_or(QString()).trimmed().toUtf8();
    };
    ConnectSettings settings;
    settings.socket = param("SOCKET");
    // Checked even when SOCKET wins, so a typing error is told rather than ignored.
    QList<ServerMember> members = findServerMembers(params);
    if (!settings.socket.isEmpty())
        members = {ServerMember{}};
    const TargetSession target = findTargetSession(params);
    settings.database = param("DATABASE NAME");
    settings.user = param("USER NAME");
    settings.password = password;
    settings.tls = mariaTlsSettings(params);

    ServerIdentity identity;
    MYSQL *mysql = connectToMember(settings, members, target, &identity);
    auto link = std::make_shared<MariaLink>();
    link->mysql = mysql;
    link->identity = std::move(identity);
    link->settings = std::move(settings);
    return std::make_unique<MariaConnection>(std::move(link));
}

} // namespace engine
