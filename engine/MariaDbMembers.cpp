// The members of a MYSQL alias: which to log in to, and which server each one is.

#include "engine/MariaDbLink.h"

namespace engine::mariadb {

// A list of members: the driver tries each in turn, each with the connect timeout and the same
// password, and logs in to the first that accepts the login and is of the kind TARGET SESSION
// asks for (read_only off for read-write and primary, on for read-only, standby and
// prefer-standby). A Galera node that is not ready for queries is passed over like one that
// refuses the login. A Spider head is one member like any server; it does not pass a read-only
// run on to its shards (they see a plain START TRANSACTION from the spider user), so there only
// the head refuses a write, one more reason why read-only runs send reading statements only.

namespace {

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
        if (!showValues(mysql, "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_gcomm_uuid')", why,
                        take))
            return MemberFit::Unusable;
        if (wsrepReady != "ON") {
            *why = QStringLiteral("the Galera node is not ready for queries (wsrep_ready is not ON)");
            return MemberFit::Unusable;
        }
    }
    const bool isReadOnly = readOnly == "ON";
    const bool wantsReadOnly =
        target == TargetSession::ReadOnly || target == TargetSession::Standby || target == TargetSession::PreferStandby;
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

}  // namespace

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

}  // namespace engine::mariadb
