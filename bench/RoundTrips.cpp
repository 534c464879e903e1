#include "Bench.h"

#ifdef KVBENCH_HAVE_SERVERS
#include "support/DelayProxy.h"
#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <atomic>

#include <cmath>
#include <thread>
#endif

namespace bench {

#ifdef KVBENCH_HAVE_SERVERS
namespace {

// The link the figures are for: 25 ms each way, a round trip of 50 ms.
constexpr int delayEachWayMs = 25;
// There and back: 2.0 * 25 = 50 ms, the unit in which the ratios below are given.
constexpr double roundTripMs = 2.0 * delayEachWayMs;

// Callers pass the proxy's port, not the server's; with the server's own port the traffic would be
// neither delayed nor counted.
engine::ParamList serverParams(int port)
{
    return {{QStringLiteral("SERVER NAME"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("PORT"), QString::number(port)},
            {QStringLiteral("DATABASE NAME"), QStringLiteral("kvelorna")},
            {QStringLiteral("USER NAME"), QStringLiteral("root")}};
}

Figures failed(const QString &why)
{
    Figures figures;
    figures.error = why;
    return figures;
}

// Opens a connection through the proxy: the time and the client's bursts until it is open.
Figures timeConnect(const QString &driver, const DelayProxy &proxy)
{
    try {
        // The proxy's counter runs on across measurements, so only the difference belongs to this
        // one. Nothing else may use the proxy meanwhile.
        const int before = proxy.bursts();
        const qint64 start = monotonicNs();
        const std::unique_ptr<engine::Connection> connection =
            engine::openConnection(driver, serverParams(proxy.port()), testPassword().toUtf8());
        const qint64 end = monotonicNs();
        return {{{QStringLiteral("ms"), double(end - start) / 1e6},
                 {QStringLiteral("bursts"), double(proxy.bursts() - before)}},
                {}};
    } catch (const engine::EngineError &error) {
        return failed(error.text());
    }
}

// One statement to its first 100 rows, as the program's Execute (read-write) and Show all or
// Filter (read-only) run it; then the cursor goes while rows still stream (not timed: that is
// mostly reading what is already on the way).
Figures timeFirstRows(engine::Connection &connection, const DelayProxy &proxy, const QByteArray &statement,
                      bool readOnly, bool isToTheEnd)
{
    try {
        const int before = proxy.bursts();
        const qint64 start = monotonicNs();
        // The connection is already open, so its set-up is not in the figure. cursor lives until
        // the function returns, after the clock and the counter have been read, so what closing it
        // sends is not counted here.
        std::unique_ptr<engine::Cursor> cursor = connection.execute(statement, readOnly);
        engine::RowCache cache(int(cursor->columnNames().size()));
        cursor->fetch(cache, 100);
        // Goes on until a fetch brings no more rows, which adds whatever the server still has to
        // send or confirm at the end of the result. Without isToTheEnd the first fetch is all that
        // is timed.
        while (isToTheEnd && cursor->fetch(cache, 100) > 0) {
        }
        const qint64 first = monotonicNs();
        return {{{QStringLiteral("ms"), double(first - start) / 1e6},
                 {QStringLiteral("bursts"), double(proxy.bursts() - before)}},
                {}};
    } catch (const engine::EngineError &error) {
        return failed(error.text());
    }
}

// The server's own command-line client: connect, SELECT 1, quit, through the proxy. The time is
// the process's, start-up included.
Figures timeShell(const QString &program, const QStringList &arguments, const QString &passwordVariable,
                  const DelayProxy &proxy)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(passwordVariable, testPassword());
    process.setProcessEnvironment(environment);
    // Puts the client's error output into the same stream, so that the failure text below can
    // quote it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    const int before = proxy.bursts();
    const qint64 start = monotonicNs();
    process.start(program, arguments);
    // waitForFinished also returns false when the program could not be started, so a missing
    // client is reported here too, as is one that takes more than 30 seconds.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return failed(program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll()));
    const qint64 end = monotonicNs();
    return {{{QStringLiteral("ms"), double(end - start) / 1e6},
             {QStringLiteral("bursts"), double(proxy.bursts() - before)}},
            {}};
}

// Ours the same way: connect, SELECT 1, close.
Figures timeOursLikeShell(const QString &driver, const DelayProxy &proxy)
{
    try {
        const int before = proxy.bursts();
        // The inner block ends before the clock is read: cache, cursor and connection are
        // destroyed there in that order, so closing the connection is part of the time, as
        // quitting is for the shell.
        const qint64 start = monotonicNs();
        {
            const std::unique_ptr<engine::Connection> connection =
                engine::openConnection(driver, serverParams(proxy.port()), testPassword().toUtf8());
            const std::unique_ptr<engine::Cursor> cursor = connection->execute("SELECT 1", false);
            engine::RowCache cache(1);
            while (cursor->fetch(cache, 10) > 0) {
            }
        }
        const qint64 end = monotonicNs();
        return {{{QStringLiteral("ms"), double(end - start) / 1e6},
                 {QStringLiteral("bursts"), double(proxy.bursts() - before)}},
                {}};
    } catch (const engine::EngineError &error) {
        return failed(error.text());
    }
}

// A statement that would run for seconds, stopped by interrupt() from another thread 200 ms after
// it was sent: the time from the call until the statement has failed.
Figures timeInterrupt(engine::Connection &connection, const QByteArray &statement)
{
    // Written by the running thread and read after join. failure is a plain QString and relies on
    // that join: reading it earlier would be a data race.
    std::atomic<qint64> stopped{0};
    QString failure;
    std::thread running([&] {
        try {
            const std::unique_ptr<engine::Cursor> cursor = connection.execute(statement, false);
            engine::RowCache cache(1);
            while (cursor->fetch(cache, 10) > 0) {
            }
            // Reached only when the statement ran to its end without an error, so the interrupt
            // came too late or had no effect. That counts as a failure, as there is no stopping
            // time to give.
            failure = QStringLiteral("the statement was not stopped");
        } catch (const engine::EngineError &error) {
            // Interrupted is the expected outcome and leaves failure empty; other errors mean that
            // something else ended the statement.
            if (error.code() != engine::ErrorCode::Interrupted)
                failure = error.text();
        }
        // Taken in the thread itself, as soon as the statement has ended, so the time that join
        // takes to return is not included.
        stopped = monotonicNs();
    });
    // Gives the statement time to cross the link, 25 ms, and to start running. An interrupt sent
    // too early would find nothing to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const qint64 start = monotonicNs();
    // Called while the other thread is still inside execute or fetch on the same connection, which
    // is the case being measured.
    connection.interrupt();
    running.join();
    if (!failure.isEmpty())
        return failed(failure);
    return {{{QStringLiteral("ms"), double(stopped - start) / 1e6}}, {}};
}

// NaN stands for a figure that is not there and is shown as a dash, here and in millisecondsText.
QString roundTrips(double bursts)
{
    return std::isnan(bursts) ? QStringLiteral("—") : QString::number(bursts, 'f', 1);
}

QString millisecondsText(double ms)
{
    return std::isnan(ms) ? QStringLiteral("—") : QString::number(ms, 'f', 1) + QStringLiteral(" ms");
}

}  // namespace

QList<QStringList> measureRoundTrips(const QString &server, int serverPort, int runs)
{
    const bool isPostgres = server == QLatin1String("PostgreSQL");
    const QString driver = isPostgres ? QStringLiteral("POSTGRESQL") : QStringLiteral("MYSQL");
    QList<QStringList> rows;
    DelayProxy proxy(serverPort, std::chrono::milliseconds(delayEachWayMs));
    QString error;
    if (!proxy.start(&error))
        return {{QStringLiteral("(k) round trips, %1").arg(server), error, {}, {}, {}}};
    progress(QStringLiteral("%1 over a link of %2 ms each way").arg(server).arg(delayEachWayMs));

    const QString shell = isPostgres ? QStringLiteral("psql") : QStringLiteral("mariadb");
    const QStringList shellArguments =
        isPostgres ? QStringList{QStringLiteral("-X"),   QStringLiteral("-q"),          QStringLiteral("-A"),
                                 QStringLiteral("-t"),   QStringLiteral("-h"),          QStringLiteral("127.0.0.1"),
                                 QStringLiteral("-p"),   QString::number(proxy.port()), QStringLiteral("-U"),
                                 QStringLiteral("root"), QStringLiteral("-d"),          QStringLiteral("kvelorna"),
                                 QStringLiteral("-c"),   QStringLiteral("SELECT 1")}
                   : QStringList{QStringLiteral("--no-defaults"),
                                 QStringLiteral("--protocol=tcp"),
                                 QStringLiteral("-h"),
                                 QStringLiteral("127.0.0.1"),
                                 QStringLiteral("-P"),
                                 QString::number(proxy.port()),
                                 QStringLiteral("-u"),
                                 QStringLiteral("root"),
                                 QStringLiteral("kvelorna"),
                                 QStringLiteral("-e"),
                                 QStringLiteral("SELECT 1")};
    const QString passwordVariable = isPostgres ? QStringLiteral("PGPASSWORD") : QStringLiteral("MYSQL_PWD");

    const QList<Figures> connects =
        medianOfTurns(QStringLiteral("%1 connect, ours and %2").arg(server, shell), runs,
                      {[&] { return timeConnect(driver, proxy); }, [&] { return timeOursLikeShell(driver, proxy); },
                       [&] { return timeShell(shell, shellArguments, passwordVariable, proxy); }});
    rows << QStringList{QStringLiteral("(k) connect, %1").arg(server),
                        QStringLiteral("%1, %2 round trips")
                            .arg(millisecondsText(connects[0]["ms"]), roundTrips(connects[0]["bursts"])),
                        QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("(breakdown)")};
    rows << QStringList{QStringLiteral("(k) connect, SELECT 1, quit, %1").arg(server),
                        QStringLiteral("%1, %2 round trips")
                            .arg(millisecondsText(connects[1]["ms"]), roundTrips(connects[1]["bursts"])),
                        QStringLiteral("%1 %2, %3 round trips")
                            .arg(shell, millisecondsText(connects[2]["ms"]), roundTrips(connects[2]["bursts"])),
                        QString::number(connects[1]["bursts"] / connects[2]["bursts"], 'f', 2),
                        QStringLiteral("≤ 1.0")};
    for (const Figures &figures : connects) {
        if (!figures.isOk())
            rows << QStringList{QStringLiteral("(k)   failure, %1").arg(server), figures.error, {}, {}, {}};
    }

    std::unique_ptr<engine::Connection> connection;
    try {
        connection = engine::openConnection(driver, serverParams(proxy.port()), testPassword().toUtf8());
    } catch (const engine::EngineError &failure) {
        rows << QStringList{QStringLiteral("(k) round trips, %1").arg(server), failure.text(), {}, {}, {}};
        return rows;
    }
    const struct
    {
        const char *name;
        QByteArray statement;
        bool readOnly;
        bool isToTheEnd;
    } commands[] = {{"Execute → first rows", "SELECT * FROM t", false, false},
                    {"Show all → first rows", "SELECT * FROM t\r\n\r\n\r\n", true, false},
                    {"Filter → first rows", "SELECT * FROM t\r\n\r\nWHERE name LIKE 'a%'\r\n", true, false},
                    {"Execute → 10 rows, to the end", "SELECT * FROM t\r\n\r\nWHERE id <= 10\r\n", false, true},
                    {"Filter → 10 rows, to the end", "SELECT * FROM t\r\n\r\nWHERE id <= 10\r\n", true, true}};
    for (const auto &command : commands) {
        const Figures figures = medianOfTurns(
            QStringLiteral("%1 %2 over the slow link").arg(server, QString::fromUtf8(command.name)), runs, {[&] {
                return timeFirstRows(*connection, proxy, command.statement, command.readOnly, command.isToTheEnd);
            }})[0];
        if (!figures.isOk()) {
            rows << QStringList{
                QStringLiteral("(k) %1, %2").arg(QString::fromUtf8(command.name), server), figures.error, {}, {}, {}};
            continue;
        }
        rows << QStringList{
            QStringLiteral("(k) %1, %2").arg(QString::fromUtf8(command.name), server),
            QStringLiteral("%1, %2 round trips").arg(millisecondsText(figures["ms"]), roundTrips(figures["bursts"])),
            QStringLiteral("round trip %1").arg(millisecondsText(roundTripMs)),
            QString::number(figures["ms"] / roundTripMs, 'f', 2), QStringLiteral("≤ 1.2")};
    }
    const QByteArray longRunning =
        isPostgres ? QByteArray("SELECT pg_sleep(5)")
                   : QByteArray("SELECT COUNT(*) FROM seq_1_to_100000 a, seq_1_to_100000 b WHERE a.seq + b.seq = 0");
    // On a connection of its own, so that nothing before it has stopped a statement.
    Figures firstStop;
    try {
        const std::unique_ptr<engine::Connection> fresh =
            engine::openConnection(driver, serverParams(proxy.port()), testPassword().toUtf8());
        firstStop = timeInterrupt(*fresh, longRunning);
    } catch (const engine::EngineError &failure) {
        firstStop = failed(failure.text());
    }
    const Figures stop = medianOfTurns(QStringLiteral("%1 interrupt over the slow link").arg(server), runs,
                                       {[&] { return timeInterrupt(*connection, longRunning); }})[0];
    rows << QStringList{
        QStringLiteral("(k) interrupt → statement stopped, %1").arg(server),
        stop.isOk() ? millisecondsText(stop["ms"]) : stop.error,
        QStringLiteral("the first %1").arg(firstStop.isOk() ? millisecondsText(firstStop["ms"]) : firstStop.error),
        QString::number(stop["ms"] / roundTripMs, 'f', 2) + QStringLiteral(" RTT"), QStringLiteral("(breakdown)")};
    return rows;
}

#else

// Same signature as the measuring version, so callers need no condition of their own; an empty
// list simply adds no rows.
QList<QStringList> measureRoundTrips(const QString &, int, int)
{
    return {};
}

#endif

}  // namespace bench
