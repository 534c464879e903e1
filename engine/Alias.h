#pragma once

#include "engine/Params.h"

#include <QList>
#include <QString>

#include <optional>

namespace engine {

struct Alias
{
    QString name;
    QString driver;    // "SQLITE", "POSTGRESQL" or "MYSQL"
    ParamList params;  // in the file's order, DRIVER left out
};

// The alias file: INI-style, one [SECTION] per alias, then DRIVER=... and NAME=value lines.
// Section and parameter names compare without regard to case; ';' and '#' start comment lines.
class AliasFile
{
public:
    // The file named by DBENGINE_CONFIG; without it $XDG_CONFIG_HOME/dbengine/aliases.ini
    // (default ~/.config/dbengine/aliases.ini).
    static QString defaultPath();
    // Reads and checks the whole file; throws EngineInitError (missing, unreadable, malformed,
    // unknown driver).
    static AliasFile load(const QString &path);

    std::optional<Alias> find(const QString &aliasName) const;
    const QList<Alias> &aliases() const noexcept { return m_aliases; }
    const QString &path() const noexcept { return m_path; }

private:
    QString m_path;
    QList<Alias> m_aliases;
};

}  // namespace engine
