// Esc stops the statement it was pressed for and no other, on PostgreSQL and MariaDB, under the
// real main window. The cancel request (PostgreSQL) or the kill's own connection (MariaDB) goes
// through a relay that holds every connection after the program's session, so it reaches the
// server late: a statement that ended by itself meanwhile was done (its rows show, its change
// stays), and the next statement must not be the one stopped. A statement the server really
// cancelled still shows nothing and changes nothing.

#include "units/StopFixture.h"

#include <QtTest>

namespace {

constexpr auto stepHang = std::chrono::seconds(60);

}  // namespace

class TestStopOwnStatement : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
    BoxRecorder m_recorder;
    std::unique_ptr<LoginAnswerer> m_login;
    std::unique_ptr<DelayProxy> m_relay;

    bool isPostgres(const QString &database) const { return database == QLatin1String("postgres"); }

    QString outside(const QString &database, const QString &sql) const
    {
        return isPostgres(database) ? outsideExec(m_postgres, sql) : outsideExec(m_mariaDb, sql);
    }

    QString balance(const QString &database, int id = 1) const
    {
        return outside(database, QStringLiteral("SELECT balance FROM acct WHERE id = %1;").arg(id));
    }

    // The account table made anew, the windows opened over the server, through a relay that holds
    // the connections after the first one for holdMs (straight to the server when negative).
    void openWindows(const QString &database, int holdMs)
    {
        const QString failure = outside(database, isPostgres(database) ? postgresAccounts : mariaDbAccounts);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        const int serverPort = isPostgres(database) ? m_postgres.port() : m_mariaDb.port();
        QString section = isPostgres(database) ? m_postgres.aliasSection(QStringLiteral("ZIV"))
                                               : m_mariaDb.aliasSection(QStringLiteral("ZIV"));
        if (holdMs >= 0) {
            m_relay = std::make_unique<DelayProxy>(serverPort, std::chrono::milliseconds(0));
            m_relay->holdLaterConnections(std::chrono::milliseconds(holdMs));
            QString error;
            QVERIFY2(m_relay->start(&error), qPrintable(error));
            section = throughRelay(section, serverPort, *m_relay);
        }
        useAlias(m_dir, section);
        openRecordedWindows(m_recorder);
        // The session is the relay's first connection: only what comes after it is held.
        if (m_relay)
            QCOMPARE(m_relay->connections(), 1);
    }

    static void addDatabases()
    {
        QTest::addColumn<QString>("database");
        QTest::newRow("postgres") << QStringLiteral("postgres");
        QTest::newRow("mariadb") << QStringLiteral("mariadb");
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        startServers(m_postgres, m_mariaDb);
        m_login = std::make_unique<LoginAnswerer>(QStringLiteral("root"), testPassword());
    }

    void cleanup()
    {
        if (Form1) {
            destroyWindows();
            FreeSession();
        }
        m_recorder.uninstall();
        m_relay.reset();
    }

    // A stop that arrives after its statement ended by itself: that statement was done, and the
    // change run next goes through untouched.
    void lateStopLeavesTheNextStatement_data() { addDatabases(); }
    void lateStopLeavesTheNextStatement()
    {
        QFETCH(QString, database);
        openWindows(database, 3500);
        if (QTest::currentTestFailed())
            return;
        const qint64 logStart = isPostgres(database) ? fileSize(m_postgres.logPath()) : 0;

        const ExecuteRecord sleep = executeStatement(isPostgres(database) ? QStringLiteral("SELECT pg_sleep(2)")
                                                                          : QStringLiteral("SELECT SLEEP(2)"),
                                                     400, stepHang);
        const QString sleepBoxes = m_recorder.describe();
        const QStringList sleepTitles = gridTitles(Form1->DBGrid1);
        const QStringList sleepValues = gridColumn(Form1->DBGrid1, 0);

        m_recorder.boxes.clear();
        const ExecuteRecord update = executeStatement(
            isPostgres(database)
                ? QStringLiteral("UPDATE acct SET balance = balance - 1\nWHERE id = 1 AND pg_sleep(3) IS NOT NULL")
                : QStringLiteral("UPDATE acct SET balance = balance - 1\nWHERE id = 1 AND SLEEP(3) = 0"),
            -1, stepHang);
        QCoreApplication::processEvents();

        // The change ran to its end: its box, the balance from outside, no stop on the server.
        QVERIFY2(m_recorder.boxes.size() == 1
                     && m_recorder.boxes.first().text == QStringLiteral("Запит виконано. Змінено рядків: 1."),
                 qPrintable(QStringLiteral("the UPDATE after the late stop: %1; %2")
                                .arg(m_recorder.describe(), update.describe())));
        QCOMPARE(balance(database), QStringLiteral("999"));
        if (isPostgres(database)) {
            const QString log = fileTextFrom(m_postgres.logPath(), logStart);
            QVERIFY2(!log.contains(QLatin1String("canceling statement due to user request")), qPrintable(log));
        }

        // The statement Esc was for ended by itself before the stop arrived: it was done.
        QVERIFY2(sleepBoxes == QStringLiteral("(no box)"), qPrintable(sleepBoxes));
        QVERIFY2(sleepTitles != QStringList{QString()} && sleepValues.size() == 1,
                 qPrintable(QStringLiteral("the grid after the sleep that ended by itself: %1 / %2; %3")
                                .arg(sleepTitles.join(QLatin1Char(',')), sleepValues.join(QLatin1Char(',')),
                                     sleep.describe())));
        if (!isPostgres(database))
            QCOMPARE(sleepValues, QStringList{QStringLiteral("0")});  // 1 when the kill had reached it
    }

    // A change whose statement committed before its stop arrived shows as done: the rows it
    // returned are in the grid, as the server has them.
    void committedChangeShowsItsRows_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("statement");
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("balance");
        QTest::addColumn<int>("balanceColumn");
        QTest::newRow("postgres UPDATE … RETURNING")
            << QStringLiteral("postgres")
            << QStringLiteral("UPDATE acct SET balance = balance - 1\nWHERE id = 1 AND pg_sleep(1) IS NOT NULL\n"
                              "RETURNING balance")
            << 1 << QStringLiteral("999") << 0;
        QTest::newRow("mariadb INSERT … RETURNING")
            << QStringLiteral("mariadb")
            << QStringLiteral("INSERT INTO acct (id, balance)\nSELECT 2, 500 FROM DUAL\nWHERE SLEEP(1) = 0\n"
                              "RETURNING id, balance")
            << 2 << QStringLiteral("500") << 1;
    }
    void committedChangeShowsItsRows()
    {
        QFETCH(QString, database);
        QFETCH(QString, statement);
        QFETCH(int, id);
        QFETCH(QString, balance);
        QFETCH(int, balanceColumn);
        openWindows(database, 2500);
        if (QTest::currentTestFailed())
            return;

        const ExecuteRecord run = executeStatement(statement, 800, stepHang);
        QCoreApplication::processEvents();
        QCOMPARE(this->balance(database, id), balance);  // the server made the change
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QVERIFY2(Form1->Query1->Active(),
                 qPrintable(QStringLiteral("the committed change shows as cancelled: %1").arg(run.describe())));
        QCOMPARE(gridColumn(Form1->DBGrid1, balanceColumn), QStringList{balance});
    }

    // The converse: a statement the server cancelled shows nothing and changed nothing.
    void cancelledChangeShowsNothing_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("statement");
        QTest::newRow("postgres")
            << QStringLiteral("postgres")
            << QStringLiteral("UPDATE acct SET balance = balance - 1\nWHERE id = 1 AND pg_sleep(5) IS NOT NULL\n"
                              "RETURNING balance");
        QTest::newRow("mariadb") << QStringLiteral(
            "mariadb") << QStringLiteral("UPDATE acct SET balance = balance - 1\nWHERE id = 1 AND SLEEP(5) = 0");
    }
    void cancelledChangeShowsNothing()
    {
        QFETCH(QString, database);
        QFETCH(QString, statement);
        openWindows(database, -1);
        if (QTest::currentTestFailed())
            return;

        const ExecuteRecord run = executeStatement(statement, 300, stepHang);
        QCoreApplication::processEvents();
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QVERIFY(!Form1->Query1->Active());
        QVERIFY(isGridBlank(Form1->DBGrid1));
        QVERIFY2(balance(database) == QStringLiteral("1000"), qPrintable(run.describe()));
        QCOMPARE(Form1->Memo1->toPlainText(), statement);
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestStopOwnStatement)

#include "tst_stop_own_statement.moc"
