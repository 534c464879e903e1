#include "Pgbouncer.h"

#include "ServerProcess.h"
#include "Servers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace serverprocess;

constexpr int startTimeoutMs = 20000;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// Whether something accepts connections on the port of 127.0.0.1.
bool isListening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool writeOwnedFile(const QString &path, const QByteArray &contents, QFileDevice::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size())
        return false;
    file.close();
    return file.setPermissions(permissions) && giveTo(path, "postgres");
}

}  // namespace

struct Pgbouncer::Private
{
    const PostgresServer &server;
    QString mode = QStringLiteral("transaction");
    int poolSize = 5;
    int queryWaitTimeout = 0;
    QString root;
    QString configPath;
    QString logPath;
    QString pidPath;
    int port = 0;
    std::unique_ptr<QProcess> process;
    Watchdog watchdog;

    explicit Private(const PostgresServer &server) : server(server) {}

    QByteArray config() const
    {
        return QStringLiteral("[databases]\n"
                              "kvelorna = host=127.0.0.1 port=%1 dbname=kvelorna\n"
                              "[pgbouncer]\n"
                              "listen_addr = 127.0.0.1\n"
                              "listen_port = %2\n"
                              "unix_socket_dir =\n"
                              "auth_type = scram-sha-256\n"
                              "auth_file = %3/userlist.txt\n"
                              "admin_users = root\n"
                              "pool_mode = %4\n"
                              "default_pool_size = %5\n"
                              "min_pool_size = 0\n"
                              "reserve_pool_size = 0\n"
                              "max_client_conn = 100\n"
                              "query_wait_timeout = %6\n"
                              // A server that went away is tried again within a second, not
                              // after the default quarter of a minute.
                              "server_login_retry = 1\n"
                              "ignore_startup_parameters = extra_float_digits\n"
                              "logfile = %7\n"
                              "pidfile = %8\n")
            .arg(server.port())
            .arg(port)
            .arg(root, mode)
            .arg(poolSize)
            .arg(queryWaitTimeout)
            .arg(logPath, pidPath)
            .toUtf8();
    }

    qint64 pid() const
    {
        QFile file(pidPath);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return file.readAll().trimmed().toLongLong();
    }

    bool launch(QString *why)
    {
        if (!writeOwnedFile(configPath, config(), QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            *why = QStringLiteral("cannot write pgbouncer.ini");
            return false;
        }
        QString program = QStandardPaths::findExecutable(QStringLiteral("pgbouncer"));
        if (program.isEmpty())
            program = QStandardPaths::findExecutable(QStringLiteral("pgbouncer"), {QStringLiteral("/usr/sbin")});
        if (program.isEmpty()) {
            *why = QStringLiteral("pgbouncer not found (in PATH or /usr/sbin)");
            return false;
        }
        QFile::remove(pidPath);
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setStandardOutputFile(root + QStringLiteral("/pgbouncer.out"), QIODevice::Append);
        process->setWorkingDirectory(root);
        if (isRoot())
            process->start(QStringLiteral("runuser"), {QStringLiteral("-u"), QStringLiteral("postgres"),
                                                       QStringLiteral("--"), program, configPath});
        else
            process->start(program, {configPath});
        if (!process->waitForStarted(startTimeoutMs)) {
            *why = QStringLiteral("pgbouncer did not start: ") + process->errorString();
            return false;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < startTimeoutMs) {
            if (process->state() == QProcess::NotRunning) {
                *why = QStringLiteral("pgbouncer exited");
                return false;
            }
            if (pid() > 0 && isListening(port))
                return true;
            QThread::msleep(20);
        }
        *why = QStringLiteral("pgbouncer did not listen within %1 s").arg(startTimeoutMs / 1000);
        return false;
    }

    void end()
    {
        if (!process)
            return;
        if (process->state() != QProcess::NotRunning) {
            if (const qint64 id = pid(); id > 0)
                ::kill(pid_t(id), SIGTERM);
            else
                process->terminate();
            if (!process->waitForFinished(10000)) {
                if (const qint64 id = pid(); id > 0)
                    ::kill(pid_t(id), SIGKILL);
                process->kill();
                process->waitForFinished(5000);
            }
        }
        process.reset();
        QFile::remove(pidPath);
    }
};

Pgbouncer::Pgbouncer(const PostgresServer &server) : d(std::make_unique<Private>(server)) {}

Pgbouncer::~Pgbouncer()
{
    stop();
    if (!d->root.isEmpty())
        QDir(d->root).removeRecursively();
}

void Pgbouncer::setPoolMode(const QString &mode)
{
    d->mode = mode;
}

void Pgbouncer::setPoolSize(int size)
{
    d->poolSize = size;
}

void Pgbouncer::setQueryWaitTimeout(int seconds)
{
    d->queryWaitTimeout = seconds;
}

bool Pgbouncer::start(QString *error)
{
    if (d->process)
        return true;
    if (d->root.isEmpty()) {
        d->root = makeServerDirectory("kvelorna-pgbouncer", "postgres");
        if (d->root.isEmpty()) {
            setError(error, QStringLiteral("cannot create a directory for pgbouncer under /tmp"));
            return false;
        }
        d->configPath = d->root + QStringLiteral("/pgbouncer.ini");
        d->logPath = d->root + QStringLiteral("/pgbouncer.log");
        d->pidPath = d->root + QStringLiteral("/pgbouncer.pid");
    }

    // The server's own secret for root: pgbouncer checks the client's proof against it and logs
    // in to the server with the keys that proof gives.
    QString secret;
    if (!d->server.exec(QStringLiteral("SELECT rolpassword FROM pg_authid WHERE rolname = 'root';"), &secret)
        || !secret.trimmed().startsWith(QLatin1String("SCRAM-SHA-256$"))) {
        setError(error, QStringLiteral("no SCRAM secret of root on the server:\n") + secret);
        return false;
    }
    const QByteArray userList = "\"root\" \"" + secret.trimmed().toUtf8() + "\"\n";
    if (!writeOwnedFile(d->root + QStringLiteral("/userlist.txt"), userList,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        setError(error, QStringLiteral("cannot write pgbouncer's user list"));
        return false;
    }

    // The free port may be taken by another test's server before pgbouncer binds it: retry
    // with another. A restart keeps the port it has.
    QString why;
    const bool keepPort = d->port != 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!keepPort || attempt > 0)
            d->port = freePort();
        if (d->launch(&why)) {
            d->watchdog.arm(QStringLiteral("kill $(cat %1); sleep 1; rm -rf %2")
                                .arg(shellQuoted(d->pidPath), shellQuoted(d->root)));
            return true;
        }
        d->end();
        if (!readLog(d->logPath).contains(QLatin1String("Address already in use")))
            break;
    }
    setError(error, QStringLiteral("%1\npgbouncer log:\n%2\n%3")
                        .arg(why, readLog(d->logPath), readLog(d->root + QStringLiteral("/pgbouncer.out"))));
    return false;
}

void Pgbouncer::stop()
{
    d->watchdog.disarm();
    d->end();
}

bool Pgbouncer::restart(QString *error)
{
    stop();
    return start(error);
}

int Pgbouncer::port() const
{
    return d->port;
}

QString Pgbouncer::logPath() const
{
    return d->logPath;
}

QString Pgbouncer::aliasSection(const QString &aliasName) const
{
    return QStringLiteral("[%1]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nPORT=%2\nDATABASE NAME=kvelorna\n"
                          "USER NAME=root\n")
        .arg(aliasName)
        .arg(d->port);
}
