// Esc with a round-robin balancer between the program and two servers: the program's session is
// on the first server, and whatever the stop connects for lands on the second. MariaDB: the kill
// must not reach the second server's session that happens to have the same thread id; the
// program cuts its own link at once and says why, and the next Execute connects again.
// PostgreSQL: the cancel request lands on the wrong server and is ignored; after 3 s the program
// cuts its link and says the server did not stop the statement, which goes on on its server.

#include "support/ServerProcess.h"
#include "units/StopFixture.h"

#include <QProcess>
#include <QtTest>

namespace {

constexpr auto stepHang = std::chrono::seconds(60);

QString sessionCount(const QString &processlistCondition)
{
    return QStringLiteral("SELECT count(*) FROM information_schema.processlist WHERE %1;").arg(processlistCondition);
}

// A session of the mariadb client on a server's socket that stays open between statements, so
// that it keeps the thread id it was given.
class ClientSession
{
public:
    explicit ClientSession(const MariaDbServer &server)
    {
        m_client.setProcessChannelMode(QProcess::MergedChannels);
        m_client.start(QStringLiteral("mariadb"),
                       {QStringLiteral("--no-defaults"), QStringLiteral("--socket=") + server.socketPath(),
                        QStringLiteral("--user=") + serverprocess::osUserName(), QStringLiteral("--batch"),
                        QStringLiteral("--skip-column-names"), QStringLiteral("--unbuffered"),
                        QStringLiteral("--database=kvelorna")});
        m_client.waitForStarted(10000);
    }
    ~ClientSession()
    {
        m_client.closeWriteChannel();
        if (!m_client.waitForFinished(10000))
            m_client.kill();
        m_client.waitForFinished(5000);
    }
    void send(const QString &sql) { m_client.write(sql.toUtf8() + '\n'); }
    // The next line the client prints (a row, or its error), empty when none comes in time.
    QString nextLine(int timeoutMs = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_client.canReadLine() && clock.elapsed() < timeoutMs && m_client.state() == QProcess::Running)
            m_client.waitForReadyRead(100);
        if (!m_client.canReadLine())
            return QStringLiteral("(nothing; the client's state %1, %2: %3)")
                .arg(int(m_client.state()))
                .arg(m_client.errorString(), QString::fromUtf8(m_client.readAll()));
        return QString::fromUtf8(m_client.readLine()).trimmed();
    }

private:
    QProcess m_client;
};

}  // namespace

class TestStopBalancer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    MariaDbServer m_mariaA;
    MariaDbServer m_mariaB;
    PostgresServer m_postgresA;
    PostgresServer m_postgresB;
    BoxRecorder m_recorder;
    std::unique_ptr<LoginAnswerer> m_login;
    std::unique_ptr<DelayProxy> m_balancer;

    void openWindowsBehindBalancer(const QString &section, int portA, int portB)
    {
        m_balancer = std::make_unique<DelayProxy>(QList<int>{portA, portB}, std::chrono::milliseconds(0));
        QString error;
        QVERIFY2(m_balancer->start(&error), qPrintable(error));
        useAlias(m_dir, throughRelay(section, portA, *m_balancer));
        m_recorder.install();
        QVERIFY2(createWindows(&error), qPrintable(error));
    }

    // The one box there is, its details holding the leading words.
    void expectOneErrorBox(const QString &leadingWords, const ExecuteRecord &run)
    {
        QVERIFY2(m_recorder.boxes.size() == 1 && m_recorder.boxes.first().text == errorBoxText
                     && m_recorder.boxes.first().details.contains(leadingWords),
                 qPrintable(QStringLiteral("want one error box saying «%1»: %2; %3")
                                .arg(leadingWords, m_recorder.describe(), run.describe())));
        QVERIFY2(m_recorder.boxes.first().details.contains(QStringLiteral("Наступна команда з'єднається знову")),
                 qPrintable(m_recorder.boxes.first().details));
    }

    // The next Execute connects again with the credentials kept: no login dialog, its row shows.
    void expectNextExecuteWorks(const QString &statement, const QString &value)
    {
        m_recorder.boxes.clear();
        const int logins = m_login->answered();
        executeStatement(statement, -1, stepHang);
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{value});
        QCOMPARE(m_login->answered(), logins);
        QCOMPARE(Form1->Memo1->toPlainText(), statement);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        for (MariaDbServer *server : {&m_mariaA, &m_mariaB})
            QVERIFY2(server->start(&error), qPrintable(error));
        for (PostgresServer *server : {&m_postgresA, &m_postgresB})
            QVERIFY2(server->start(&error), qPrintable(error));
        m_login = std::make_unique<LoginAnswerer>(QStringLiteral("root"), testPassword());
    }

    void cleanup()
    {
        if (Form1) {
            destroyWindows();
            FreeSession();
        }
        m_recorder.uninstall();
        m_balancer.reset();
    }

    void mariaDbStopNeverKillsAnotherServersSession()
    {
        // The first server's thread ids run ahead of the second's, so that the second can be
        // brought to the program's id.
        for (int i = 0; i < 10; ++i)
            QCOMPARE(outsideExec(m_mariaA, QStringLiteral("SELECT 1;")), QStringLiteral("1"));
        openWindowsBehindBalancer(m_mariaA.aliasSection(QStringLiteral("ZIV")), m_mariaA.port(), m_mariaB.port());
        if (QTest::currentTestFailed())
            return;
        executeStatement(QStringLiteral("SELECT CONNECTION_ID()"), -1, stepHang);
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        const int threadId = gridColumn(Form1->DBGrid1, 0).value(0).toInt();
        QVERIFY(threadId > 0);
        QCOMPARE(
            outsideExec(m_mariaA, sessionCount(QStringLiteral("id = %1 AND host LIKE '127.0.0.1:%'").arg(threadId))),
            QStringLiteral("1"));

        // On the second server a session of another client gets the same thread id and sleeps.
        int lastId = 0;
        for (int i = 0; i < 1000 && lastId < threadId - 1; ++i)
            lastId = outsideExec(m_mariaB, QStringLiteral("SELECT CONNECTION_ID();")).toInt();
        QVERIFY2(lastId == threadId - 1,
                 qPrintable(QStringLiteral("B is at thread %1, the program's is %2").arg(lastId).arg(threadId)));
        ClientSession victim(m_mariaB);
        victim.send(QStringLiteral("SELECT CONNECTION_ID();"));
        QCOMPARE(victim.nextLine(), QString::number(threadId));
        victim.send(QStringLiteral("SELECT SLEEP(6);"));
        const QString victimSleeps = sessionCount(QStringLiteral("id = %1 AND info = 'SELECT SLEEP(6)'").arg(threadId));
        QTRY_COMPARE_WITH_TIMEOUT(outsideExec(m_mariaB, victimSleeps), QStringLiteral("1"), 5000);

        m_recorder.boxes.clear();
        const ExecuteRecord run = executeStatement(QStringLiteral("SELECT SLEEP(6)"), 600, stepHang);
        QCoreApplication::processEvents();

        // The other server's session sleeps on: its SLEEP gives 0, not the interruption.
        const QString stillSleeping = outsideExec(m_mariaB, victimSleeps);
        const QString victimResult = victim.nextLine();
        QVERIFY2(victimResult == QStringLiteral("0"),
                 qPrintable(QStringLiteral("the other server's session %1 was stopped: «%2»; %3")
                                .arg(threadId)
                                .arg(victimResult, run.describe())));
        QCOMPARE(stillSleeping, QStringLiteral("1"));

        // The program cut its own link at once, and said so.
        expectOneErrorBox(QStringLiteral("Запит не вдалося зупинити"), run);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(run.ms - run.escAtMs < 2500, qPrintable(run.describe()));
        expectNextExecuteWorks(QStringLiteral("SELECT 7 AS n"), QStringLiteral("7"));
    }

    void postgresCancelOnTheOtherServerEndsInACut()
    {
        openWindowsBehindBalancer(m_postgresA.aliasSection(QStringLiteral("ZIV")), m_postgresA.port(),
                                  m_postgresB.port());
        if (QTest::currentTestFailed())
            return;
        const QString running = QStringLiteral(
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kvelorna' AND state = 'active' "
            "AND query LIKE 'SELECT pg_sleep(10)%';");

        const ExecuteRecord run = executeStatement(QStringLiteral("SELECT pg_sleep(10)"), 600, stepHang);
        QCoreApplication::processEvents();
        expectOneErrorBox(QStringLiteral("Сервер не зупинив запит"), run);
        if (QTest::currentTestFailed())
            return;
        // The cancel went to the other server: the statement goes on on its own.
        QCOMPARE(outsideExec(m_postgresA, running), QStringLiteral("1"));
        QCOMPARE(outsideExec(m_postgresB, running), QStringLiteral("0"));
        expectNextExecuteWorks(QStringLiteral("SELECT 8 AS n"), QStringLiteral("8"));
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestStopBalancer)

#include "tst_stop_balancer.moc"
