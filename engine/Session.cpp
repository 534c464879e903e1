#include "engine/Session.h"

#include "engine/DriverTable.h"

#include "engine/EngineError.h"

namespace engine {

Session::Session(AliasFile file) : m_file(std::move(file)) {}

std::unique_ptr<Session> Session::start()
{
    return start(AliasFile::defaultPath());
}

std::unique_ptr<Session> Session::start(const QString &aliasFilePath)
{
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<Session>(new Session(AliasFile::load(aliasFilePath)));
}

std::optional<Alias> Session::findAlias(const QString &name) const
{
    return m_file.find(name);
}

std::unique_ptr<Connection> Session::open(const Alias &alias, const ParamList &effective,
                                          const QByteArray &password) const
{
    // Only the driver comes from the alias; its own params are ignored in favour of the effective
    // ones.
    return openConnection(alias.driver, effective, password);
}

std::unique_ptr<Connection> Session::openByName(const QString &databaseName, const QByteArray &password) const
{
    const std::optional<Alias> alias = m_file.find(databaseName);
    if (!alias)
        throw EngineError(ErrorCode::UnknownDatabase, {databaseName});
    return openConnection(alias->driver, alias->params, password);
}

}  // namespace engine
