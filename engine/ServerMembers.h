#pragma once

#include "engine/Alias.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// The members of a server alias that lists several servers, and the kind of member a session
// wants, as libpq writes them: SERVER NAME lists hosts separated by commas, PORT gives one port
// for all of them or one port per host, and TARGET SESSION takes libpq's target_session_attrs
// values.

namespace engine {

struct ServerMember
{
    QString host;                 // empty only when SERVER NAME is (the client library's default)
    std::optional<quint16> port;  // nullopt when PORT is empty (the client library's default)
};

// SERVER NAME and PORT as members, each trimmed. Throws EngineError (ConnectFailed) on any other
// shape (an empty member, more ports than hosts, a port that is no port), naming what is wrong.
QList<ServerMember> findServerMembers(const ParamList &params);

enum class TargetSession { Any, ReadWrite, ReadOnly, Primary, Standby, PreferStandby };

// TARGET SESSION, Any when absent or empty; throws EngineError (ConnectFailed) on a value outside
// the list.
TargetSession findTargetSession(const ParamList &params);
// The value as libpq spells it ("prefer-standby").
QByteArray targetSessionName(TargetSession target);

// The members and the target as libpq's keywords host, port and target_session_attrs, checked as
// above: libpq then tries the hosts in turn, each with the connect timeout, and keeps the first
// whose kind matches.
std::vector<std::pair<const char *, QByteArray>> libpqMemberKeywords(const ParamList &params);

}  // namespace engine
