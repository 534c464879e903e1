#include "engine/DriverTable.h"

#include "engine/EngineError.h"
#include "engine/Module.h"
#include "engine/SqliteDriver.h"

namespace engine {

namespace {

using Opener = std::unique_ptr<Connection> (*)(const ParamList &, const QByteArray &);

// A driver is built in (open) or lives in a module opened on first use (module).
struct DriverEntry
{
    const char *name;
    Opener open;
    const char *module;
};

// Each row needs an opener or a module name: with a null opener, openConnection() passes the
// module on unchecked.
constexpr DriverEntry drivers[] = {
    {"SQLITE", &openSqlite, nullptr},
    {"POSTGRESQL", nullptr, "postgresql"},
    {"MYSQL", nullptr, "mysql"},
};

const DriverEntry *findDriver(const QString &name)
{
    for (const DriverEntry &entry : drivers) {
        if (name.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0)
            return &entry;
    }
    return nullptr;
}

}  // namespace

bool isKnownDriver(const QString &driver)
{
    return findDriver(driver) != nullptr;
}

std::unique_ptr<Connection> openConnection(const QString &driver, const ParamList &params, const QByteArray &password)
{
    const DriverEntry *entry = findDriver(driver);
    if (!entry)
        throw EngineError(ErrorCode::UnknownDriver, {QStringLiteral("Driver: %1").arg(driver)});
    if (entry->open)
        return entry->open(params, password);
    return openThroughModule(entry->module, params, password);
}

}  // namespace engine
