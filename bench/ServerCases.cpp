#include "Bench.h"

#ifdef KVBENCH_HAVE_SERVERS
#include "support/Servers.h"
#endif

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <functional>

namespace bench {

#ifdef KVBENCH_HAVE_SERVERS

ShellCommand serverShell(const QString &server, int port, const QString &sql)
{
    if (server == QStringLiteral("PostgreSQL"))
        return {QStringLiteral("psql"),
                {QStringLiteral("-X"), QStringLiteral("-At"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                 QStringLiteral("-p"), QString::number(port), QStringLiteral("-U"), QStringLiteral("root"),
                 QStringLiteral("-d"), QStringLiteral("kvelorna"), QStringLiteral("-c"), sql},
                "PGPASSWORD"};
    return {QStringLiteral("mariadb"),
            {QStringLiteral("--no-defaults"), QStringLiteral("--quick"), QStringLiteral("--batch"),
             QStringLiteral("--skip-column-names"), QStringLiteral("--protocol=TCP"),
             QStringLiteral("--host=127.0.0.1"), QStringLiteral("--port=%1").arg(port), QStringLiteral("--user=root"),
             QStringLiteral("--database=kvelorna"), QStringLiteral("--execute=") + sql},
            "MYSQL_PWD"};
}

namespace {

void prepareShell(QProcess &shell, const ShellCommand &command)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(command.passwordVariable), testPassword());
    shell.setProcessEnvironment(environment);
}

}  // namespace

Figures timeShell(const ShellCommand &command)
{
    QProcess shell;
    prepareShell(shell, command);
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 start = monotonicNs();
    shell.start(command.program, command.arguments);
    if (!shell.waitForStarted() || !shell.waitForFinished(60 * 60 * 1000) || shell.exitCode() != 0)
        return {{}, QStringLiteral("%1 failed").arg(command.program)};
    return {{{QStringLiteral("ms"), double(monotonicNs() - start) / 1e6}}, {}};
}

bool runShell(const ShellCommand &command, QString *output)
{
    QProcess shell;
    prepareShell(shell, command);
    shell.start(command.program, command.arguments);
    const bool isDone = shell.waitForStarted() && shell.waitForFinished(60 * 1000);
    const bool isOk = isDone && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
    if (output)
        *output = QString::fromUtf8(isOk ? shell.readAllStandardOutput() : shell.readAllStandardError()).trimmed();
    return isOk;
}

namespace {

constexpr char statement[] = "SELECT * FROM t";

// The same eight columns as the SQLite tables, about 100 bytes of values a row, made by the
// server itself so that loading a million rows takes seconds. A million rows a statement: each
// of the fixture's statements has to end within its time limit.
constexpr qint64 rowsPerStatement = 1000000;

template <typename Server>
bool fillTable(const Server &server, const QString &create, const QString &insert, const QString &after, qint64 rows,
               QString *error)
{
    if (!server.exec(create, error))
        return false;
    for (qint64 first = 1; first <= rows; first += rowsPerStatement) {
        if (!server.exec(insert.arg(first).arg(std::min(rows, first + rowsPerStatement - 1)), error))
            return false;
    }
    return after.isEmpty() || server.exec(after, error);
}

bool fillPostgres(const PostgresServer &server, const QString &table, qint64 rows, QString *error)
{
    return fillTable(
        server,
        QStringLiteral("DROP TABLE IF EXISTS %1;"
                       "CREATE TABLE %1(id integer PRIMARY KEY, name text, city text, email text, qty integer,"
                       " code integer, price double precision, day text);"
                       "ALTER TABLE %1 OWNER TO root;")
            .arg(table),
        QStringLiteral(
            "INSERT INTO %1 SELECT i, substr(md5(i::text), 1, 15 + i % 11), substr(md5((i + 7)::text), 1, 15 + i % 9),"
            " substr(md5((i + 13)::text), 1, 16 + i % 10), i * 7 % 100000, 100000 + i * 13 % 900000,"
            " (i::bigint * 7919 % 9999999) / 100.0, (date '1990-01-01' + i % 12000)::text"
            " FROM generate_series(%2, %3) AS i;")
            .arg(table, QStringLiteral("%1"), QStringLiteral("%2")),
        // Every row frozen and its hint bits set, so that no read of the table writes; the
        // table's statistics taken; autovacuum has nothing left to do on a table that is only read.
        QStringLiteral("VACUUM (FREEZE, ANALYZE) %1; ALTER TABLE %1 SET (autovacuum_enabled = off);").arg(table), rows,
        error);
}

// Polls a query of the server until its one value is "0", at most a minute; false when it never was.
template <typename Server> bool waitForZero(const Server &server, const QString &query)
{
    const QDeadlineTimer deadline(60 * 1000);
    QString output;
    while (server.exec(query, &output) && output.trimmed() != QStringLiteral("0")) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(200);
    }
    return true;
}

// After the fills, the server is left as one that has run a while would be: the pages the fills
// and the vacuum dirtied written out by a checkpoint, no autovacuum worker at work. Otherwise the
// figures taken first pay for what the 10M fill left behind, and those taken later do not.
void settlePostgres(const PostgresServer &server)
{
    QString error;
    if (!server.exec(QStringLiteral("CHECKPOINT;"), &error))
        progress(QStringLiteral("PostgreSQL: the checkpoint failed: ") + error);
    if (!waitForZero(server, QStringLiteral("SELECT count(*) FROM pg_stat_activity "
                                            "WHERE backend_type = 'autovacuum worker'")))
        progress(QStringLiteral("PostgreSQL: autovacuum still works after a minute"));
}

bool fillMariaDb(const MariaDbServer &server, const QString &table, qint64 rows, QString *error)
{
    return fillTable(
        server,
        QStringLiteral("DROP TABLE IF EXISTS kvelorna.%1;"
                       "CREATE TABLE kvelorna.%1(id integer PRIMARY KEY, name text, city text, email text, qty integer,"
                       " code integer, price double, day text);")
            .arg(table),
        QStringLiteral(
            "INSERT INTO kvelorna.%1 SELECT seq, substr(md5(seq), 1, 15 + seq % 11), substr(md5(seq + 7), 1, 15 + seq "
            "% 9),"
            " substr(md5(seq + 13), 1, 16 + seq % 10), seq * 7 % 100000, 100000 + seq * 13 % 900000,"
            " (seq * 7919 % 9999999) / 100.0, date_format(date_add('1990-01-01', INTERVAL seq % 12000 DAY), '%Y-%m-%d')"
            " FROM seq_%2_to_%3;")
            .arg(table, QStringLiteral("%1"), QStringLiteral("%2")),
        QStringLiteral("ANALYZE TABLE kvelorna.%1;").arg(table), rows, error);
}

// The MariaDB side of the same: InnoDB's purge of the fills' undo done and its dirty pages
// written, before anything is measured.
void settleMariaDb(const MariaDbServer &server)
{
    QString error;
    if (!server.exec(QStringLiteral("SET GLOBAL innodb_max_dirty_pages_pct = 0;"), &error))
        progress(QStringLiteral("MariaDB: the pages could not be flushed: ") + error);
    if (!waitForZero(server, QStringLiteral("SELECT count FROM information_schema.INNODB_METRICS "
                                            "WHERE name = 'trx_rseg_history_len'"))
        || !waitForZero(server, QStringLiteral("SELECT variable_value FROM information_schema.GLOBAL_STATUS "
                                               "WHERE variable_name = 'INNODB_BUFFER_POOL_PAGES_DIRTY'")))
        progress(QStringLiteral("MariaDB: still purging or flushing after a minute"));
}

// The tables of the reading figures: t of 1M rows (made for the first rows already), t10m.
const QString largeTable = QStringLiteral("t10m");
constexpr qint64 largeRows = 10000000;

Runner psqlRead(int port, const QString &table)
{
    return [port, table] {
        return timeShell(serverShell(QStringLiteral("PostgreSQL"), port, QStringLiteral("SELECT * FROM ") + table));
    };
}

Runner mariaDbRead(int port, const QString &table)
{
    return [port, table] {
        return timeShell(serverShell(QStringLiteral("MariaDB"), port, QStringLiteral("SELECT * FROM ") + table));
    };
}

// The small SELECT of the reconnect: one batch, read to its end with the first rows.
constexpr char smallStatement[] = "SELECT * FROM t WHERE id <= 100";

// The file belongs to dir and disappears with it, so dir has to outlive the child processes that
// are given this path.
QString writeAliases(const QTemporaryDir &dir, const QString &section)
{
    const QString path = dir.filePath(QStringLiteral("aliases.ini"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(section.toUtf8());
    return path;
}

// Our side and Qt's over one filled server, both over TCP to 127.0.0.1 as the alias says.
void measure(ServerFigures &figures, const ServerRuns &runs, int port, const QString &aliasSection,
             const QJsonObject &qtConnection, const std::function<Runner(const QString &table)> &shellRead,
             const QString &shellName)
{
    QTemporaryDir dir;
    const QJsonObject ours{{QStringLiteral("aliasFile"), writeAliases(dir, aliasSection)},
                           {QStringLiteral("alias"), QStringLiteral("SERVER")},
                           {QStringLiteral("statement"), QString::fromLatin1(statement)},
                           {QStringLiteral("login"), true}};
    QJsonObject qt = qtConnection;
    qt.insert(QStringLiteral("statement"), QString::fromLatin1(statement));
    qt.insert(QStringLiteral("withPassword"), true);
    qt.insert(QStringLiteral("user"), QStringLiteral("root"));
    qt.insert(QStringLiteral("database"), QStringLiteral("kvelorna"));
    const QList<Figures> first =
        medianOfTurns(QStringLiteral("%1 1M first rows, ours and Qt").arg(figures.server), runs.quickRuns,
                      {childRun(QStringLiteral("ours-first"), ours), childRun(QStringLiteral("qt-first"), qt)});
    figures.ours = first[0];
    figures.qt = first[1];

    // The lost connection and the next command, beside the shell connecting for the same SELECT.
    QJsonObject reconnect = ours;
    reconnect.insert(QStringLiteral("statement"), QString::fromLatin1(smallStatement));
    reconnect.insert(QStringLiteral("server"), figures.server);
    reconnect.insert(QStringLiteral("port"), port);
    const ShellCommand shellConnect = serverShell(figures.server, port, QString::fromLatin1(smallStatement));
    const QList<Figures> again = medianOfTurns(
        QStringLiteral("%1 reconnect after a lost connection, ours and %2")
            .arg(figures.server, figures.shellConnectName),
        runs.quickRuns,
        {childRun(QStringLiteral("ours-reconnect"), reconnect), [shellConnect] { return timeShell(shellConnect); }});
    figures.reconnect = again[0];
    figures.shellConnect = again[1];

    QList<ReadingSize> sizes{{QStringLiteral("1M"), ours, shellRead(QStringLiteral("t")), runs.runs}};
    if (runs.withLarge) {
        QJsonObject large = ours;
        large.insert(QStringLiteral("statement"), QStringLiteral("SELECT * FROM ") + largeTable);
        sizes << ReadingSize{QStringLiteral("10M"), large, shellRead(largeTable), runs.runsLarge};
    }
    figures.reading = measureReading(figures.server, shellName, sizes, runs.runs);
}

}  // namespace

QList<ServerFigures> measureServers(const ServerRuns &runs)
{
    QList<ServerFigures> all;
    {
        ServerFigures figures;
        figures.server = QStringLiteral("PostgreSQL");
        figures.qtDriver = QStringLiteral("QPSQL");
        figures.shellConnectName = QStringLiteral("psql -At -c");
        PostgresServer server;
        QString error;
        progress(QStringLiteral("starting PostgreSQL"));
        if (!server.start(&error)) {
            figures.error = QStringLiteral("the server did not start: ") + error;
        } else if (progress(QStringLiteral("filling PostgreSQL")),
                   !fillPostgres(server, QStringLiteral("t"), 1000000, &error)
                       || (runs.withLarge && !fillPostgres(server, largeTable, largeRows, &error))) {
            figures.error = QStringLiteral("the table could not be made: ") + error;
        } else {
            settlePostgres(server);
            const int port = server.port();
            if (!runs.roundTripsOnly)
                measure(
                    figures, runs, port, server.aliasSection(QStringLiteral("SERVER")),
                    {{QStringLiteral("driver"), QStringLiteral("QPSQL")},
                     {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                     {QStringLiteral("port"), port}},
                    [port](const QString &table) { return psqlRead(port, table); }, QStringLiteral("psql -At"));
            figures.roundTrips = measureRoundTrips(figures.server, port, runs.quickRuns);
        }
        all << figures;
    }
    {
        ServerFigures figures;
        figures.server = QStringLiteral("MariaDB");
        figures.qtDriver = QStringLiteral("QMYSQL");
        figures.shellConnectName = QStringLiteral("mariadb -e");
        MariaDbServer server;
        QString error;
        progress(QStringLiteral("starting MariaDB"));
        if (!server.start(&error)) {
            figures.error = QStringLiteral("the server did not start: ") + error;
        } else if (progress(QStringLiteral("filling MariaDB")),
                   !fillMariaDb(server, QStringLiteral("t"), 1000000, &error)
                       || (runs.withLarge && !fillMariaDb(server, largeTable, largeRows, &error))) {
            figures.error = QStringLiteral("the table could not be made: ") + error;
        } else {
            settleMariaDb(server);
            const int port = server.port();
            if (!runs.roundTripsOnly)
                measure(
                    figures, runs, port, server.aliasSection(QStringLiteral("SERVER")),
                    {{QStringLiteral("driver"), QStringLiteral("QMYSQL")},
                     {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                     {QStringLiteral("port"), port}},
                    [port](const QString &table) { return mariaDbRead(port, table); },
                    QStringLiteral("mariadb --quick"));
            figures.roundTrips = measureRoundTrips(figures.server, port, runs.quickRuns);
        }
        all << figures;
    }
    return all;
}

#else

QList<ServerFigures> measureServers(const ServerRuns &)
{
    return {{QStringLiteral("PostgreSQL"),
             QStringLiteral("QPSQL"),
             QStringLiteral("built without the test servers"),
             {},
             {}},
            {QStringLiteral("MariaDB"),
             QStringLiteral("QMYSQL"),
             QStringLiteral("built without the test servers"),
             {},
             {}}};
}

#endif

}  // namespace bench
