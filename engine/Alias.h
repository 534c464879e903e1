#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace engine {

struct Param
{
    QString name;
    QString value;
};
using ParamList = QList<Param>;

// Case-insensitive look-up in a parameter list.
std::optional<QString> findParam(const ParamList &params, const QString &name);

// The PORT parameter of a server alias: nullopt when it is absent or empty (the client library's
// default port). Throws EngineError (ConnectFailed) when it is not a whole number from 1 to 65535,
// so a typing error never reaches some other port or the default one.
std::optional<quint16> findPort(const ParamList &params);

struct Alias
{
    QString name;
    QString driver;     // "SQLITE", "POSTGRESQL" or "MYSQL"
    ParamList params;   // in the file's order, DRIVER left out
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

} // namespace engine
