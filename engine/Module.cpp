#include "engine/Module.h"

#include "engine/EngineError.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace engine {

namespace {

std::mutex moduleMutex;
QString moduleDirectoryOverride;                       // set by tests only
std::map<std::string, DriverModuleEntry> openModules;  // the entry of each module opened so far

// Where this library itself was loaded from: the modules lie beside it.
QString ownDirectory()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void *>(&driverModuleDirectory), &info) == 0 || !info.dli_fname)
        return {};
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

// The loader's message mostly names the file; where it names another (a link to a library
// loaded already), the module's own path goes first.
[[noreturn]] void notLoaded(const QString &detail, const QString &path)
{
    throw EngineError(ErrorCode::DriverNotLoaded,
                      {detail.contains(path) ? detail : QStringLiteral("%1: %2").arg(path, detail)});
}

// Opens the module once; it stays loaded for the life of the process (its connections' code is
// in it, and a connection may outlive any one caller). Call with moduleMutex held.
DriverModuleEntry entryOf(const char *module)
{
    const auto known = openModules.find(module);
    if (known != openModules.end())
        return known->second;

    const QString directory = moduleDirectoryOverride.isEmpty() ? driverModuleDirectory() : moduleDirectoryOverride;
    const QString path = QDir(directory).filePath(QStringLiteral("kvelorna-driver-%1.so").arg(QLatin1String(module)));
    dlerror();
    void *handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        notLoaded(why ? QString::fromLocal8Bit(why) : QStringLiteral("cannot open %1").arg(path), path);
    }
    dlerror();
    void *symbol = dlsym(handle, driverModuleEntryName);
    if (!symbol) {
        const char *why = dlerror();
        const QString detail = why ? QString::fromLocal8Bit(why)
                                   : QStringLiteral("%1: no %2").arg(path, QLatin1String(driverModuleEntryName));
        dlclose(handle);
        notLoaded(detail, path);
    }
    const auto entry = reinterpret_cast<DriverModuleEntry>(symbol);
    openModules.emplace(module, entry);
    return entry;
}

}  // namespace

QString driverModuleDirectory()
{
    return QDir(ownDirectory()).filePath(QStringLiteral(KVELORNA_DRIVER_MODULE_DIR));
}

void setDriverModuleDirectory(const QString &directory)
{
    const std::lock_guard lock(moduleMutex);
    moduleDirectoryOverride = directory;
}

std::unique_ptr<Connection> openThroughModule(const char *module, const ParamList &params, const QByteArray &password)
{
    DriverModuleEntry entry;
    {
        const std::lock_guard lock(moduleMutex);
        entry = entryOf(module);
    }
    Connection *connection = entry(driverModuleAbi, &params, &password);
    if (!connection) {
        throw EngineError(ErrorCode::DriverNotLoaded,
                          {QStringLiteral("The driver library kvelorna-driver-%1.so is of another version")
                               .arg(QLatin1String(module))});
    }
    return std::unique_ptr<Connection>(connection);
}

}  // namespace engine
