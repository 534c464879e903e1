#include "engine/ServerMembers.h"

#include "engine/EngineError.h"

#include <QStringList>

#include <iterator>

namespace engine {

namespace {

[[noreturn]] void refuseAlias(const QString &what)
{
    throw EngineError(ErrorCode::ConnectFailed, {what});
}

QString aliasValue(const ParamList &params, const char *name)
{
    return findParam(params, QLatin1String(name)).value_or(QString()).trimmed();
}

// The comma-separated members of a list value, each trimmed; an empty member is refused.
QStringList listMembers(const QString &value, const char *paramName)
{
    QStringList members = value.split(u',');
    for (QString &member : members) {
        member = member.trimmed();
        if (member.isEmpty())
            refuseAlias(QStringLiteral("%1 must not have an empty member: %2").arg(QLatin1String(paramName), value));
    }
    return members;
}

// One member of PORT, by the rule of a single PORT.
quint16 portNumber(const QString &text)
{
    // The dereference needs a port to be there; listMembers has already refused empty text.
    return *findPort(ParamList{Param{QStringLiteral("PORT"), text}});
}

// Same order as the enumerators of TargetSession: findTargetSession casts an index to the enum and
// targetSessionName goes back by it, so index 5 must stay PreferStandby.
constexpr const char *targetNames[] = {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"};

}  // namespace

QList<ServerMember> findServerMembers(const ParamList &params)
{
    const QString hostText = aliasValue(params, "SERVER NAME");
    const QString portText = aliasValue(params, "PORT");
    // An empty SERVER NAME becomes one member with an empty host, so a PORT given alone still has
    // a member to belong to.
    const QStringList hosts = hostText.isEmpty() ? QStringList{QString()} : listMembers(hostText, "SERVER NAME");
    QList<std::optional<quint16>> ports;
    if (!portText.isEmpty()) {
        for (const QString &port : listMembers(portText, "PORT"))
            ports.append(portNumber(port));
    }
    // For hosts "a,b", the ports "5432" or "5432,5433" pass and three ports are refused; a single
    // port fits any number of hosts.
    if (ports.size() > 1 && ports.size() != hosts.size())
        refuseAlias(QStringLiteral("PORT must list one port for all hosts of SERVER NAME or one per host: "
                                   "%1 ports for %2 %3")
                        .arg(ports.size())
                        .arg(hosts.size())
                        .arg(hosts.size() == 1 ? QStringLiteral("host") : QStringLiteral("hosts")));
    QList<ServerMember> members;
    for (qsizetype i = 0; i < hosts.size(); ++i)
        members.append({hosts.at(i), ports.isEmpty() ? std::nullopt : ports.at(ports.size() > 1 ? i : 0)});
    return members;
}

TargetSession findTargetSession(const ParamList &params)
{
    const QString text = aliasValue(params, "TARGET SESSION");
    if (text.isEmpty())
        return TargetSession::Any;
    for (int index = 0; index < int(std::size(targetNames)); ++index) {
        if (text.compare(QLatin1String(targetNames[index]), Qt::CaseInsensitive) == 0)
            return TargetSession(index);
    }
    refuseAlias(QStringLiteral("TARGET SESSION must be one of any, read-write, read-only, primary, "
                               "standby, prefer-standby: %1")
                    .arg(text));
}

QByteArray targetSessionName(TargetSession target)
{
    return targetNames[int(target)];
}

std::vector<std::pair<const char *, QByteArray>> libpqMemberKeywords(const ParamList &params)
{
    const QList<ServerMember> members = findServerMembers(params);
    QStringList hosts;
    QStringList ports;
    for (const ServerMember &member : members) {
        hosts << member.host;
        // Ports are set for all members or for none, so this list is empty or as long as hosts:
        // "a,b" with 5432 gives "5432,5432".
        if (member.port)
            ports << QString::number(*member.port);
    }
    std::vector<std::pair<const char *, QByteArray>> keywords;
    if (const QString host = hosts.join(u','); !host.isEmpty())
        keywords.emplace_back("host", host.toUtf8());
    if (!ports.isEmpty())
        keywords.emplace_back("port", ports.join(u',').toUtf8());
    keywords.emplace_back("target_session_attrs", targetSessionName(findTargetSession(params)));
    return keywords;
}

}  // namespace engine
