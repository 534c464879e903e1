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

// Whether a logged-in server is of the kind the session wants, by what its set-up read. A Galera
// node that is not ready for queries serves no session (SHOW runs there, where a SELECT is
// refused).
MemberFit memberFit(const ServerFacts &facts, TargetSession target, QString *why)
{
    if (facts.wsrepOn == "ON" && facts.wsrepReady != "ON") {
        *why = QStringLiteral("the Galera node is not ready for queries (wsrep_ready is not ON)");
        return MemberFit::Unusable;
    }
    const bool isReadOnly = facts.readOnly == "ON";
    const bool wantsReadOnly =
        target == TargetSession::ReadOnly || target == TargetSession::Standby || target == TargetSession::PreferStandby;
    if (target == TargetSession::Any || isReadOnly == wantsReadOnly)
        return MemberFit::Wanted;
    *why = QStringLiteral("the server is %1, not %2 (TARGET SESSION)")
               .arg(isReadOnly ? QStringLiteral("read-only") : QStringLiteral("writable"),
                    QString::fromLatin1(targetSessionName(target)));
    return MemberFit::OtherKind;
}

// Sets the logged-in session up at once, for the facts a choice among members needs.
MemberFit setUpMember(MYSQL *mysql, TargetSession target, ServerFacts *facts, QString *why)
{
    bool isLost = false;
    if (!sendSetUp(mysql)) {
        *why = serverMessage(mysql);
        return MemberFit::Unusable;
    }
    if (!readSetUp(mysql, facts, why, &isLost))
        return MemberFit::Unusable;
    return memberFit(*facts, target, why);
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
// the first writable one). The settings are left naming the member in use, and *facts holds
// which server that is, so that a stop goes to the server whose thread it names: thread ids are
// per server. Throws EngineError (ConnectFailed) with each member's reason, one per line, when
// none will do.
//
// One member with TARGET SESSION any leaves nothing to choose: the session is not set up here
// but with its first statement, in that statement's round trip, so that a login costs no more
// than the authentication. A Galera node not ready for queries then refuses the statement
// itself.
MYSQL *connectToMember(ConnectSettings &settings, const QList<ServerMember> &members, TargetSession target,
                       std::optional<ServerFacts> *facts)
{
    const bool isChoosing = members.size() > 1 || target != TargetSession::Any;
    facts->reset();
    QStringList reasons;
    MYSQL *fallback = nullptr;
    ConnectSettings fallbackSettings;
    ServerFacts fallbackFacts;
    const auto use = [&settings](MYSQL *mysql, const ConnectSettings &used) {
        settings = used;
        return mysql;
    };
    for (const ServerMember &member : members) {
        ConnectSettings tried = memberSettings(settings, member);
        QString why;
        MYSQL *mysql = connectTo(tried, &why);
        if (mysql && !isChoosing)
            return use(mysql, tried);
        ServerFacts triedFacts;
        const MemberFit fit = mysql ? setUpMember(mysql, target, &triedFacts, &why) : MemberFit::Unusable;
        if (fit == MemberFit::Wanted) {
            if (fallback)
                mysql_close(fallback);
            *facts = std::move(triedFacts);
            return use(mysql, tried);
        }
        if (fit == MemberFit::OtherKind && target == TargetSession::PreferStandby && !fallback) {
            fallback = mysql;
            fallbackSettings = tried;
            fallbackFacts = std::move(triedFacts);
        } else if (mysql) {
            mysql_close(mysql);
        }
        reasons << (members.size() > 1 ? memberName(tried, member) + QStringLiteral(": ") + why : why);
    }
    if (fallback) {
        *facts = std::move(fallbackFacts);
        return use(fallback, fallbackSettings);
    }
    throw EngineError(ErrorCode::ConnectFailed, reasons);
}

}  // namespace engine::mariadb
