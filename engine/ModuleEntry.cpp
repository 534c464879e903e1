// The entry point of a driver module; built into each module with the define naming its driver.
#include "engine/Module.h"

#if defined(KVELORNA_MODULE_POSTGRESQL)
#include "engine/PostgresDriver.h"
#define KVELORNA_MODULE_OPENER engine::openPostgres
#elif defined(KVELORNA_MODULE_MYSQL)
#include "engine/MariaDbDriver.h"
#define KVELORNA_MODULE_OPENER engine::openMariaDb
#else
#error "a driver module names its driver"
#endif

extern "C" __attribute__((visibility("default"))) engine::Connection *
kvelorna_open_connection(int abi, const engine::ParamList *params, const QByteArray *password)
{
    // Nothing of the caller's is touched before the versions agree.
    if (abi != engine::driverModuleAbi)
        return nullptr;
    return KVELORNA_MODULE_OPENER(*params, *password).release();
}

// The type must match what the engine looks up.
[[maybe_unused]] static constexpr engine::DriverModuleEntry entryType = &kvelorna_open_connection;
