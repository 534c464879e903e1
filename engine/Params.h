#pragma once

// The parameters of an alias as the drivers read them: names and values as the file has them.

#include <QList>
#include <QString>

#include <optional>

namespace engine {

struct Param
{
    QString name;
    QString value;
};
using ParamList = QList<Param>;

// Case-insensitive look-up in a parameter list.
std::optional<QString> findParam(const ParamList &params, const QString &name);

// The PORT parameter of a server alias: nullopt when it is absent or empty (the client library's
// default port). Throws EngineError (ConnectFailed) when it is not a whole number from 1 to 65535,
// so a typing error never reaches some other port or the default one.
std::optional<quint16> findPort(const ParamList &params);

}  // namespace engine
