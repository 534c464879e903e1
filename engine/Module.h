#pragma once

#include "engine/Driver.h"
#include "engine/Params.h"

#include <QString>

// The drivers over libpq and MariaDB Connector/C live in modules of their own, opened only when an
// alias of theirs is opened. Each module exports one C function, kvelorna_open_connection.

namespace engine {

// Raised whenever what crosses between the engine and a module changes (Connection, Cursor,
// RowCache, EngineError, ParamList, QByteArray): a module of another version is refused.
inline constexpr int driverModuleAbi = 1;

// The module's entry point. Returns nullptr when abi is not the module's own; otherwise the open
// connection (the caller owns it), or throws EngineError like the driver's own opener.
using DriverModuleEntry = Connection *(*)(int abi, const ParamList *params, const QByteArray *password);
inline constexpr char driverModuleEntryName[] = "kvelorna_open_connection";

// The folder of the modules: kvelorna/drivers next to the engine library itself.
QString driverModuleDirectory();

// Points the engine at another folder of modules (empty: back to its own). For tests only: the
// program never calls it. Modules opened already stay open.
void setDriverModuleDirectory(const QString &directory);

// Opens the connection through the module of a driver ("postgresql" for
// kvelorna-driver-postgresql.so), opening the module on first use. Throws EngineError:
// DriverNotLoaded with the loader's message when the module is missing, cannot be loaded or is of
// another version, else what the driver throws.
std::unique_ptr<Connection> openThroughModule(const char *module, const ParamList &params, const QByteArray &password);

}  // namespace engine
