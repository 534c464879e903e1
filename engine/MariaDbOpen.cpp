// Opening a session of the MYSQL driver: Connector/C's options, TLS, the allowed authentication
// methods, TCP keepalives, and the driver's failures of a login and of a statement.

#include "engine/MariaDbLink.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>

namespace engine::mariadb {

namespace {

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

const char *orNull(const QByteArray &value)
{
    return value.isEmpty() ? nullptr : value.constData();
}

}  // namespace

QString serverMessage(MYSQL *mysql)
{
    return QString::fromUtf8(mysql_error(mysql)).trimmed();
}

namespace {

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
    mysql_ssl_set(mysql, orNull(tls.keyFile), orNull(tls.certFile), orNull(tls.caFile), nullptr, nullptr);
    mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (tls.mode != SslMode::Allow && tls.mode != SslMode::Prefer)
        mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
}

// One attempt at a connection with the TLS options of the settings, the server's certificate
// checked for the host name when checkHost is set; null with the client's message on failure,
// and then *tlsFailed tells whether it failed on TLS with a server that offers TLS.
MYSQL *connectOnce(const ConnectSettings &settings, bool checkHost, QString *failure, bool *tlsFailed = nullptr)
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
    setTlsOptions(mysql, settings.tls, checkHost);
    // MYSQL_ENABLE_CLEARTEXT_PLUGIN off alone does not keep Connector/C 3.3 from answering
    // mysql_clear_password with the password; the list of allowed methods does.
    if (!verifiesServer(settings.tls)) {
        mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, allowedMethods);
        mysql_optionsv(mysql, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &off);
    }
    if (!mysql_real_connect(mysql, orNull(settings.host), settings.user.constData(), settings.password.constData(),
                            orNull(settings.database), settings.port, orNull(settings.socket), 0)) {
        *failure = mysql_errno(mysql) == CR_PLUGIN_NOT_ALLOWED ? refusedMethodReason(mysql) : serverMessage(mysql);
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

// Whether verify-ca can check the chain without the host name: Connector/C before 3.4 checks it
// whenever SSL CA is given; later ones check the certificate only together with the host name, so
// there verify-ca is as strict as verify-full.
bool checksChainWithoutHost()
{
    // The version of Connector/C itself (MARIADB_CLIENT_VERSION_ID is the server release it came
    // with).
    return mysql_get_client_version() < 30400;
}

}  // namespace

// Opens a connection or returns null with the client's message. From require on, the first
// attempt checks the host name too, which is what makes Connector/C refuse a server without TLS
// before the login is sent. Under require and verify-ca, when that attempt failed on TLS with a
// server that does offer it, a second one goes without the host name check (the chain is still
// checked against SSL CA when one is given). The session is encrypted, or not kept, from require
// on.
MYSQL *connectTo(const ConnectSettings &settings, QString *failure)
{
    const SslMode mode = settings.tls.mode;
    const bool encrypted = mode >= SslMode::Require;
    bool tlsFailed = false;
    MYSQL *mysql = connectOnce(settings, encrypted, failure, &tlsFailed);
    if (!mysql && tlsFailed && (mode == SslMode::Require || (mode == SslMode::VerifyCa && checksChainWithoutHost())))
        mysql = connectOnce(settings, false, failure);
    if (mysql && encrypted && !mysql_get_ssl_cipher(mysql)) {
        mysql_close(mysql);
        *failure = QStringLiteral("the connection is not encrypted, which SSL MODE %1 does not allow")
                       .arg(QLatin1String(settings.tls.modeName));
        return nullptr;
    }
    return mysql;
}

namespace {

// The set-up's statements, in the order they are sent and answered. The session's own time limit
// for sending rows the client does not read yet is the largest the server takes (a year), so a
// result may wait open in the grid as long as it is shown. The status of the Galera node is read
// whatever wsrep_on says, as the variables' answer is not known yet when it goes: elsewhere it
// names no row the set-up keeps.
constexpr const char *setUpStatements[setUpCount] = {
    "SET SESSION net_write_timeout = 31536000",
    "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('read_only', 'wsrep_on', 'hostname', 'port', 'datadir', "
    "'server_id', 'wsrep_node_name')",
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_gcomm_uuid')"};

}  // namespace

// Connector/C writes each command as it is given and reads nothing until asked: the server takes
// the commands in turn and answers each in the same order.
bool sendSetUp(MYSQL *mysql)
{
    for (const char *statement : setUpStatements) {
        if (mysql_send_query(mysql, statement, static_cast<unsigned long>(std::strlen(statement))) != 0)
            return false;
    }
    return true;
}

bool readSetUp(MYSQL *mysql, ServerFacts *facts, QString *why, bool *isLost)
{
    *facts = {};
    *isLost = false;
    const auto take = [facts](const QByteArray &name, const QByteArray &value) {
        if (name == "read_only")
            facts->readOnly = value;
        else if (name == "wsrep_on")
            facts->wsrepOn = value;
        else if (name == "wsrep_ready")
            facts->wsrepReady = value;
        else if (name != "wsrep_gcomm_uuid" || facts->wsrepOn == "ON")
            facts->identity[name] = value;
    };
    bool isRead = true;
    for (int index = 0; index < setUpCount; ++index) {
        QString failure;
        bool isAnswered = mysql_read_query_result(mysql) == 0;
        if (!isAnswered)
            failure = serverMessage(mysql);
        else if (index > 0)
            isAnswered = takeValues(mysql, &failure, take);
        if (isAnswered)
            continue;
        if (isRead)
            *why = failure;
        isRead = false;
        // A lost connection answers nothing more; a refused statement leaves the next answers
        // on their way.
        if (isLostError(mysql_errno(mysql))) {
            *isLost = true;
            return false;
        }
    }
    return isRead;
}

void MariaLink::sendStatement(const QByteArray &statement)
{
    const bool setsUp = !isSetUp;
    if (setsUp) {
        isSetUp = true;
        statementsSent += setUpCount;
        if (!sendSetUp(mysql)) {
            tellIdentity(std::nullopt);
            throw failure();
        }
    }
    ++statementsSent;
    if (mysql_send_query(mysql, statement.constData(), static_cast<unsigned long>(statement.size())) != 0) {
        if (setsUp)
            tellIdentity(std::nullopt);
        throw failure();
    }
    if (setsUp) {
        // A set-up that failed leaves the statement's own outcome standing: it has been sent and
        // runs. The session then stays without its longer time limit, and a stop, not knowing
        // the server, sends nothing.
        ServerFacts facts;
        QString why;
        bool lost = false;
        const bool isRead = readSetUp(mysql, &facts, &why, &lost);
        tellIdentity(isRead ? std::optional<ServerIdentity>(std::move(facts.identity)) : std::nullopt);
        if (lost)
            throw failure();
    }
}

void MariaLink::tellIdentity(std::optional<ServerIdentity> told)
{
    isSetUp = true;
    {
        const std::lock_guard<std::mutex> lock(identityMutex);
        identity = std::move(told);
        isIdentityTold = true;
    }
    identityTold.notify_all();
}

std::optional<ServerIdentity> MariaLink::identityBy(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(identityMutex);
    if (!identityTold.wait_until(lock, deadline, [this] { return isIdentityTold; }))
        return std::nullopt;
    return identity;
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

}  // namespace engine::mariadb
