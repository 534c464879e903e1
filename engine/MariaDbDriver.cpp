#include "engine/MariaDbDriver.h"

#include "engine/EngineError.h"
#include "engine/ServerMembers.h"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

// The MYSQL driver over MariaDB Connector/C.
//
// Alias parameters: SERVER NAME (a host name or address, or a socket path starting with '/'),
// PORT (1 to 65535), DATABASE NAME, USER NAME, and SOCKET (a socket path; it wins over SERVER
// NAME). Others are ignored.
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
// Values come as the server's text, except those of binary strings (BINARY, VARBINARY, BLOB),
// BIT and GEOMETRY, which are no text: they show as 0x and upper-case hex digits, as the mariadb
// client's --binary-as-hex shows them.
//
// A session of ours raises its net_write_timeout: a large result is read while the grid shows it,
// and the server must not drop the session while nobody scrolls. TCP keepalives tell a vanished
// server within about a minute.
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

// Opens a connection or returns null with the client's message.
MYSQL *connectTo(const ConnectSettings &settings, QString *failure,
                 SessionUse use = SessionUse::KillOnly)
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
    if (!mysql_real_connect(mysql, orNull(settings.host), settings.user.constData(),
                            settings.password.constData(), orNull(settings.database), settings.port,
                            orNull(settings.socket), 0)) {
        *failure = serverMessage(mysql);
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

enum class MemberFit { Wanted, OtherKind, Unusable };

// Whether a logged-in server is of the kind the session wants. A Galera node that is not ready
// for queries serves no session (SHOW runs there, where a SELECT is refused).
MemberFit memberFit(MYSQL *mysql, TargetSession target, QString *why)
{
    QByteArray readOnly;
    QByteArray wsrepOn;
    QByteArray wsrepReady;
    const auto take = [&](const QByteArray &name, const QByteArray &value) {
        (name == "read_only" ? readOnly : name == "wsrep_on" ? wsrepOn : wsrepReady) = value;
    };
    if (!showValues(mysql, "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('read_only', 'wsrep_on')", why, take))
        return MemberFit::Unusable;
    if (wsrepOn == "ON") {
        if (!showValues(mysql, "SHOW GLOBAL STATUS LIKE 'wsrep_ready'", why, take))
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
// the first writable one). The settings are left naming the member in use, so the KILL QUERY of
// a stop goes to the server whose thread it names: thread ids are per server. Throws
// EngineError (ConnectFailed) with each member's reason, one per line, when none will do.
MYSQL *connectToMember(ConnectSettings &settings, const QList<ServerMember> &members, TargetSession target)
{
    QStringList reasons;
    MYSQL *fallback = nullptr;
    ConnectSettings fallbackSettings;
    const auto use = [&settings](MYSQL *mysql, const ConnectSettings &used) {
        settings = used;
        return mysql;
    };
    for (const ServerMember &member : members) {
        ConnectSettings tried = memberSettings(settings, member);
        QString why;
        MYSQL *mysql = connectTo(tried, &why, SessionUse::Statements);
        const MemberFit fit = mysql ? memberFit(mysql, target, &why) : MemberFit::Unusable;
        if (fit == MemberFit::Wanted) {
            if (fallback)
                mysql_close(fallback);
            return use(mysql, tried);
        }
        if (fit == MemberFit::OtherKind && target == TargetSession::PreferStandby && !fallback) {
            fallback = mysql;
            fallbackSettings = tried;
        } else if (mysql) {
            mysql_close(mysql);
        }
        reasons << (members.size() > 1 ? memberName(tried, member) + QStringLiteral(": ") + why : why);
    }
    if (fallback)
        return use(fallback, fallbackSettings);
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
            for (unsigned column = 0; column < count; ++column) {
                m_columnNames << QString::fromUtf8(fields[column].name, fields[column].name_length);
                m_isBinary.push_back(isBinaryField(fields[column]));
            }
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
    std::vector<bool> m_isBinary;
    std::string m_hexBuffer;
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

    MYSQL *mysql = connectToMember(settings, members, target);
    auto link = std::make_shared<MariaLink>();
    link->mysql = mysql;
    link->settings = std::move(settings);
    return std::make_unique<MariaConnection>(std::move(link));
}

} // namespace engine
