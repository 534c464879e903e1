// A statement that runs for a while under the real main window, on each database: the small
// window tells of it, Esc cancels it on the server (no box, the grid blank, the next Execute
// works), clicks meanwhile are dropped so the statement runs once, and closing the main window
// cancels it before the program ends.

#include "platform/Exceptions.h"
#include "support/FormFixture.h"
#include "support/Servers.h"

#include <QProgressDialog>
#include <QtTest>

namespace {

const QString postgresSetUp = QStringLiteral("SET client_min_messages = warning;\n"
                                             "DROP SCHEMA public CASCADE;\n"
                                             "CREATE SCHEMA public AUTHORIZATION root;\n"
                                             "SET ROLE root;\n"
                                             "CREATE TABLE log (n integer);\n");
const QString mariaDbSetUp = QStringLiteral("DROP TABLE IF EXISTS log;\n"
                                            "CREATE TABLE log (n int);\n");
const QString sqliteSetUp = QStringLiteral("CREATE TABLE log (n INTEGER);\n");

// A ceiling against hanging, far above the limits of 1.5 and 2 seconds that the tests themselves
// check.
constexpr auto stepHang = std::chrono::seconds(60);

}  // namespace

class TestRunning : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
    BoxRecorder m_recorder;
    std::unique_ptr<LoginAnswerer> m_login;

    // The statement that runs for a minute, and the one that takes about a second and writes.
    struct Backend
    {
        QString longStatement;
        QString slowInsert;
    };

    // Any name other than the two servers is treated as SQLite, where a recursive count takes the
    // place of a sleep: two billion steps for the long statement, six million for the insert. On
    // each database slowInsert adds exactly one row, so the number of rows in log is the number of
    // times it ran.
    Backend backend(const QString &database) const
    {
        if (database == QLatin1String("postgres"))
            return {QStringLiteral("SELECT pg_sleep(60)"),
                    QStringLiteral("INSERT INTO log SELECT 1 FROM pg_sleep(1.5)")};
        if (database == QLatin1String("mariadb"))
            return {QStringLiteral("SELECT SLEEP(60)"), QStringLiteral("INSERT INTO log SELECT SLEEP(1.5)")};
        const QString count = QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                                             "WHERE x < %1) ");
        return {count.arg(2'000'000'000) + QStringLiteral("SELECT count(*) FROM c"),
                count.arg(6'000'000) + QStringLiteral("INSERT INTO log SELECT count(*) FROM c")};
    }

    // Runs SQL apart from the window's own connection, so it can be used to prepare the data and
    // to check results independently.
    QString outside(const QString &database, const QString &sql)
    {
        if (database == QLatin1String("postgres"))
            return outsideExec(m_postgres, sql);
        if (database == QLatin1String("mariadb"))
            return outsideExec(m_mariaDb, sql);
        return sqliteShell(m_dir.filePath(QStringLiteral("running.db")), sql).trimmed();
    }

    // How many statements of ours the server is working on.
    QString ourRunningStatements(const QString &database)
    {
        // Meant for the two servers only: any other name falls through to the MariaDB query below,
        // so callers leave SQLite out.
        if (database == QLatin1String("postgres"))
            return outside(database, QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE "
                                                    "application_name = 'kvelorna' AND state = 'active';"));
        // The asking connection is itself running a query, so it has to be excluded or the count
        // could never reach 0.
        return outside(database, QStringLiteral("SELECT count(*) FROM information_schema.processlist WHERE "
                                                "user = 'root' AND command = 'Query' AND id <> CONNECTION_ID();"));
    }

    void openWindows(const QString &database)
    {
        if (database == QLatin1String("postgres")) {
            QCOMPARE(outside(database, postgresSetUp), QString());
            useAlias(m_dir, m_postgres.aliasSection(QStringLiteral("ZIV")));
        } else if (database == QLatin1String("mariadb")) {
            QCOMPARE(outside(database, mariaDbSetUp), QString());
            useAlias(m_dir, m_mariaDb.aliasSection(QStringLiteral("ZIV")));
        } else {
            QFile::remove(m_dir.filePath(QStringLiteral("running.db")));
            QCOMPARE(outside(database, sqliteSetUp), QString());
            useAlias(m_dir, sqliteAliasSection(QStringLiteral("ZIV"), m_dir.filePath(QStringLiteral("running.db"))));
        }
        openRecordedWindows(m_recorder);
    }

    // The row name doubles as the database name that openWindows, backend and outside branch on.
    static void addBackends()
    {
        QTest::addColumn<QString>("database");
        for (const char *database : {"sqlite", "postgres", "mariadb"})
            QTest::newRow(database) << QString::fromLatin1(database);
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
        // Form1 can be null here, for instance when a test stopped before its windows were made.
        if (Form1)
            closeRecordedWindows(m_recorder);
    }

    void escCancels_data() { addBackends(); }
    void escCancels()
    {
        QFETCH(QString, database);
        openWindows(database);
        if (QTest::currentTestFailed())
            return;
        Form1->Memo1->setPlainText(QStringLiteral("SELECT 1 AS n"));
        clickButton(Form1->Button4);
        QVERIFY(Form1->Query1->Active());

        // Esc once the small window is up; meanwhile the window stays alive.
        EscWhenRunning esc(
            [](QProgressDialog *window) { QVERIFY(window->labelText().contains(QStringLiteral("Esc — скасувати"))); });
        {
            StepBound bound("statement cancelled", stepHang);
            Form1->Memo1->setPlainText(backend(database).longStatement);
            clickButton(Form1->Button4);
        }
        esc.stop();
        QVERIFY(esc.wasWindowShown());
        QVERIFY2(esc.msSinceEsc() < 1500, qPrintable(QString::number(esc.msSinceEsc())));
        QVERIFY(esc.ticks() >= 8);  // timers ran while the statement did: the loop was alive
        for (const RecordedBox &box : m_recorder.boxes)
            qWarning() << "box:" << box.text;
        QVERIFY(m_recorder.boxes.isEmpty());  // a cancel is no failure
        QVERIFY(!Form1->Query1->Active());
        QVERIFY(isGridBlank(Form1->DBGrid1));
        QCOMPARE(Form1->Memo1->toPlainText(), backend(database).longStatement);
        if (database != QLatin1String("sqlite"))
            QTRY_COMPARE_WITH_TIMEOUT(ourRunningStatements(database), QStringLiteral("0"), 1000);

        // The same connection runs the next statement.
        Form1->Memo1->setPlainText(QStringLiteral("SELECT 2 AS n"));
        clickButton(Form1->Button4);
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QStringLiteral("2")});
    }

    void clicksDuringARunAreDropped_data() { addBackends(); }
    void clicksDuringARunAreDropped()
    {
        QFETCH(QString, database);
        openWindows(database);
        if (QTest::currentTestFailed())
            return;
        // Two more clicks on Execute and a key press in the editor while the insert runs.
        int clicks = 0;
        // Ticks come roughly 100 and 200 ms into an insert meant to last over a second, and the
        // limit of two keeps the number of clicks exact.
        QTimer again;
        again.setInterval(100);
        connect(&again, &QTimer::timeout, this, [&] {
            if (clicks >= 2)
                return;
            ++clicks;
            clickButton(Form1->Button4);
            QTest::keyClick(Form1->Memo1, Qt::Key_X);
        });
        again.start();
        {
            StepBound bound("insert", stepHang);
            Form1->Memo1->setPlainText(backend(database).slowInsert);
            clickButton(Form1->Button4);
        }
        again.stop();
        // Shows that both extra clicks really took place during the run; without them the checks
        // below would prove nothing.
        QCOMPARE(clicks, 2);
        // Lets any click or key that was queued rather than dropped take effect now, before the
        // results are counted.
        QCoreApplication::processEvents();
        QCOMPARE(m_recorder.boxes.size(), 1);
        QVERIFY(m_recorder.boxes.first().text.startsWith(QStringLiteral("Запит виконано.")));
        QCOMPARE(outside(database, QStringLiteral("SELECT count(*) FROM log;")), QStringLiteral("1"));
        QCOMPARE(Form1->Memo1->toPlainText(), backend(database).slowInsert);  // the key went nowhere
    }

    // Last: the program ends here.
    void closingCancelsThenEnds()
    {
        const QString database = QStringLiteral("postgres");
        openWindows(database);
        if (QTest::currentTestFailed())
            return;
        QElapsedTimer sinceClose;
        QTimer::singleShot(0, Form1, [] {
            Form1->Memo1->setPlainText(QStringLiteral("SELECT pg_sleep(60)"));
            clickButton(Form1->Button4);
        });
        QTimer::singleShot(1000, qApp, [&] {
            sinceClose.start();
            Form1->close();  // as the close box does
        });
        {
            StepBound bound("closing during a run", stepHang);
            Application->Run();
        }
        QVERIFY(sinceClose.isValid());
        // Far less than the statement's minute: the close did not wait for it to end by itself.
        qInfo("closed %lld ms after the close", qint64(sinceClose.elapsed()));
        QVERIFY2(sinceClose.elapsed() < 20000, qPrintable(QString::number(sinceClose.elapsed())));
        QVERIFY(m_recorder.boxes.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(ourRunningStatements(database), QStringLiteral("0"), 30000);
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestRunning)

#include "tst_running.moc"
