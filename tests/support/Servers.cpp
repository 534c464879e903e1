#include "Servers.h"

#include "ServerProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using namespace serverprocess;

// Only ends a start that hangs: a busy machine or the sanitizers may take far longer than the
// second or two an idle one does.
constexpr int startTimeoutMs = 120000;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString aliasLines(const QString &aliasName, const char *driver, int port, bool withUserName)
{
    QString section = QStringLiteral("[%1]\nDRIVER=%2\nSERVER NAME=127.0.0.1\nPORT=%3\n"
                                     "DATABASE NAME=kvelorna\n")
                          .arg(aliasName, QLatin1String(driver))
                          .arg(port);
    if (withUserName)
        section += QStringLiteral("USER NAME=root\n");
    return section;
}

}  // namespace

QString testPassword()
{
    return QStringLiteral("Kv-test-9tq");
}

QString mariaDbServerProgram()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("mariadbd"));
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(QStringLiteral("mariadbd"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

QString writeAliasFile(const QTemporaryDir &dir, const QString &contents)
{
    const QString path = dir.filePath(QStringLiteral("aliases.ini"));
    QFile file(path);
    const QByteArray bytes = contents.toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

bool useAlias(const QTemporaryDir &dir, const QString &contents)
{
    const QString path = writeAliasFile(dir, contents);
    qputenv("DBENGINE_CONFIG", path.toUtf8());
    return !path.isEmpty();
}

QString sqliteAliasSection(const QString &aliasName, const QString &databasePath)
{
    return QStringLiteral("[%1]\nDRIVER=SQLITE\nDATABASE NAME=%2\n").arg(aliasName, databasePath);
}

QString threeDatabaseAliases(const PostgresServer &postgres, const MariaDbServer &mariaDb, const QString &sqliteName,
                             const QString &sqlitePath)
{
    return postgres.aliasSection(QStringLiteral("PostgreSQL")) + mariaDb.aliasSection(QStringLiteral("MariaDB"))
           + sqliteAliasSection(sqliteName, sqlitePath);
}

bool makeEmptyDatabase(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

QString sqliteShell(const QString &databasePath, const QString &sql)
{
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), databasePath});
    shell.write(sql.toUtf8());
    shell.closeWriteChannel();
    if (!shell.waitForFinished(20000) || shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0)
        return QStringLiteral("FAILED: ") + QString::fromUtf8(shell.readAllStandardError());
    return QString::fromUtf8(shell.readAllStandardOutput()).trimmed();
}

// ---------------------------------------------------------------------------------------------
// PostgreSQL: initdb and pg_ctl as the OS user postgres when the tests run as root, else as the
// tests' own user. The superuser postgres logs in without a password over the socket only (the
// fixture's own exec()); every other user, root included, proves a scram-sha-256 password over
// the socket, and logs in over 127.0.0.1 by the method set (scram-sha-256 unless told).

struct PostgresServer::Private
{
    QString binDir;
    QString root;  // the temporary directory; also the socket directory
    QString dataDir;
    QString logPath;
    // The database exec() connects to. It has to be one that initdb creates until the set-up SQL
    // has made kvelorna; start() switches it as its last step and stop() switches it back for the
    // next start().
    QString database = QStringLiteral("postgres");
    QString tcpMethod = QStringLiteral("scram-sha-256");
    int port = 0;
    // Set once pg_ctl has reported a successful start. It makes a repeated start() return at once
    // and tells stop() whether there is a server to shut down or just a directory to remove.
    bool running = false;
    Watchdog watchdog;

    // The full path is used because the server programs may lie outside PATH.
    QString tool(const char *name) const { return binDir + QLatin1Char('/') + QLatin1String(name); }

    // Runs a server program as the server's OS user, in the server's own directory.
    RunResult asPostgres(const char *toolName, const QStringList &arguments, const QByteArray &input = {}) const
    {
        if (!isRoot())
            return run(tool(toolName), arguments, input, root);
        QStringList all{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), tool(toolName)};
        all += arguments;
        return run(QStringLiteral("runuser"), all, input, root);
    }

    // The same as a line of shell, for the watchdog.
    QString asPostgresShell(const char *toolName, const QString &arguments) const
    {
        return (isRoot() ? QStringLiteral("runuser -u postgres -- ") : QString()) + shellQuoted(tool(toolName))
               + QLatin1Char(' ') + arguments;
    }
};

PostgresServer::PostgresServer() : d(std::make_unique<Private>()) {}

PostgresServer::~PostgresServer()
{
    stop();
}

bool PostgresServer::start(QString *error)
{
    if (d->running)
        return true;
    d->binDir = postgresBinDir();
    if (d->binDir.isEmpty()) {
        setError(error, QStringLiteral("PostgreSQL server programs (initdb) not found"));
        return false;
    }
    d->root = makeServerDirectory("kvelorna-pg", "postgres");
    if (d->root.isEmpty()) {
        setError(error, QStringLiteral("cannot create a directory for PostgreSQL under /tmp"));
        return false;
    }
    d->dataDir = d->root + QStringLiteral("/data");
    d->logPath = d->root + QStringLiteral("/server.log");

    const RunResult init =
        d->asPostgres("initdb", {QStringLiteral("-D"), d->dataDir, QStringLiteral("-U"), QStringLiteral("postgres"),
                                 QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"),
                                 QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8"),
                                 QStringLiteral("--no-sync"), QStringLiteral("--no-instructions")});
    if (!init.ok) {
        setError(error, QStringLiteral("initdb failed:\n") + init.report());
        stop();
        return false;
    }

    const QString hbaPath = d->dataDir + QStringLiteral("/pg_hba.conf");
    QFile hba(hbaPath);
    const QByteArray hbaLines = "local all postgres trust\n"
                                "local all all scram-sha-256\n"
                                "host all all 127.0.0.1/32 "
                                + d->tcpMethod.toUtf8() + '\n';
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate) || hba.write(hbaLines) < 0) {
        setError(error, QStringLiteral("cannot write pg_hba.conf"));
        stop();
        return false;
    }
    hba.close();
    if (!giveTo(hbaPath, "postgres")) {
        setError(error, QStringLiteral("cannot give pg_hba.conf to the user postgres"));
        stop();
        return false;
    }

    // The free port may be taken by a server of a parallel test before ours binds it: retry.
    RunResult started;
    for (int attempt = 0; attempt < 3 && !started.ok; ++attempt) {
        d->port = freePort();
        const QString options = QStringLiteral("-k %1 -p %2 -c listen_addresses=127.0.0.1 -c fsync=off "
                                               "-c synchronous_commit=off -c full_page_writes=off")
                                    .arg(d->root)
                                    .arg(d->port);
        started =
            d->asPostgres("pg_ctl", {QStringLiteral("-D"), d->dataDir, QStringLiteral("-l"), d->logPath,
                                     QStringLiteral("-w"), QStringLiteral("-t"), QString::number(startTimeoutMs / 1000),
                                     QStringLiteral("-o"), options, QStringLiteral("start")});
        if (!started.ok && !readLog(d->logPath).contains(QLatin1String("could not bind")))
            break;
    }
    if (!started.ok) {
        setError(error, QStringLiteral("PostgreSQL did not start:\n%1\nserver log:\n%2")
                            .arg(started.report(), readLog(d->logPath)));
        stop();
        return false;
    }
    d->running = true;
    d->watchdog.arm(d->asPostgresShell(
        "pg_ctl",
        QStringLiteral("-D %1 -m immediate -w stop; rm -rf %2").arg(shellQuoted(d->dataDir), shellQuoted(d->root))));

    QString output;
    if (!exec(QStringLiteral("CREATE ROLE root LOGIN PASSWORD %1;\n"
                             "CREATE DATABASE kvelorna OWNER root;\n")
                  .arg(sqlLiteral(testPassword())),
              &output)) {
        setError(error, QStringLiteral("PostgreSQL set-up failed:\n") + output);
        stop();
        return false;
    }
    d->database = QStringLiteral("kvelorna");
    return true;
}

void PostgresServer::stop()
{
    d->watchdog.disarm();
    if (d->running) {
        d->asPostgres("pg_ctl", {QStringLiteral("-D"), d->dataDir, QStringLiteral("-m"), QStringLiteral("immediate"),
                                 QStringLiteral("-w"), QStringLiteral("stop")});
        d->running = false;
    }
    if (!d->root.isEmpty()) {
        QDir(d->root).removeRecursively();
        d->root.clear();
    }
    d->database = QStringLiteral("postgres");
}

bool PostgresServer::restart(QString *error)
{
    if (!d->running)
        return start(error);
    // pg_ctl restarts with the options the server was started with (postmaster.opts): the same
    // port and socket directory.
    const RunResult restarted = d->asPostgres(
        "pg_ctl", {QStringLiteral("-D"), d->dataDir, QStringLiteral("-l"), d->logPath, QStringLiteral("-m"),
                   QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("-t"),
                   QString::number(startTimeoutMs / 1000), QStringLiteral("restart")});
    if (!restarted.ok) {
        setError(error, QStringLiteral("PostgreSQL did not restart:\n%1\nserver log:\n%2")
                            .arg(restarted.report(), readLog(d->logPath)));
        return false;
    }
    return true;
}

// Empty before the first start() and after stop(), unlike dataDirectory(), logPath() and port(),
// which keep the values of the last run.
QString PostgresServer::socketDirectory() const
{
    return d->root;
}

void PostgresServer::setTcpMethod(const QString &method)
{
    d->tcpMethod = method;
}

QString PostgresServer::dataDirectory() const
{
    return d->dataDir;
}

QString PostgresServer::logPath() const
{
    return d->logPath;
}

QString PostgresServer::binDirectory() const
{
    return d->binDir;
}

int PostgresServer::port() const
{
    return d->port;
}

bool PostgresServer::exec(const QString &sql, QString *output) const
{
    const RunResult result =
        d->asPostgres("psql",
                      {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"),
                       QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), d->root,
                       QStringLiteral("-p"), QString::number(d->port), QStringLiteral("-U"), QStringLiteral("postgres"),
                       QStringLiteral("-d"), d->database, QStringLiteral("-f"), QStringLiteral("-")},
                      sql.toUtf8());
    if (output)
        *output = result.ok ? result.output : result.report();
    return result.ok;
}

// Call it after start(): the port is chosen there and may change with each attempt.
QString PostgresServer::aliasSection(const QString &aliasName, bool withUserName) const
{
    return aliasLines(aliasName, "POSTGRESQL", d->port, withUserName);
}

// ---------------------------------------------------------------------------------------------
// MariaDB: mariadbd runs as our child process; started by root, it drops to the OS user mysql,
// else it runs as the tests' own user. The fixture logs in over the socket by unix_socket
// authentication as the account named for its OS user: root@localhost for root, which also takes
// the password, or the account mariadb-install-db makes for the user it runs as.
// root@127.0.0.1, which the alias uses, logs in by password only, so a wrong password fails.

struct MariaDbServer::Private
{
    QString root;
    QString dataDir;
    QString socketPath;
    QString pidPath;
    QString logPath;
    QString database;  // empty until the set-up has created kvelorna
    int port = 0;
    QString serverProgram;
    QString tmpDir;
    // Kept across stop(), so each later start() uses them again until they are replaced.
    QStringList serverArguments;
    // Null while no server is up; start() takes a non-null pointer to mean that there is nothing
    // to do.
    std::unique_ptr<QProcess> server;
    Watchdog watchdog;

    // The text goes both ways as UTF-8, whatever the locale of the test's user says.
    QStringList login() const
    {
        return {QStringLiteral("--no-defaults"), QStringLiteral("--socket=") + socketPath,
                QStringLiteral("--user=") + osUserName(), QStringLiteral("--default-character-set=utf8mb4")};
    }

    RunResult client(const char *program, const QStringList &arguments, const QByteArray &input = {}) const
    {
        QStringList all = login();
        all += arguments;
        return run(QLatin1String(program), all, input, root);
    }

    // Started by root, the server's programs change to the OS user mysql.
    static QStringList serverUser()
    {
        if (isRoot())
            return {QStringLiteral("--user=mysql")};
        return {};
    }

    // Polls about every 50 ms until the server answers or the start time-out has passed, and puts
    // the reason for a failure into why, which must not be null.
    bool waitUntilReady(QString *why)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < startTimeoutMs) {
            if (server->state() == QProcess::NotRunning) {
                *why = QStringLiteral("mariadbd exited");
                return false;
            }
            // The two cheap file checks come first, so no client process is launched before the
            // server has created its pid file and socket. Files alone are not enough: only an
            // answered ping shows that it takes connections.
            if (QFileInfo::exists(pidPath) && QFileInfo::exists(socketPath)
                && client("mariadb-admin", {QStringLiteral("ping")}).ok)
                return true;
            QThread::msleep(50);
        }
        *why = QStringLiteral("mariadbd did not answer within %1 s").arg(startTimeoutMs / 1000);
        return false;
    }

    // Starts mariadbd on the port chosen, over the data directory made, and waits until it answers.
    bool launch(QString *why)
    {
        QFile::remove(logPath);
        server = std::make_unique<QProcess>();
        server->setProcessChannelMode(QProcess::MergedChannels);
        server->setStandardOutputFile(root + QStringLiteral("/mariadbd.out"));
        server->setWorkingDirectory(root);
        QStringList arguments{QStringLiteral("--no-defaults")};
        arguments += serverUser();
        arguments << QStringLiteral("--datadir=") + dataDir << QStringLiteral("--tmpdir=") + tmpDir
                  << QStringLiteral("--socket=") + socketPath << QStringLiteral("--port=%1").arg(port)
                  << QStringLiteral("--bind-address=127.0.0.1") << QStringLiteral("--pid-file=") + pidPath
                  << QStringLiteral("--log-error=") + logPath << QStringLiteral("--skip-name-resolve")
                  << QStringLiteral("--skip-log-bin") << QStringLiteral("--innodb-flush-log-at-trx-commit=0")
                  << QStringLiteral("--innodb-buffer-pool-size=32M") << QStringLiteral("--performance-schema=OFF");
        arguments += serverArguments;
        server->start(serverProgram, arguments);
        if (!server->waitForStarted(startTimeoutMs)) {
            *why = QStringLiteral("%1 did not start: %2").arg(serverProgram, server->errorString());
            return false;
        }
        return waitUntilReady(why);
    }

    // Ends the server process but leaves its directory, because start() also calls this between
    // attempts and then launches a new server on the same data. Does nothing when there is no
    // server.
    void stopServer()
    {
        if (!server)
            return;
        if (server->state() != QProcess::NotRunning) {
            // SIGTERM asks mariadbd for an orderly shutdown; SIGKILL follows only if that takes
            // longer than 30 seconds.
            server->terminate();
            if (!server->waitForFinished(startTimeoutMs)) {
                server->kill();
                server->waitForFinished(5000);
            }
        }
        // The pid file goes last, when the server has closed its tables.
        QElapsedTimer timer;
        timer.start();
        // The wait is bounded because a killed server leaves its pid file behind, and this loop
        // would then never end.
        while (QFileInfo::exists(pidPath) && timer.elapsed() < 5000)
            QThread::msleep(20);
        server.reset();
    }
};

MariaDbServer::MariaDbServer() : d(std::make_unique<Private>()) {}

MariaDbServer::~MariaDbServer()
{
    stop();
}

bool MariaDbServer::start(QString *error)
{
    if (d->server)
        return true;
    d->root = makeServerDirectory("kvelorna-maria", "mysql");
    if (d->root.isEmpty()) {
        setError(error, QStringLiteral("cannot create a directory for MariaDB under /tmp"));
        return false;
    }
    d->dataDir = d->root + QStringLiteral("/data");
    d->socketPath = d->root + QStringLiteral("/mariadb.sock");
    d->pidPath = d->root + QStringLiteral("/mariadbd.pid");
    d->logPath = d->root + QStringLiteral("/server.log");
    // The server's temporary tables go to a directory of its own: in the shared /tmp, a parallel
    // test's clean-up could take one away while mariadb-install-db still needs it.
    const QString tmpDir = d->root + QStringLiteral("/tmp");
    if (!QDir().mkpath(tmpDir) || !giveTo(tmpDir, "mysql")) {
        setError(error, QStringLiteral("cannot create a temporary directory for MariaDB"));
        stop();
        return false;
    }

    // Besides root@localhost, mariadb-install-db makes an all-privileges account for the OS user
    // it names: mysql for root, else the tests' own user, whom the fixture logs in as.
    QStringList installArguments{QStringLiteral("--no-defaults"),
                                 QStringLiteral("--auth-root-authentication-method=socket")};
    installArguments += Private::serverUser();
    if (!isRoot())
        installArguments << QStringLiteral("--auth-root-socket-user=") + osUserName();
    installArguments << QStringLiteral("--datadir=") + d->dataDir << QStringLiteral("--tmpdir=") + tmpDir
                     << QStringLiteral("--skip-test-db") << QStringLiteral("--skip-name-resolve");
    const RunResult install = run(QStringLiteral("mariadb-install-db"), installArguments, {}, d->root);
    if (!install.ok) {
        setError(error, QStringLiteral("mariadb-install-db failed:\n") + install.report());
        stop();
        return false;
    }

    const QString server = mariaDbServerProgram();
    if (server.isEmpty()) {
        setError(error, QStringLiteral("mariadbd not found (in PATH, /usr/sbin or /sbin)"));
        stop();
        return false;
    }

    d->serverProgram = server;
    d->tmpDir = tmpDir;
    QString why;
    bool ready = false;
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
        d->port = freePort();
        ready = d->launch(&why);
        if (!ready) {
            const bool portTaken = readLog(d->logPath).contains(QLatin1String("Address already in use"));
            d->stopServer();
            if (!portTaken)
                break;
        }
    }
    if (!ready) {
        setError(error, QStringLiteral("MariaDB did not start: %1\nserver log:\n%2").arg(why, readLog(d->logPath)));
        stop();
        return false;
    }

    d->watchdog.arm(
        QStringLiteral("kill $(cat %1); for i in $(seq 300); do [ -e %1 ] || break; sleep 0.1; done; rm -rf %2")
            .arg(shellQuoted(d->pidPath), shellQuoted(d->root)));

    const QString password = sqlLiteral(testPassword());
    QString output;
    if (!exec(QStringLiteral("CREATE DATABASE kvelorna CHARACTER SET utf8mb4;\n"
                             "ALTER USER root@localhost IDENTIFIED VIA unix_socket "
                             "OR mysql_native_password USING PASSWORD(%1);\n"
                             "CREATE USER root@'127.0.0.1' IDENTIFIED BY %1;\n"
                             "GRANT ALL PRIVILEGES ON *.* TO root@'127.0.0.1' WITH GRANT OPTION;\n")
                  .arg(password),
              &output)) {
        setError(error, QStringLiteral("MariaDB set-up failed:\n") + output);
        stop();
        return false;
    }
    d->database = QStringLiteral("kvelorna");
    return true;
}

// Can be called at any stage and repeatedly. The server is stopped before its directory is
// removed, and the database name is cleared because the next start() begins with a data directory
// that lacks kvelorna.
void MariaDbServer::stop()
{
    d->watchdog.disarm();
    d->stopServer();
    if (!d->root.isEmpty()) {
        QDir(d->root).removeRecursively();
        d->root.clear();
    }
    d->database.clear();
}

bool MariaDbServer::restart(QString *error)
{
    if (!d->server)
        return start(error);
    d->stopServer();
    QString why;
    if (!d->launch(&why)) {
        setError(error, QStringLiteral("MariaDB did not restart: %1\nserver log:\n%2").arg(why, readLog(d->logPath)));
        d->stopServer();
        return false;
    }
    return true;
}

QString MariaDbServer::socketPath() const
{
    return d->socketPath;
}

int MariaDbServer::port() const
{
    return d->port;
}

// Sends the SQL on stdin. In batch mode the client stops at the first failing statement with a
// non-zero exit code, which becomes false here. Columns are separated by tabs and no header is
// printed, so SELECT 1, 2 yields "1", a tab, "2" and a line break.
bool MariaDbServer::exec(const QString &sql, QString *output) const
{
    QStringList arguments{QStringLiteral("--batch"), QStringLiteral("--skip-column-names")};
    if (!d->database.isEmpty())
        arguments << QStringLiteral("--database=") + d->database;
    const RunResult result = d->client("mariadb", arguments, sql.toUtf8());
    if (output)
        *output = result.ok ? result.output : result.report();
    return result.ok;
}

QStringList MariaDbServer::clientLogin() const
{
    return d->login();
}

QString MariaDbServer::aliasSection(const QString &aliasName, bool withUserName) const
{
    return aliasLines(aliasName, "MYSQL", d->port, withUserName);
}

// Replaces the whole earlier list instead of adding to it; an empty list returns to the built-in
// options.
void MariaDbServer::setServerArguments(const QStringList &arguments)
{
    d->serverArguments = arguments;
}
