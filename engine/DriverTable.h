#pragma once

// The drivers the engine knows by name, and opening a database with one of them.

#include "engine/Driver.h"
#include "engine/Params.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace engine {

// Opens a database with a driver named in an alias ("SQLITE", "POSTGRESQL", "MYSQL", any case),
// its effective parameters and the password. The password goes to the client library and is kept
// nowhere else. Throws EngineError (ConnectFailed with the server's message, UnknownDriver).
std::unique_ptr<Connection> openConnection(const QString &driver, const ParamList &params, const QByteArray &password);

bool isKnownDriver(const QString &driver);

}  // namespace engine
