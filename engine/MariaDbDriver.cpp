#include "engine/MariaDbDriver.h"

#include "engine/EngineError.h"
#include "engine/TlsSettings.h"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <sys/socket.h>

#include <cctype>
#include <mutex>

// The MYSQL driver over MariaDB Connector/C.
//
// Alias parameters: SERVER NAME (a host name or address, or a socket path starting with '/'),
// PORT, DATABASE NAME, USER NAME, and SOCKET (a socket path; it wins over SERVER NAME). Others are
// ignored.
//
// TLS: SSL MODE, SSL CA, SSL CERT and SSL KEY (engine/TlsSettings.h), turned into Connector/C's
// options by setTlsOptions() and connectTo().
//
// A statement is sent once, as its text stands, and its rows stream (mysql_use_result). One
// statement per text: multi-statement texts are not enabled, so "SELECT 1; SELECT 2" is the
// server's syntax error. The driver never reconnects by itself.
//
// Read-only runs happen inside START TRANSACTION READ ONLY ... COMMIT. That transaction refuses
// data changes, but a statement that commits implicitly (CREATE, DROP, ALTER, GRANT...) would end
// it and run anyway, so in read-only mode only statements whose first word is one of the reading
// ones are sent at all.
//
// Stopping a statement (a cursor destroyed while rows still stream, interrupt()) takes a second,
// short-lived connection that sends KILL QUERY for this connection's thread; the password for it
// is kept in the connection object only.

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
MYSQL *connectOnce(const ConnectSettings &settings, bool checkHost, QString *failure,
                   bool *tlsFailed = nullptr)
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
    if (!mysql_real_connect(mysql, orNull(settings.host), settings.user.constData(),
                            settings.password.constData(), orNull(settings.database), settings.port,
                            orNull(settings.socket), 0)) {
        *failure = serverMessage(mysql);
        if (tlsFailed) {
            // The greeting came before TLS, so the server's capabilities are known.
            unsigned long capabilities = 0;
            mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities);
            *tlsFailed = mysql_errno(mysql) == CR_SSL_CONNECTION_ERROR && (capabilities & CLIENT_SSL);
        }
        mysql_close(mysql);
        return nullptr;
    }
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
    if (!mysql && tlsFailed
        && (mode == SslMode::Require || (mode == SslMode::VerifyCa && checksChainWithoutHost())))
        mysql = connectOnce(settings, false, failure);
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

struct MariaLink
{
    MYSQL *mysql = nullptr;
    ConnectSettings settings;
    // The cursor whose statement has not ended yet; no other statement may start meanwhile.
    const void *runningCursor = nullptr;
    bool isLost = false;

    ~MariaLink()
    {
        if (mysql)
            mysql_close(mysql);
        settings.password.fill('\0');
    }

    // Stops the statement running on this connection from a connection of its own; quietly does
    // nothing when that cannot connect (the statement then runs to its end).
    void killQuery() const
    {
        QString failure;
        MYSQL *killer = connectTo(settings, &failure);
        if (!killer)
            return;
        const QByteArray kill = "KILL QUERY " + QByteArray::number(quint64(mysql_thread_id(mysql)));
        mysql_real_query(killer, kill.constData(), kill.size());
        mysql_close(killer);
    }

    EngineError failure()
    {
        EngineError error = statementError(mysql);
        if (error.code() == ErrorCode::ConnectionLost)
            isLost = true;
        return error;
    }

    void runOwn(const char *statement)
    {
        if (mysql_query(mysql, statement) != 0)
            throw failure();
    }

    // Reads and drops any further results (a CALL ends with one), so the next statement can go.
    void dropMoreResults()
    {
        while (mysql_more_results(mysql)) {
            if (mysql_next_result(mysql) > 0)
                throw failure();
            if (MYSQL_RES *result = mysql_use_result(mysql))
                mysql_free_result(result);
        }
    }
};

class MariaCursor final : public Cursor
{
public:
    MariaCursor(std::shared_ptr<MariaLink> link, bool isReadOnly)
        : m_link(std::move(link)), m_isInTransaction(isReadOnly)
    {
    }

    ~MariaCursor() override
    {
        if (m_link->runningCursor != this)
            return;
        if (m_result) {
            // Rows may still be coming: the server stops on the kill, and freeing the result
            // reads and drops what is already on the way.
            if (!m_isAtEnd)
                m_link->killQuery();
            mysql_free_result(m_result);
            m_result = nullptr;
            try {
                m_link->dropMoreResults();
            } catch (const EngineError &) {
            }
        }
        if (m_isInTransaction && !m_link->isLost)
            mysql_query(m_link->mysql, "ROLLBACK");
        m_link->runningCursor = nullptr;
    }

    void start(const QByteArray &statement)
    {
        MYSQL *mysql = m_link->mysql;
        if (mysql_real_query(mysql, statement.constData(), statement.size()) != 0)
            throw m_link->failure();
        m_result = mysql_use_result(mysql);
        if (m_result) {
            const unsigned count = mysql_num_fields(m_result);
            const MYSQL_FIELD *fields = mysql_fetch_fields(m_result);
            for (unsigned column = 0; column < count; ++column)
                m_columnNames << QString::fromUtf8(fields[column].name, fields[column].name_length);
            return;
        }
        if (mysql_field_count(mysql) != 0)
            throw m_link->failure();
        m_rowsAffected = qint64(mysql_affected_rows(mysql));
        m_isAtEnd = true;
        endOfResults();
    }

    bool hasResultSet() const override { return !m_columnNames.isEmpty(); }
    QStringList columnNames() const override { return m_columnNames; }
    qint64 rowsAffected() const override { return m_rowsAffected; }
    bool atEnd() const override { return m_isAtEnd; }

    qint64 fetch(RowCache &into, qint64 maxRows) override
    {
        qint64 fetched = 0;
        while (fetched < maxRows && !m_isAtEnd) {
            MYSQL_ROW row = mysql_fetch_row(m_result);
            if (!row) {
                m_isAtEnd = true;
                if (mysql_errno(m_link->mysql) != 0) {
                    const EngineError error = m_link->failure();
                    mysql_free_result(m_result);
                    m_result = nullptr;
                    abandon();
                    throw error;
                }
                mysql_free_result(m_result);
                m_result = nullptr;
                endOfResults();
                break;
            }
            const unsigned long *lengths = mysql_fetch_lengths(m_result);
            const unsigned count = mysql_num_fields(m_result);
            into.beginRow();
            for (unsigned column = 0; column < count; ++column) {
                if (row[column])
                    into.appendValue(row[column], qsizetype(lengths[column]));
                else
                    into.appendNull();
            }
            into.endRow();
            ++fetched;
        }
        return fetched;
    }

private:
    // The statement has produced everything: end the read-only transaction at once.
    void endOfResults()
    {
        try {
            m_link->dropMoreResults();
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
        if (m_isInTransaction && !m_link->isLost)
            mysql_query(m_link->mysql, "ROLLBACK");
        m_isInTransaction = false;
        m_link->runningCursor = nullptr;
    }

    std::shared_ptr<MariaLink> m_link;
    MYSQL_RES *m_result = nullptr;
    bool m_isAtEnd = false;
    bool m_isInTransaction = false;
    QStringList m_columnNames;
    qint64 m_rowsAffected = -1;
};

class MariaConnection final : public Connection
{
public:
    explicit MariaConnection(std::shared_ptr<MariaLink> link) : m_link(std::move(link)) {}

    std::unique_ptr<Cursor> execute(const QByteArray &statement, bool readOnly) override
    {
        if (m_link->runningCursor)
            throw EngineError(ErrorCode::Busy,
                              {QStringLiteral("The rows of the previous statement are still being read")});
        if (m_link->isLost)
            throw EngineError(ErrorCode::ConnectionLost, {serverMessage(m_link->mysql)});
        if (readOnly && !readsOnly(statement))
            throw EngineError(ErrorCode::ReadOnlyViolation,
                              {QStringLiteral("Only SELECT, WITH, SHOW, DESCRIBE, EXPLAIN, VALUES "
                                              "and TABLE statements run in read-only mode")});
        if (readOnly)
            m_link->runOwn("START TRANSACTION READ ONLY");
        auto cursor = std::make_unique<MariaCursor>(m_link, readOnly);
        m_link->runningCursor = cursor.get();
        cursor->start(statement);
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

    void interrupt() override { m_link->killQuery(); }

    void breakConnection() override
    {
        // The descriptor stays open until mysql_close; shutting it down wakes a blocked read.
        if (const my_socket socket = mysql_get_socket(m_link->mysql); socket >= 0)
            ::shutdown(socket, SHUT_RDWR);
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
    settings.host = param("SERVER NAME");
    settings.socket = param("SOCKET");
    if (settings.socket.isEmpty() && settings.host.startsWith('/')) {
        settings.socket = settings.host;
        settings.host = "localhost";
    }
    settings.port = param("PORT").toUInt();
    settings.database = param("DATABASE NAME");
    settings.user = param("USER NAME");
    settings.password = password;
    settings.tls = mariaTlsSettings(params);

    QString failure;
    MYSQL *mysql = connectTo(settings, &failure);
    if (!mysql)
        throw EngineError(ErrorCode::ConnectFailed, {failure});
    auto link = std::make_shared<MariaLink>();
    link->mysql = mysql;
    link->settings = std::move(settings);
    return std::make_unique<MariaConnection>(std::move(link));
}

} // namespace engine
