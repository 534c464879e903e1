#pragma once

#include "engine/Driver.h"
#include "engine/Params.h"

namespace engine {

// Opens a database of the SQLITE driver; throws EngineError. Parameters: DATABASE NAME (or PATH),
// the existing database file; OPEN MODE, READ/WRITE (default) or READ ONLY; BUSY TIMEOUT in
// milliseconds (default 5000). A statement text of several statements runs them in order and the
// last one gives the cursor. Destroy every cursor before its connection.
std::unique_ptr<Connection> openSqlite(const ParamList &params, const QByteArray &password);

}  // namespace engine
