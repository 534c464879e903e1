#pragma once

#include "engine/Driver.h"
#include "engine/Params.h"

namespace engine {

// Opens a database of the MYSQL driver; throws EngineError.
std::unique_ptr<Connection> openMariaDb(const ParamList &params, const QByteArray &password);

}  // namespace engine
