#include "platform/Database.h"

#include "platform/DatabaseLink.h"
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

}  // namespace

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
    if (m_link)
        return;
    m_isLoading = false;
    engine::Session &engine = Session().engineSession();

    QString password;
    QByteArray passwordBytes;
    std::unique_ptr<engine::Connection> connection;
    try {
        const std::optional<engine::Alias> alias = engine.findAlias(m_aliasName);
        if (!alias) {
            // No such alias: the connection name is tried as an alias of the engine's own.
            connection = engine.openByName(m_databaseName, passwordBytes);
        } else {
            const std::optional<QString> aliasUserName = engine::findParam(alias->params, userNameParam);
            if (aliasUserName && m_isLoginPrompt) {
                login(*aliasUserName, password);
            } else if (!m_isLoginPrompt) {
                const qsizetype line = findParamLine(m_params, passwordParam);
                if (line >= 0)
                    password = paramLineValue(m_params, line);
            }
            passwordBytes = password.toUtf8();
            wipe(password);
            connection = engine.open(*alias, effectiveParams(alias->params, m_params), passwordBytes);
            m_openedAlias = std::make_unique<engine::Alias>(*alias);
        }
    } catch (const engine::EngineError &failure) {
        wipe(password);
        wipe(passwordBytes);
        throw engineFailure(failure);
    } catch (...) {
        wipe(password);
        wipe(passwordBytes);
        throw;
    }
    // Kept for a reconnect after a lost link, in memory only.
    m_password = std::move(passwordBytes);
    m_link = std::make_unique<DatabaseLink>(std::move(connection));
}

engine::Connection *TDatabase::connection() const
{
    return m_link ? &m_link->connection() : nullptr;
}

std::unique_ptr<engine::Connection> TDatabase::openAgain() const
{
    engine::Session &engine = Session().engineSession();
    if (!m_openedAlias)
        return engine.openByName(m_databaseName, m_password);
    return engine.open(*m_openedAlias, effectiveParams(m_openedAlias->params, m_params), m_password);
}

namespace {

// Whether the server refused the login itself (not a server out of reach).
bool isLoginRefused(const engine::EngineError &failure)
{
    static const char *const refusals[] = {"password authentication failed", "Access denied for user",
                                           "authentication failed"};
    for (const QString &message : failure.messages()) {
        for (const char *refusal : refusals) {
            if (message.contains(QLatin1String(refusal), Qt::CaseInsensitive))
                return true;
        }
    }
    return false;
}

}  // namespace

void TDatabase::reconnectIfLost()
{
    if (!m_link || !m_link->isLost())
        return;
    if (!m_link->isLossReported()) {
        // Closing the last result met the loss, which nobody has been told of yet.
        m_link->noteLossReported();
        throw running::lossFoundIdle(*m_link);
    }
    RunOptions options;
    options.owner = qobject_cast<QWidget *>(parent());
    options.isConnecting = true;
    for (;;) {
        std::unique_ptr<engine::Connection> fresh;
        std::exception_ptr failure;
        bool isCancelled = false;
        isCancelled = running::run(
            *m_link,
            [&] {
                try {
                    fresh = openAgain();
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            options);
        if (fresh) {
            m_link->replace(std::move(fresh));
            if (isCancelled)
                throw ECancelled();
            return;
        }
        if (isCancelled)
            throw ECancelled();
        try {
            std::rethrow_exception(failure);
        } catch (const engine::EngineError &refusal) {
            const bool asksLogin =
                m_openedAlias && m_isLoginPrompt && engine::findParam(m_openedAlias->params, userNameParam).has_value();
            if (!asksLogin || !isLoginRefused(refusal))
                throw;
        }
        // The server no longer takes the credentials of this run's login: the login again.
        QString password;
        try {
            login(engine::findParam(m_openedAlias->params, userNameParam).value_or(QString()), password);
        } catch (...) {
            wipe(password);
            throw;
        }
        wipe(m_password);
        m_password = password.toUtf8();
        wipe(password);
    }
}

void TDatabase::forgetCredentials()
{
    wipe(m_password);
    m_openedAlias.reset();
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
    if (!m_link)
        return;
    Q_EMIT closing();
    m_link.reset();  // the queries are closed: nothing runs on it any more
    forgetCredentials();
}

engine::ParamList TDatabase::effectiveParams(const engine::ParamList &aliasParams, const QStringList &params)
{
    engine::ParamList effective = aliasParams;
    for (engine::Param &param : effective) {
        if (param.name.compare(passwordParam, Qt::CaseInsensitive) == 0)
            continue;
        const qsizetype line = findParamLine(params, param.name);
        if (line >= 0)
            param.value = paramLineValue(params, line);
    }
    return effective;
}
