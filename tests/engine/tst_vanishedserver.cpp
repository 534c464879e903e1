#include "support/EngineCalls.h"
#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"

#include <QtTest>

#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

using engine::Connection;
using engine::EngineError;
using engine::ErrorCode;

// A server that vanishes while a statement runs: its packets stop, nothing closes the connection.
// The statement fails as "Connection to the database server lost" within about a minute, by the
// keepalives and the TCP user timeout of the connection, where it would otherwise wait for ever.
//
// The test process runs in a network namespace of its own (it is root; main() makes it), with
// the servers it starts: there the packets to and from a server's port go into a blackhole route,
// and nothing outside the namespace is touched. Slow (a minute): labelled so in CTest.

namespace {

QString namespaceFailure;  // why main() could not make the namespace

bool runIp(const QStringList &arguments, QString *output)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(QStringLiteral("ip"), arguments);
    const bool finished = ip.waitForFinished(10000);
    *output = QStringLiteral("ip %1: %2").arg(arguments.join(u' '), QString::fromUtf8(ip.readAll()));
    return finished && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

// The namespace's loopback up, and its rules routing before the local table, so that a rule of
// ours can drop traffic on 127.0.0.1.
QString prepareNetworkNamespace()
{
    QString output;
    const QList<QStringList> commands{
        {"link", "set", "lo", "up"},
        {"rule", "add", "pref", "100", "lookup", "local"},
        {"rule", "del", "pref", "0", "lookup", "local"},
    };
    for (const QStringList &command : commands) {
        if (!runIp(command, &output))
            return output;
    }
    return {};
}

// The rules that make the server on a port vanish: nothing goes to it, nothing comes from it.
QList<QStringList> vanishingRules(int port)
{
    const QString number = QString::number(port);
    return {{"pref", "10", "to", "127.0.0.1", "ipproto", "tcp", "dport", number, "blackhole"},
            {"pref", "10", "to", "127.0.0.1", "ipproto", "tcp", "sport", number, "blackhole"}};
}

struct Outcome
{
    std::optional<EngineError> failure;
    qint64 endedAtMs = 0;
};

}  // namespace

class TestVanishedServer : public QObject
{
    Q_OBJECT

private:
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;

private Q_SLOTS:
    void initTestCase()
    {
        // A network namespace of one's own and its routing rules take root.
        if (::geteuid() != 0)
            QSKIP("needs root: the test makes a network namespace and drops the servers' packets in it");
        QVERIFY2(namespaceFailure.isEmpty(), qPrintable(namespaceFailure));
        QString error;
        QVERIFY2(m_postgres.start(&error), qPrintable(error));
        QVERIFY2(m_mariaDb.start(&error), qPrintable(error));
    }

    // Both drivers at once, so the minute is waited once.
    void runningStatementReportsTheLoss()
    {
        struct Case
        {
            const char *name;
            QString driver;
            int port;
            QByteArray statement;
        };
        const Case cases[] = {
            {"PostgreSQL", QStringLiteral("POSTGRESQL"), m_postgres.port(), "SELECT pg_sleep(600)"},
            {"MariaDB", QStringLiteral("MYSQL"), m_mariaDb.port(), "SELECT SLEEP(600)"},
        };
        std::vector<std::unique_ptr<Connection>> connections;
        try {
            for (const Case &c : cases)
                connections.push_back(engine::openConnection(c.driver, serverParams(c.port), testPassword().toUtf8()));
        } catch (const EngineError &failure) {
            QFAIL(qPrintable(failure.text()));
        }

        QElapsedTimer clock;
        clock.start();
        std::vector<std::future<Outcome>> outcomes;
        for (size_t i = 0; i < std::size(cases); ++i) {
            outcomes.push_back(
                std::async(std::launch::async, [&clock, &connection = *connections[i], statement = cases[i].statement] {
                    Outcome outcome;
                    try {
                        connection.execute(statement, false);
                    } catch (const EngineError &error) {
                        outcome.failure = error;
                    }
                    outcome.endedAtMs = clock.elapsed();
                    return outcome;
                }));
        }
        // The statements are on their way; then the servers are gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        QString output;
        QList<QStringList> added;
        // On any way out, the servers come back and stop, so that no statement waits on.
        const auto cleanUp = qScopeGuard([&] {
            for (const QStringList &rule : std::as_const(added))
                runIp(QStringList{"rule", "del"} + rule, &output);
            m_postgres.stop();
            m_mariaDb.stop();
            for (auto &outcome : outcomes) {
                if (outcome.valid())
                    outcome.wait();
            }
        });
        for (const Case &c : cases) {
            for (const QStringList &rule : vanishingRules(c.port)) {
                QVERIFY2(runIp(QStringList{"rule", "add"} + rule, &output), qPrintable(output));
                added << rule;
            }
        }
        const qint64 vanishedAtMs = clock.elapsed();

        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto deadline = std::chrono::milliseconds(vanishedAtMs + 90000 - clock.elapsed());
            QVERIFY2(outcomes[i].wait_for(deadline) == std::future_status::ready,
                     qPrintable(QStringLiteral("%1: no failure within 90 s").arg(QLatin1String(cases[i].name))));
            const Outcome outcome = outcomes[i].get();
            QVERIFY2(outcome.failure, cases[i].name);
            const qint64 seconds = (outcome.endedAtMs - vanishedAtMs) / 1000;
            qInfo("%s: \"%s\" after %lld s", cases[i].name, qPrintable(outcome.failure->text().replace(u'\n', u' ')),
                  seconds);
            QCOMPARE(outcome.failure->code(), ErrorCode::ConnectionLost);
            // About a minute, not at once: a silence shorter than the timeouts is no loss.
            QVERIFY2(seconds >= 50 && seconds <= 80, qPrintable(QString::number(seconds)));
        }
    }
};

int main(int argc, char **argv)
{
    // Before any thread and any server: those started later share the namespace.
    if (::unshare(CLONE_NEWNET) != 0)
        namespaceFailure =
            QStringLiteral("unshare(CLONE_NEWNET) failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    QCoreApplication application(argc, argv);
    if (namespaceFailure.isEmpty())
        namespaceFailure = prepareNetworkNamespace();
    TestVanishedServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_vanishedserver.moc"
