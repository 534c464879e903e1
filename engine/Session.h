#pragma once

#include "engine/Alias.h"
#include "engine/Driver.h"

#include <memory>
#include <optional>

namespace engine {

// The engine started for one run: the alias file read once at the start.
class Session
{
public:
    // Reads the alias file (AliasFile::defaultPath()); throws EngineInitError.
    static std::unique_ptr<Session> start();
    static std::unique_ptr<Session> start(const QString &aliasFilePath);

    std::optional<Alias> findAlias(const QString &name) const;

    // Opens an alias's database with the effective parameters and the password.
    std::unique_ptr<Connection> open(const Alias &alias, const ParamList &effective, const QByteArray &password) const;
    // Opens a database name that is no known alias as an alias of its own; fails with
    // ErrorCode::UnknownDatabase when there is no alias of that name either.
    std::unique_ptr<Connection> openByName(const QString &databaseName, const QByteArray &password) const;

private:
    explicit Session(AliasFile file);
    AliasFile m_file;
};

}  // namespace engine
