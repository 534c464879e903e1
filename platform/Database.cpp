/*
 * Manages the program's one database session and the connections opened through it. The session
 * starts the engine when a connection first needs it and lists the TDatabase objects without
 * owning them; each one registers when built and leaves the list when destroyed. Open looks up the
 * alias, gets the user name and password, merges the parameters and asks the engine for a
 * connection. Close announces itself first, then ends the connection's thread and gives the
 * connection up. Engine failures met while starting or opening reach callers as EDBEngineError.
 */
#include "platform/Database.h"

#include "platform/Running.h"

#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "engine/Session.h"
#include "platform/Exceptions.h"
#include "platform/LoginDialog.h"

#include <QCursor>
#include <QGuiApplication>

namespace {

const QString userNameParam = QStringLiteral("USER NAME");
const QString passwordParam = QStringLiteral("PASSWORD");

// Made by the first call of Session(), deleted and set back to null by FreeSession().
TSession *defaultSession = nullptr;

// The hourglass while the engine starts, only over the normal pointer: a pointer that some
// other work has already changed is left as it is.
class HourglassWhileStarting
{
public:
    HourglassWhileStarting()
    {
        if (qGuiApp && QGuiApplication::overrideCursor() == nullptr) {
            QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
            m_isShown = true;
        }
    }
    ~HourglassWhileStarting()
    {
        // Override cursors form a stack, so only a cursor pushed by this object may be popped.
        if (m_isShown)
            QGuiApplication::restoreOverrideCursor();
    }
    Q_DISABLE_COPY_MOVE(HourglassWhileStarting)

private:
    bool m_isShown = false;
};

// The engine's code is narrowed to 16 bits; the text is passed on as it is.
EDBEngineError engineFailure(const engine::EngineError &failure)
{
    return EDBEngineError(static_cast<quint16>(failure.code()), failure.text());
}

// A parameter line is "NAME=value"; the name is everything before the first equals sign.
qsizetype findParamLine(const QStringList &params, const QString &name)
{
    // The first match wins, letter case is ignored and lines without an equals sign are skipped.
    // Spaces count: "USER NAME =ann" doesn't match "USER NAME".
    for (qsizetype i = 0; i < params.size(); ++i) {
        const qsizetype equals = params[i].indexOf(QLatin1Char('='));
        if (equals >= 0 && QStringView(params[i]).left(equals).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// The line must be an index that findParamLine found, not -1. Later equals signs belong to the
// value: "A=b=c" gives "b=c".
QString paramLineValue(const QStringList &params, qsizetype line)
{
    return params[line].mid(params[line].indexOf(QLatin1Char('=')) + 1);
}

// An existing line keeps its name as written: setting USER NAME to bob turns "User Name=ann" into
// "User Name=bob".
void setParamValue(QStringList &params, const QString &name, const QString &value)
{
    const qsizetype line = findParamLine(params, name);
    if (line < 0)
        params.append(name + QLatin1Char('=') + value);
    else
        params[line] = params[line].left(params[line].indexOf(QLatin1Char('=')) + 1) + value;
}

// The password lives in these buffers only as long as the open request needs it.
void wipe(QString &text)
{
    // The fill comes first because clear alone would let the buffer go with the text still in it.
    text.fill(QChar(0));
    text.clear();
}

void wipe(QByteArray &bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

} // namespace

TSession::TSession(QString name) : m_name(std::move(name)) {}

TSession::~TSession() = default;

// m_engine is set only when the start succeeds, so after a failure the next call tries again.
engine::Session &TSession::engineSession()
{
    if (!m_engine) {
        HourglassWhileStarting hourglass;
        try {
            m_engine = engine::Session::start();
        } catch (const engine::EngineError &failure) {
            throw engineFailure(failure);
        }
    }
    return *m_engine;
}

// Names are compared at the time of the call, so a database renamed after registering is found
// under its new name.
TDatabase *TSession::FindDatabase(const QString &databaseName) const
{
    for (TDatabase *database : m_databases) {
        if (database->DatabaseName().compare(databaseName, Qt::CaseInsensitive) == 0)
            return database;
    }
    return nullptr;
}

void TSession::registerDatabase(TDatabase *database)
{
    if (!m_databases.contains(database))
        m_databases.append(database);
}

void TSession::unregisterDatabase(TDatabase *database)
{
    m_databases.removeAll(database);
}

void TSession::closeDatabases()
{
    // Closing a connection may make a query forget it; work on a copy of the list.
    const QList<TDatabase *> databases = m_databases;
    for (TDatabase *database : databases)
        database->Close();
    // Only the connections are closed; the database objects live on with their owners.
    m_databases.clear();
}

TSession &Session()
{
    if (!defaultSession)
        defaultSession = new TSession(QStringLiteral("Default"));
    return *defaultSession;
}

// For code that must not bring a session into being, such as a database's destructor.
TSession *sessionIfStarted() noexcept
{
    return defaultSession;
}

void FreeSession()
{
    if (!defaultSession)
        return;
    // Connections that outlive the session are closed before the engine goes.
    defaultSession->closeDatabases();
    delete defaultSession;
    // A database destroyed later finds null here and skips unregistering; a later call of
    // Session() makes a new session.
    defaultSession = nullptr;
}

// This may create the session object, but the engine doesn't start until Open.
TDatabase::TDatabase(QWidget *parent) : TComponent(parent)
{
    Session().registerDatabase(this);
}

TDatabase::~TDatabase()
{
    m_isDestroying = true;
    // Closing here, before the members go, lets the closing signal out while the object is still
    // whole.
    Close();
    if (TSession *session = sessionIfStarted())
        session->unregisterDatabase(this);
}

void TDatabase::setDatabaseName(const QString &name)
{
    m_databaseName = name;
}

void TDatabase::setConnected(bool isOn)
{
    // During loading the other properties may not be set yet, so the wish is only noted and Loaded
    // acts on it. The last value set wins.
    if (m_isLoading) {
        m_isConnectedAtLoad = isOn;
        return;
    }
    if (isOn)
        Open();
    else
        Close();
}

void TDatabase::Loaded()
{
    m_isLoading = false;
    if (m_isConnectedAtLoad) {
        // Cleared before Open, so a failed opening isn't tried again by another call of Loaded.
        m_isConnectedAtLoad = false;
        Open();
    }
}

void TDatabase::Open()
{
    if (m_connection)
        return;
    // An explicit Open ends the loading state: from here on setConnected acts at once.
    m_isLoading = false;
    engine::Session &engine = Session().engineSession();

    QString password;
    QByteArray passwordBytes;
    try {
        const std::optional<engine::Alias> alias = engine.findAlias(m_aliasName);
        // This way in shows no login dialog and passes neither m_params nor a password, since
        // passwordBytes is still empty.
        if (!alias) {
            // No such alias: the connection name is tried as an alias of the engine's own.
            m_connection = engine.openByName(m_databaseName, passwordBytes);
            return;
        }
        const std::optional<QString> aliasUserName = engine::findParam(alias->params, userNameParam);
        // The dialog appears only if the alias has a USER NAME parameter. With the prompt on but
        // no such parameter the password stays empty; with the prompt off it comes from the
        // PASSWORD line of m_params, if there is one.
        if (aliasUserName && m_isLoginPrompt) {
            login(*aliasUserName, password);
        } else if (!m_isLoginPrompt) {
            const qsizetype line = findParamLine(m_params, passwordParam);
            if (line >= 0)
                password = paramLineValue(m_params, line);
        }
        passwordBytes = password.toUtf8();
        wipe(password);
        // The parameters are merged after login because login writes the chosen user name into
        // m_params.
        m_connection = engine.open(*alias, effectiveParams(alias->params, m_params), passwordBytes);
        wipe(passwordBytes);
    } catch (const engine::EngineError &failure) {
        wipe(password);
        wipe(passwordBytes);
        throw engineFailure(failure);
    } catch (...) {
        // Covers failures that aren't the engine's, such as the one login throws when the dialog
        // is cancelled; they pass on unchanged.
        wipe(password);
        wipe(passwordBytes);
        throw;
    }
}

// A user name already in m_params goes before the alias's, which only fills a missing or empty
// one. The chosen name stays in m_params, so the next Open offers it again; the password is handed
// back through the reference and not stored there.
void TDatabase::login(const QString &aliasUserName, QString &password)
{
    qsizetype line = findParamLine(m_params, userNameParam);
    if (line < 0 || paramLineValue(m_params, line).isEmpty()) {
        setParamValue(m_params, userNameParam, aliasUserName);
        // Searched again because a missing line has just been appended and the old index was -1.
        line = findParamLine(m_params, userNameParam);
    }
    QString userName = paramLineValue(m_params, line);
    if (!LoginDialog(m_databaseName, userName, password))
        throw EDatabaseError(QStringLiteral("Cannot connect to database '%1'").arg(m_databaseName));
    setParamValue(m_params, userNameParam, userName);
}

void TDatabase::Close()
{
    if (!m_connection)
        return;
    // Sent while the connection and its thread still exist, so that listeners can finish with
    // both.
    Q_EMIT closing();
    m_thread.reset();  // the queries are closed: nothing runs on it any more
    running::releaseConnection(std::move(m_connection));
}

// The thread is made on first use and ends in Close, so the reference must not be kept beyond
// that.
TConnectionThread &TDatabase::connectionThread()
{
    if (!m_thread)
        m_thread = std::make_unique<TConnectionThread>();
    return *m_thread;
}

// Only parameters the alias already has can be overridden. With alias values A=1 and B=2, the
// lines "b=3" and "C=4" give A=1 and B=3, and C is dropped. An empty value counts as an override.
engine::ParamList TDatabase::effectiveParams(const engine::ParamList &aliasParams,
                                             const QStringList &params)
{
    engine::ParamList effective = aliasParams;
    for (engine::Param &param : effective) {
        // A PASSWORD line in params isn't copied into the list; Open hands the password to the
        // engine separately.
        if (param.name.compare(passwordParam, Qt::CaseInsensitive) == 0)
            continue;
        const qsizetype line = findParamLine(params, param.name);
        if (line >= 0)
            param.value = paramLineValue(params, line);
    }
    return effective;
}
