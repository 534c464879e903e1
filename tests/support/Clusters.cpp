#include "Clusters.h"

#include "ServerProcess.h"
#include "Servers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <array>

namespace {

using namespace serverprocess;

// Only ends a start that hangs (a node, a state transfer): a busy machine may take minutes.
constexpr int startTimeoutMs = 180000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// PostgreSQL: both servers keep their sockets in the one temporary directory; the replication
// connection of the standby comes over it, as the superuser, without a password.

struct PostgresReplicaPair::Private
{
    QString binDir;
    QString root;
    int primaryPort = 0;
    int standbyPort = 0;
    // Set from the result of startServer and cleared by stopServer; they let stop() skip a server
    // that did not start and startPrimary() return at once when the primary is up.
    bool isPrimaryRunning = false;
    bool isStandbyRunning = false;
    Watchdog watchdog;

    QString tool(const char *name) const { return binDir + QLatin1Char('/') + QLatin1String(name); }
    QString dataDir(bool primary) const
    {
        return root + (primary ? QStringLiteral("/primary") : QStringLiteral("/standby"));
    }
    QString logPath(bool primary) const { return dataDir(primary) + QStringLiteral(".log"); }

    // Server programs run as the OS user postgres because PostgreSQL refuses to run as root.
    RunResult postgres(const char *toolName, const QStringList &arguments, const QByteArray &input = {}) const
    {
        return runAs("postgres", tool(toolName), arguments, input, startTimeoutMs);
    }

    bool startServer(bool primary, QString *error)
    {
        RunResult started;
        for (int attempt = 0; attempt < 3 && !started.ok; ++attempt) {
            int &port = primary ? primaryPort : standbyPort;
            if (port == 0 || attempt > 0)
                port = freePort();
            const QString options = QStringLiteral("-k %1 -p %2 -c listen_addresses=127.0.0.1 -c fsync=off "
                                                   "-c synchronous_commit=off -c full_page_writes=off")
                                        .arg(root)
                                        .arg(port);
            started =
                postgres("pg_ctl", {QStringLiteral("-D"), dataDir(primary), QStringLiteral("-l"), logPath(primary),
                                    QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"),
                                    QStringLiteral("-o"), options, QStringLiteral("start")});
            if (!started.ok && !readLog(logPath(primary)).contains(QLatin1String("could not bind")))
                break;
        }
        if (!started.ok)
            *error = QStringLiteral("PostgreSQL %1 did not start:\n%2\nserver log:\n%3")
                         .arg(primary ? QStringLiteral("primary") : QStringLiteral("standby"), started.report(),
                              readLog(logPath(primary)));
        (primary ? isPrimaryRunning : isStandbyRunning) = started.ok;
        return started.ok;
    }

    // The immediate mode ends the server without a shutdown checkpoint, so the next start goes
    // through crash recovery. A server that is not marked as running is left alone, which makes
    // repeated calls harmless.
    void stopServer(bool primary)
    {
        bool &running = primary ? isPrimaryRunning : isStandbyRunning;
        if (!running)
            return;
        postgres("pg_ctl", {QStringLiteral("-D"), dataDir(primary), QStringLiteral("-m"), QStringLiteral("immediate"),
                            QStringLiteral("-w"), QStringLiteral("stop")});
        running = false;
    }

    bool exec(bool primary, const QString &sql, QString *output) const
    {
        const RunResult result = postgres(
            "psql",
            {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"),
             QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), root, QStringLiteral("-p"),
             QString::number(primary ? primaryPort : standbyPort), QStringLiteral("-U"), QStringLiteral("postgres"),
             QStringLiteral("-d"), QStringLiteral("kvelorna"), QStringLiteral("-f"), QStringLiteral("-")},
            sql.toUtf8());
        if (output)
            *output = result.ok ? result.output : result.report();
        return result.ok;
    }
};

PostgresReplicaPair::PostgresReplicaPair() : d(std::make_unique<Private>()) {}

PostgresReplicaPair::~PostgresReplicaPair()
{
    stop();
}

bool PostgresReplicaPair::start(QString *error)
{
    d->binDir = postgresBinDir();
    d->root = makeServerDirectory("kvelorna-pgpair", "postgres");
    if (d->binDir.isEmpty() || d->root.isEmpty()) {
        *error = QStringLiteral("PostgreSQL server programs or a directory under /tmp are missing");
        return false;
    }
    d->watchdog.arm(QStringLiteral("for d in primary standby; do %1 %2 -D %3/$d -m immediate -w stop; done; rm -rf %3")
                        .arg(isRoot() ? QStringLiteral("runuser -u postgres --") : QString(),
                             shellQuoted(d->tool("pg_ctl")), shellQuoted(d->root)));
    const RunResult init =
        d->postgres("initdb", {QStringLiteral("-D"), d->dataDir(true), QStringLiteral("-U"), QStringLiteral("postgres"),
                               QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-E"),
                               QStringLiteral("UTF8"), QStringLiteral("--locale=C.UTF-8"), QStringLiteral("--no-sync"),
                               QStringLiteral("--no-instructions")});
    if (!init.ok) {
        *error = QStringLiteral("initdb failed:\n") + init.report();
        return false;
    }
    QFile hba(d->dataDir(true) + QStringLiteral("/pg_hba.conf"));
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || hba.write("local all postgres trust\n"
                     "local replication postgres trust\n"
                     "local all all scram-sha-256\n"
                     "host all all 127.0.0.1/32 scram-sha-256\n")
               < 0) {
        *error = QStringLiteral("cannot write pg_hba.conf");
        return false;
    }
    hba.close();
    if (!d->startServer(true, error))
        return false;
    QString output;
    if (!d->postgres("psql",
                     {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                      QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), d->root, QStringLiteral("-p"),
                      QString::number(d->primaryPort), QStringLiteral("-U"), QStringLiteral("postgres"),
                      QStringLiteral("-d"), QStringLiteral("postgres"), QStringLiteral("-f"), QStringLiteral("-")},
                     QStringLiteral("CREATE ROLE root LOGIN PASSWORD %1;\nCREATE DATABASE kvelorna OWNER root;\n")
                         .arg(sqlLiteral(testPassword()))
                         .toUtf8())
             .ok) {
        *error = QStringLiteral("PostgreSQL set-up failed");
        return false;
    }
    // The standby: a copy of the primary that streams from it (-R writes its connection).
    const RunResult backup = d->postgres(
        "pg_basebackup", {QStringLiteral("-h"), d->root, QStringLiteral("-p"), QString::number(d->primaryPort),
                          QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-D"), d->dataDir(false),
                          QStringLiteral("-R"), QStringLiteral("-X"), QStringLiteral("stream"), QStringLiteral("-c"),
                          QStringLiteral("fast"), QStringLiteral("--no-sync")});
    if (!backup.ok) {
        *error = QStringLiteral("pg_basebackup failed:\n") + backup.report();
        return false;
    }
    return d->startServer(false, error) && waitForStandby(error);
}

// Can be called again, or after a start() that failed half-way: stopped servers are skipped and an
// empty root is not removed.
void PostgresReplicaPair::stop()
{
    d->watchdog.disarm();
    d->stopServer(false);
    d->stopServer(true);
    // The check is essential: QDir takes an empty path as the current directory, which would then
    // be deleted.
    if (!d->root.isEmpty()) {
        QDir(d->root).removeRecursively();
        d->root.clear();
    }
}

int PostgresReplicaPair::primaryPort() const
{
    return d->primaryPort;
}

int PostgresReplicaPair::standbyPort() const
{
    return d->standbyPort;
}

// The data directory and the port stay, so startPrimary() can bring the same server back.
void PostgresReplicaPair::stopPrimary()
{
    d->stopServer(true);
}

// Returns true without touching *error when the primary is already marked as running.
bool PostgresReplicaPair::startPrimary(QString *error)
{
    return d->isPrimaryRunning || d->startServer(true, error);
}

bool PostgresReplicaPair::execPrimary(const QString &sql, QString *output) const
{
    return d->exec(true, sql, output);
}

bool PostgresReplicaPair::execStandby(const QString &sql, QString *output) const
{
    return d->exec(false, sql, output);
}

bool PostgresReplicaPair::waitForStandby(QString *error) const
{
    QString written;
    if (!d->exec(true, QStringLiteral("SELECT pg_current_wal_lsn()"), &written)) {
        *error = QStringLiteral("no WAL position on the primary: ") + written;
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    QString replayed;
    while (timer.elapsed() < startTimeoutMs) {
        if (d->exec(false, QStringLiteral("SELECT pg_last_wal_replay_lsn() >= '%1'").arg(written.trimmed()), &replayed)
            && replayed.trimmed() == QLatin1String("t"))
            return true;
        QThread::msleep(20);
    }
    *error =
        QStringLiteral("the standby did not catch up: %1\nstandby log:\n%2").arg(replayed, readLog(d->logPath(false)));
    return false;
}

// ---------------------------------------------------------------------------------------------
// Galera: three mariadbd processes as our children, each with its own client, group, IST and
// state-transfer ports.

struct GaleraCluster::Private
{
    // The paths derive from dir, and start() fills in dir and the four ports for every node before
    // the first one is launched.
    struct Node
    {
        QString dir;
        int port = 0;
        int groupPort = 0;
        int istPort = 0;
        int sstPort = 0;
        std::unique_ptr<QProcess> process;
        QString socket() const { return dir + QStringLiteral("/mariadb.sock"); }
        QString pidPath() const { return dir + QStringLiteral("/mariadbd.pid"); }
        QString logPath() const { return dir + QStringLiteral("/server.log"); }
    };
    QString root;
    std::array<Node, nodeCount> nodes;
    // Tells exec() whether it can select the database kvelorna. It stays false during the set-up
    // script that creates it, as the client would fail to connect to an unknown database.
    bool hasDatabase = false;
    Watchdog watchdog;

    RunResult client(int node, const QStringList &arguments, const QByteArray &input = {}, int timeoutMs = 20000) const
    {
        return runAs(nullptr, QStringLiteral("mariadb"),
                     QStringList{QStringLiteral("--no-defaults"),
                                 QStringLiteral("--socket=") + nodes[size_t(node)].socket(),
                                 QStringLiteral("--user=") + osUserName(), QStringLiteral("--batch"),
                                 QStringLiteral("--skip-column-names"),
                                 // not the environment's: an empty one makes "????" of Cyrillic
                                 QStringLiteral("--default-character-set=utf8mb4")}
                         + arguments,
                     input, timeoutMs);
    }

    QString clusterAddress() const
    {
        QStringList members;
        for (const Node &node : nodes)
            members << QStringLiteral("127.0.0.1:%1").arg(node.groupPort);
        return QStringLiteral("gcomm://") + members.join(u',');
    }

    bool startNode(int index, QString *error)
    {
        Node &node = nodes[size_t(index)];
        QStringList arguments{
            QStringLiteral("--no-defaults"),
            QStringLiteral("--datadir=") + node.dir + QStringLiteral("/data"),
            QStringLiteral("--tmpdir=") + node.dir + QStringLiteral("/tmp"),
            QStringLiteral("--socket=") + node.socket(),
            QStringLiteral("--port=%1").arg(node.port),
            QStringLiteral("--bind-address=127.0.0.1"),
            QStringLiteral("--pid-file=") + node.pidPath(),
            QStringLiteral("--log-error=") + node.logPath(),
            QStringLiteral("--skip-name-resolve"),
            QStringLiteral("--performance-schema=OFF"),
            QStringLiteral("--innodb-buffer-pool-size=32M"),
            QStringLiteral("--innodb-flush-log-at-trx-commit=0"),
            QStringLiteral("--binlog-format=ROW"),
            QStringLiteral("--default-storage-engine=InnoDB"),
            QStringLiteral("--innodb-autoinc-lock-mode=2"),
            QStringLiteral("--wsrep-on=ON"),
            QStringLiteral("--wsrep-provider=/usr/lib/galera/libgalera_smm.so"),
            QStringLiteral("--wsrep-node-name=node%1").arg(index + 1),
            QStringLiteral("--wsrep-node-address=127.0.0.1:%1").arg(node.groupPort),
            QStringLiteral("--wsrep-node-incoming-address=127.0.0.1:%1").arg(node.port),
            QStringLiteral("--wsrep-provider-options=gmcast.listen_addr=tcp://127.0.0.1:%1;ist.recv_addr=127.0.0.1:%2;"
                           "gcache.size=16M")
                .arg(node.groupPort)
                .arg(node.istPort),
            QStringLiteral("--wsrep-sst-method=rsync"),
            QStringLiteral("--wsrep-sst-receive-address=127.0.0.1:%1").arg(node.sstPort),
            index == 0 ? QStringLiteral("--wsrep-cluster-address=gcomm://")
                       : QStringLiteral("--wsrep-cluster-address=") + clusterAddress()};
        if (index == 0)
            arguments << QStringLiteral("--wsrep-new-cluster");
        if (isRoot())
            arguments << QStringLiteral("--user=mysql");
        node.process = std::make_unique<QProcess>();
        node.process->setProcessChannelMode(QProcess::MergedChannels);
        node.process->setWorkingDirectory(QStringLiteral("/"));  // the user mysql may not enter ours
        node.process->setStandardOutputFile(node.dir + QStringLiteral("/mariadbd.out"));
        node.process->start(mariaDbServerProgram(), arguments);
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < startTimeoutMs) {
            if (node.process->state() == QProcess::NotRunning)
                break;
            const RunResult ready =
                client(index, {QStringLiteral("-e"), QStringLiteral("SHOW STATUS LIKE 'wsrep_ready'")}, {}, 5000);
            if (ready.ok && ready.output.contains(QLatin1String("ON")))
                return true;
            QThread::msleep(50);
        }
        *error = QStringLiteral("Galera node %1 did not become ready\nserver log:\n%2")
                     .arg(index + 1)
                     .arg(readLog(node.logPath()));
        return false;
    }
};

GaleraCluster::GaleraCluster() : d(std::make_unique<Private>()) {}

GaleraCluster::~GaleraCluster()
{
    stop();
}

bool GaleraCluster::start(QString *error)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/lib/galera/libgalera_smm.so"))) {
        *error = QStringLiteral("the Galera provider (package galera-4) is not installed");
        return false;
    }
    d->root = makeServerDirectory("kvelorna-galera", "mysql");
    if (d->root.isEmpty()) {
        *error = QStringLiteral("cannot create a directory under /tmp");
        return false;
    }
    QStringList pidFiles;
    for (int index = 0; index < nodeCount; ++index) {
        Private::Node &node = d->nodes[size_t(index)];
        node.dir = d->root + QStringLiteral("/node%1").arg(index + 1);
        node.port = freePort();
        node.groupPort = freePort();
        node.istPort = freePort();
        node.sstPort = freePort();
        if (!makeOwnedDirectory(node.dir, "mysql") || !makeOwnedDirectory(node.dir + QStringLiteral("/tmp"), "mysql")
            || (index > 0 && !makeOwnedDirectory(node.dir + QStringLiteral("/data"), "mysql"))) {
            *error = QStringLiteral("cannot create the directories of a Galera node");
            return false;
        }
        pidFiles << shellQuoted(node.pidPath());
    }
    d->watchdog.arm(QStringLiteral("for p in %1; do [ -e $p ] && kill -9 $(cat $p); done; sleep 1; rm -rf %2")
                        .arg(pidFiles.join(u' '), shellQuoted(d->root)));
    QStringList install{QStringLiteral("--no-defaults"),
                        QStringLiteral("--auth-root-authentication-method=socket"),
                        QStringLiteral("--datadir=") + d->nodes[0].dir + QStringLiteral("/data"),
                        QStringLiteral("--tmpdir=") + d->nodes[0].dir + QStringLiteral("/tmp"),
                        QStringLiteral("--skip-test-db"),
                        QStringLiteral("--skip-name-resolve")};
    if (isRoot()) {
        install << QStringLiteral("--user=mysql");
    } else {
        // An administrator named as the OS user, who logs in over the socket as that user.
        install << QStringLiteral("--auth-root-socket-user=") + osUserName();
    }
    const RunResult installed = runAs(nullptr, QStringLiteral("mariadb-install-db"), install, {}, startTimeoutMs);
    if (!installed.ok) {
        *error = QStringLiteral("mariadb-install-db failed:\n") + installed.report();
        return false;
    }
    if (!d->startNode(0, error))
        return false;
    // Set up before the others join: the state transfer brings it to them.
    QString output;
    if (!exec(0,
              QStringLiteral("CREATE DATABASE kvelorna CHARACTER SET utf8mb4;\n"
                             "CREATE USER root@'127.0.0.1' IDENTIFIED BY %1;\n"
                             "GRANT ALL PRIVILEGES ON *.* TO root@'127.0.0.1' WITH GRANT OPTION;\n")
                  .arg(sqlLiteral(testPassword())),
              &output)) {
        *error = QStringLiteral("Galera set-up failed:\n") + output;
        return false;
    }
    d->hasDatabase = true;
    for (int index = 1; index < nodeCount; ++index) {
        if (!d->startNode(index, error))
            return false;
    }
    return true;
}

// Asks each node to end with SIGTERM and falls back to SIGKILL when it has not ended within the
// start limit. Calling it again, or after a partial start, does nothing for nodes without a
// process.
void GaleraCluster::stop()
{
    d->watchdog.disarm();
    for (auto &node : d->nodes) {
        if (node.process && node.process->state() != QProcess::NotRunning) {
            node.process->terminate();
            if (!node.process->waitForFinished(startTimeoutMs)) {
                node.process->kill();
                node.process->waitForFinished(5000);
            }
        }
        // Reset after the process has ended: destroying a QProcess that still runs kills it.
        node.process.reset();
    }
    if (!d->root.isEmpty()) {
        QDir(d->root).removeRecursively();
        d->root.clear();
    }
    d->hasDatabase = false;
}

int GaleraCluster::port(int node) const
{
    return d->nodes[size_t(node)].port;
}

// Waiting matters as much as the signal: it reaps the child and brings the QProcess state up to
// date, which isRunning() reads. The node keeps its port and directory, so a test can still try to
// connect to it.
void GaleraCluster::kill(int node)
{
    auto &process = d->nodes[size_t(node)].process;
    if (!process)
        return;
    process->kill();
    process->waitForFinished(10000);
}

bool GaleraCluster::isRunning(int node) const
{
    const auto &process = d->nodes[size_t(node)].process;
    return process && process->state() != QProcess::NotRunning;
}

bool GaleraCluster::exec(int node, const QString &sql, QString *output) const
{
    const RunResult result = d->client(
        node, d->hasDatabase ? QStringList{QStringLiteral("--database=kvelorna")} : QStringList{}, sql.toUtf8());
    if (output)
        *output = result.ok ? result.output : result.report();
    return result.ok;
}
