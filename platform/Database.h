#pragma once

#include "engine/Params.h"
#include "platform/Form.h"

#include <QList>
#include <QPointer>
#include <QStringList>

#include <memory>

class TDatabase;
class DatabaseLink;

// The engine's own types stay out of the windows' code.
namespace engine {
class Connection;
class Session;
struct Alias;
}  // namespace engine

// The database session: the engine started for the run, and the connections known by name.
class TSession
{
public:
    explicit TSession(QString name);
    ~TSession();  // shuts the engine down

    const QString &SessionName() const noexcept { return m_name; }
    // Starts the engine if it is not running yet (hourglass pointer meanwhile); throws
    // EDBEngineError with the engine's initialisation failure.
    engine::Session &engineSession();
    bool isEngineStarted() const noexcept { return m_engine != nullptr; }

    // The first connection whose DatabaseName equals the name, without regard to case.
    TDatabase *FindDatabase(const QString &databaseName) const;
    void registerDatabase(TDatabase *database);
    void unregisterDatabase(TDatabase *database);
    void closeDatabases();  // every connection of the session, before the engine goes

private:
    QString m_name;
    std::unique_ptr<engine::Session> m_engine;
    QList<TDatabase *> m_databases;
};

// The default session "Default", made when first asked for and freed at the end of the run.
TSession &Session();
TSession *sessionIfStarted() noexcept;  // the default session, or nullptr once freed
void FreeSession();                     // at shut-down, after the forms are gone; closes connections still open

// A connection to one database through an alias, known inside the program by its DatabaseName.
// Designed connected, it opens when its form's loading has finished, after the login where the
// alias asks for a user name.
class TDatabase : public TComponent
{
    Q_OBJECT
    Q_PROPERTY(QString AliasName READ AliasName WRITE setAliasName)
    Q_PROPERTY(QString DatabaseName READ DatabaseName WRITE setDatabaseName)
    Q_PROPERTY(QStringList Params READ Params WRITE setParams)
    Q_PROPERTY(bool LoginPrompt READ LoginPrompt WRITE setLoginPrompt)
    Q_PROPERTY(bool KeepConnection READ KeepConnection WRITE setKeepConnection)
    Q_PROPERTY(bool Connected READ Connected WRITE setConnected)
public:
    explicit TDatabase(QWidget *parent = nullptr);
    ~TDatabase() override;  // closes its queries, then the connection

    QString AliasName() const { return m_aliasName; }
    void setAliasName(const QString &name) { m_aliasName = name; }
    QString DatabaseName() const { return m_databaseName; }
    void setDatabaseName(const QString &name);
    QStringList Params() const { return m_params; }
    void setParams(const QStringList &params) { m_params = params; }
    bool LoginPrompt() const { return m_isLoginPrompt; }
    void setLoginPrompt(bool isOn) { m_isLoginPrompt = isOn; }
    bool KeepConnection() const { return m_isKeepConnection; }
    void setKeepConnection(bool isOn) { m_isKeepConnection = isOn; }
    bool Connected() const { return m_link != nullptr; }
    void setConnected(bool isOn);  // while loading only noted

    void Open();  // throws EDatabaseError / EDBEngineError
    void Close();
    void Loaded() override;

    engine::Connection *connection() const;
    // The alias the connection was opened with (none when it was opened by the connection name).
    const engine::Alias *openedAlias() const noexcept { return m_openedAlias.get(); }
    // The connection with the thread its statements run on; only while Connected().
    DatabaseLink &link() const { return *m_link; }
    // A link to the server that has gone is made anew, with the alias's settings and the
    // credentials of this run's login, before the next command runs; a server that refuses them
    // brings the login back. Nothing else is done again. GUI thread, while no command runs.
    // Throws engine::EngineError with the opening's failure, EDatabaseError when the login is not
    // confirmed, ECancelled when the user cancels.
    void reconnectIfLost();
    bool isDestroying() const noexcept { return m_isDestroying; }
    int queryCount() const noexcept { return m_queryCount; }
    void attachQuery() { ++m_queryCount; }
    void detachQuery() { --m_queryCount; }

    // The alias's parameters with every name Params also holds taking Params' value (the
    // password excepted); names compare without regard to case.
    static engine::ParamList effectiveParams(const engine::ParamList &aliasParams, const QStringList &params);

Q_SIGNALS:
    void closing();  // queries close themselves before the connection goes

private:
    // Asks for the login; the confirmed user name replaces Params' USER NAME. Throws
    // EDatabaseError when the user does not confirm it.
    void login(const QString &aliasUserName, QString &password);
    // Opens a connection by the alias the connection was first opened with.
    std::unique_ptr<engine::Connection> openAgain() const;
    void forgetCredentials();

    QString m_aliasName;
    QString m_databaseName;
    QStringList m_params;
    bool m_isLoginPrompt = true;
    bool m_isKeepConnection = true;
    bool m_isConnectedAtLoad = false;
    bool m_isLoading = true;
    int m_queryCount = 0;
    std::unique_ptr<DatabaseLink> m_link;
    // What a reconnect needs: the alias as it was opened (none when the connection name was
    // opened as the engine's own alias) and the password given at the login, kept in memory only
    // and wiped when the connection closes.
    std::unique_ptr<engine::Alias> m_openedAlias;
    QByteArray m_password;
    bool m_isDestroying = false;
};
