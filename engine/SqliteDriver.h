#pragma once

#include "engine/Driver.h"

namespace engine {

// Opens a database of the SQLITE driver; throws EngineError.
std::unique_ptr<Connection> openSqlite(const ParamList &params, const QByteArray &password);

} // namespace engine
