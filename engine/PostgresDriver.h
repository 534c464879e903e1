#pragma once

#include "engine/Driver.h"
#include "engine/Params.h"

namespace engine {

// Opens a database of the POSTGRESQL driver; throws EngineError.
std::unique_ptr<Connection> openPostgres(const ParamList &params, const QByteArray &password);

}  // namespace engine
