/*
 * Maps a driver name to the function that opens its database. Both the check of a name and the
 * opening go through findDriver() over one constant table, so a name accepted by isKnownDriver()
 * is one openConnection() can dispatch.
 */
#include "engine/Driver.h"

#include "engine/EngineError.h"
#include "engine/MariaDbDriver.h"
#include "engine/PostgresDriver.h"
#include "engine/SqliteDriver.h"

namespace engine {

namespace {

using Opener = std::unique_ptr<Connection> (*)(const ParamList &, const QByteArray &);

struct DriverEntry
{
    const char *name;
    Opener open;
};

// A new driver needs only an entry here, with an opener matching Opener.
constexpr DriverEntry drivers[] = {
    {"SQLITE", &openSqlite},
    {"POSTGRESQL", &openPostgres},
    {"MYSQL", &openMariaDb},
};

const DriverEntry *findDriver(const QString &name)
{
    for (const DriverEntry &entry : drivers) {
        if (name.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0)
            return &entry;
    }
    return nullptr;
}

} // namespace

bool isKnownDriver(const QString &driver)
{
    return findDriver(driver) != nullptr;
}

std::unique_ptr<Connection> openConnection(const QString &driver, const ParamList &params,
                                           const QByteArray &password)
{
    const DriverEntry *entry = findDriver(driver);
    // Callers may pass any name, so it is checked again here before the entry is used.
    if (!entry)
        throw EngineError(ErrorCode::UnknownDriver, {QStringLiteral("Driver: %1").arg(driver)});
    return entry->open(params, password);
}

} // namespace engine
