// Faults of the databases under the real main window: a server that drops our connection or
// stops, an SQLite file locked by another process, not a database, opened read-only or full.
// Each shows its failure within a bounded time, nothing crashes, the editor keeps its text, every
// command still works afterwards, and the connection is never opened again.

#include "platform/Database.h"
#include "platform/Exceptions.h"
#include "support/FormFixture.h"
#include "support/Servers.h"

#include <QtTest>

namespace {

const QString postgresSetUp = QStringLiteral("SET client_min_messages = warning;\n"
                                             "DROP SCHEMA public CASCADE;\n"
                                             "CREATE SCHEMA public AUTHORIZATION root;\n"
                                             "SET ROLE root;\n"
                                             "CREATE TABLE t (id integer PRIMARY KEY, name text);\n"
                                             "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');\n");
const QString mariaDbSetUp = QStringLiteral("DROP TABLE IF EXISTS t;\n"
                                            "CREATE TABLE t (id int PRIMARY KEY, name varchar(20));\n"
                                            "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');\n");
const QString sqliteSetUp = QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);\n"
                                           "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');\n");

const QString allRows = QStringLiteral("SELECT id, name\nFROM t\nWHERE 1 = 1\nORDER BY id");
// Far more rows than the first batch, so that rows are still on their way when the server goes.
const QString postgresManyRows =
    QStringLiteral("SELECT g AS id, repeat('x', 200) AS name\nFROM generate_series(1, 300000) g\nWHERE true");
const QString mariaDbManyRows =
    QStringLiteral("SELECT seq AS id, repeat('x', 200) AS name\nFROM seq_1_to_300000\nWHERE true");

// A step that meets a dead connection must end within this; a hang ends the run after stepHang.
constexpr qint64 stepLimitMs = 10000;
constexpr auto stepHang = std::chrono::seconds(60);

}  // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_sqlitePath;
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
    BoxRecorder m_recorder;
    std::unique_ptr<LoginAnswerer> m_login;

    bool isPostgres(const QString &database) const { return database == QLatin1String("postgres"); }

    QString serverQuery(const QString &database, const QString &sql)
    {
        return isPostgres(database) ? outsideExec(m_postgres, sql) : outsideExec(m_mariaDb, sql);
    }

    void prepareServer(const QString &database)
    {
        const QString failure = serverQuery(database, isPostgres(database) ? postgresSetUp : mariaDbSetUp);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        useAlias(m_dir, isPostgres(database) ? m_postgres.aliasSection(QStringLiteral("ZIV"))
                                             : m_mariaDb.aliasSection(QStringLiteral("ZIV")));
    }

    void prepareSqlite(const QString &extraParams = {})
    {
        QFile::remove(m_sqlitePath);
        QCOMPARE(sqliteShell(m_sqlitePath, sqliteSetUp), QString());
        useAlias(m_dir, QStringLiteral("[ZIV]\nDRIVER=SQLITE\nDATABASE NAME=%1\n%2").arg(m_sqlitePath, extraParams));
    }

    // The program's own connections the server knows of.
    int ourConnections(const QString &database)
    {
        const QString count = serverQuery(
            database, isPostgres(database)
                          ? QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kvelorna';")
                          : QStringLiteral("SELECT count(*) FROM information_schema.processlist "
                                           "WHERE user = 'root' AND host LIKE '127.0.0.1:%';"));
        bool isNumber = false;
        const int n = count.toInt(&isNumber);
        return isNumber ? n : -1;
    }

    void dropOurConnection(const QString &database)
    {
        if (isPostgres(database)) {
            QCOMPARE(serverQuery(database, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                                          "WHERE application_name = 'kvelorna';")),
                     QStringLiteral("t"));
        } else {
            const QString id = serverQuery(database, QStringLiteral("SELECT id FROM information_schema.processlist "
                                                                    "WHERE user = 'root' AND db = 'kvelorna' "
                                                                    "AND host LIKE '127.0.0.1:%';"));
            QVERIFY2(!id.isEmpty() && !id.contains(QLatin1Char('\n')), qPrintable(id));
            QCOMPARE(serverQuery(database, QStringLiteral("KILL %1;").arg(id)), QString());
        }
        // The server has let go of it before the program tries it again.
        QTRY_COMPARE_WITH_TIMEOUT(ourConnections(database), 0, 10000);
    }

    // Clicks a command and measures it; the dialogs answered with typed.
    qint64 timedCommand(const QString &command, const QString &typed = QStringLiteral("1"))
    {
        StepBound bound(command.toStdString(), stepHang);
        if (command == QLatin1String("execute")) {
            clickButton(Form1->Button4);
        } else if (command == QLatin1String("showall")) {
            clickButton(Form1->Button5);
        } else if (command == QLatin1String("search")) {
            answerDialog(Form2, typed);
            clickButton(Form1->Button3);
        } else if (command == QLatin1String("filter")) {
            answerDialog(Form3, typed);
            clickButton(Form1->Button2);
        } else if (command == QLatin1String("fetch")) {
            (void)gridColumn(Form1->DBGrid1, 0);  // scrolling on: the grid fetches the rest
        }
        const qint64 elapsed = bound.elapsedMs();
        qInfo("%s: %lld ms", qPrintable(command), static_cast<long long>(elapsed));
        return elapsed;
    }

    void verifyErrorBox()
    {
        QCOMPARE(m_recorder.boxes.size(), 1);
        QCOMPARE(m_recorder.boxes.first().text, errorBoxText);
        QCOMPARE(m_recorder.boxes.first().caption, errorBoxCaption);
    }

    // The general error display with the engine's text for a lost connection and the client's
    // or server's own message after it.
    void verifyGeneralErrorOfLostConnection()
    {
        QCOMPARE(m_recorder.boxes.size(), 1);
        const RecordedBox box = m_recorder.boxes.first();
        qInfo("shown: %s", qPrintable(box.text));
        QCOMPARE(box.caption, Application->Title());
        QCOMPARE(box.flags, MB_OK | MB_ICONERROR);
        QVERIFY2(box.text.startsWith(QStringLiteral("Query1: ")), qPrintable(box.text));
        QVERIFY2(box.text.contains(QLatin1Char('\n')), "the server's or client's message follows the engine's");
    }

    // After the command that met the loss, the next one connects again, with the login of the
    // run, and runs; the editor keeps its text.
    void verifyNextCommandConnectsAgain(const QString &editorText)
    {
        m_recorder.boxes.clear();
        const qint64 elapsed = timedCommand(QStringLiteral("execute"));
        QVERIFY2(elapsed < stepLimitMs, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.boxes.value(0).details));
        QVERIFY(Form1->Query1->Active());
        QVERIFY(!isGridBlank(Form1->DBGrid1));
        QCOMPARE(Form1->Memo1->toPlainText(), editorText);
    }

    // The lost connection is said first, with what comes next.
    void verifyLossIsExplained(const QString &text)
    {
        QVERIFY2(text.startsWith(QStringLiteral("Query1: З'єднання з сервером бази даних розірвано")),
                 qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Наступна команда з'єднається знову.")), qPrintable(text));
    }

    // isServerBack: the server takes connections again after the drop (a terminated session);
    // otherwise it is down, and the next command's connecting fails at once.
    void connectionGone(const QString &database, const QString &first, const std::function<void()> &drop,
                        bool isServerBack = true)
    {
        prepareServer(database);
        if (QTest::currentTestFailed())
            return;
        const int loginsBefore = m_login->answered();
        openRecordedWindows(m_recorder);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_login->answered(), loginsBefore + 1);

        const QString text = first != QLatin1String("fetch") ? allRows
                             : isPostgres(database)          ? postgresManyRows
                                                             : mariaDbManyRows;
        // The fetch that meets the dropped server is the grid's own: nothing is read ahead.
        if (first == QLatin1String("fetch"))
            TQuery::setReadAheadLimits(0, 0);
        Form1->Memo1->setPlainText(text);
        clickButton(Form1->Button4);
        QVERIFY(m_recorder.boxes.isEmpty());
        QVERIFY(Form1->Query1->Active());
        const qint64 rowsBefore = Form1->Query1->rows().rowCount();
        qInfo("rows before: %lld, all fetched: %d", static_cast<long long>(rowsBefore), Form1->Query1->isAllFetched());

        drop();
        if (QTest::currentTestFailed())
            return;

        const qint64 elapsed = timedCommand(first);
        QVERIFY2(elapsed < stepLimitMs, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
        if (first == QLatin1String("execute") || first == QLatin1String("showall")) {
            verifyErrorBox();
            verifyLossIsExplained(m_recorder.boxes.first().details);
            QVERIFY(!Form1->Query1->Active());
        } else if (first == QLatin1String("fetch")) {
            qInfo("rows after: %lld, all fetched: %d", static_cast<long long>(Form1->Query1->rows().rowCount()),
                  Form1->Query1->isAllFetched());
            // The rows that came stay in the grid; the rest is reported once.
            QCOMPARE(m_recorder.boxes.size(), 1);
            QCOMPARE(m_recorder.boxes.first().caption, Application->Title());
            qInfo("shown: %s", qPrintable(m_recorder.boxes.first().text));
            QVERIFY(Form1->Query1->Active());
            QVERIFY(Form1->Query1->rows().rowCount() >= rowsBefore);
            QVERIFY(Form1->Query1->rows().rowCount() < 300000);
        } else {
            verifyGeneralErrorOfLostConnection();
            verifyLossIsExplained(m_recorder.boxes.first().text);
            QVERIFY(!Form1->Query1->Active());
        }
        QCOMPARE(Form1->Memo1->toPlainText(), text);

        if (!isServerBack) {
            m_recorder.boxes.clear();
            const qint64 elapsed = timedCommand(QStringLiteral("execute"));
            QVERIFY2(elapsed < stepLimitMs, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
            verifyErrorBox();
            QCOMPARE(Form1->Memo1->toPlainText(), text);
            QCOMPARE(m_login->answered(), loginsBefore + 1);  // refused by no server: no login again
            return;
        }
        verifyNextCommandConnectsAgain(text);
        if (QTest::currentTestFailed())
            return;

        // Opened again with the credentials of the run's login: one connection, no second login.
        QCOMPARE(m_login->answered(), loginsBefore + 1);
        QCOMPARE(ourConnections(database), 1);
        clickButton(Form1->Button1);
        QVERIFY(!Form1->isVisible());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_sqlitePath = m_dir.filePath(QStringLiteral("faults.db"));
        startServers(m_postgres, m_mariaDb);
        m_login = std::make_unique<LoginAnswerer>(QStringLiteral("root"), testPassword());
    }

    void cleanup()
    {
        if (Form1)
            closeRecordedWindows(m_recorder);
        TQuery::setReadAheadLimits(TQuery::defaultReadAheadRows, TQuery::defaultReadAheadBytes);
    }

    void serverDropsTheConnection_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("first");  // the first command that meets the dropped connection
        for (const char *database : {"postgres", "mariadb"}) {
            for (const char *first : {"execute", "showall", "search", "filter", "fetch"})
                QTest::addRow("%s, %s first", database, first)
                    << QString::fromLatin1(database) << QString::fromLatin1(first);
        }
    }
    void serverDropsTheConnection()
    {
        QFETCH(QString, database);
        QFETCH(QString, first);
        connectionGone(database, first, [&] { dropOurConnection(database); });
    }

    // SQLite: another process holds a lock on the file. A statement that needs what the lock
    // holds waits the busy timeout, then fails; nothing hangs and the file keeps its rows.
    void fileLockedByAnotherProcess_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("statement");
        QTest::addColumn<bool>("isRefused");
        QTest::addColumn<int>("leastMs");
        QTest::addColumn<int>("mostMs");

        const QString insert = QStringLiteral("INSERT INTO t (id, name)\nVALUES (10, 'mine')");
        QTest::newRow("write lock: insert waits the default 5 s")
            << "IMMEDIATE" << QString() << insert << true << 4500 << 8000;
        QTest::newRow("write lock: a select still reads") << "IMMEDIATE" << QString() << allRows << false << 0 << 2000;
        QTest::newRow("exclusive lock: a select waits too")
            << "EXCLUSIVE" << QString() << allRows << true << 4500 << 8000;
        QTest::newRow("write lock, BUSY TIMEOUT=300")
            << "IMMEDIATE" << QStringLiteral("BUSY TIMEOUT=300\n") << insert << true << 250 << 2500;
        QTest::newRow("write lock, BUSY TIMEOUT=0")
            << "IMMEDIATE" << QStringLiteral("BUSY TIMEOUT=0\n") << insert << true << 0 << 1000;
    }
    void fileLockedByAnotherProcess()
    {
        QFETCH(QString, lock);
        QFETCH(QString, params);
        QFETCH(QString, statement);
        QFETCH(bool, isRefused);
        QFETCH(int, leastMs);
        QFETCH(int, mostMs);

        prepareSqlite(params);
        openRecordedWindows(m_recorder);
        if (QTest::currentTestFailed())
            return;

        // The other process changes a row inside its open transaction and waits on its input.
        QProcess other;
        other.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), m_sqlitePath});
        QVERIFY(other.waitForStarted());
        other.write(QStringLiteral("BEGIN %1;\nUPDATE t SET name = 'theirs' WHERE id = 1;\n").arg(lock).toUtf8());
        QTRY_VERIFY_WITH_TIMEOUT(
            sqliteShell(m_sqlitePath, QStringLiteral(".timeout 0\nBEGIN IMMEDIATE;\nROLLBACK;\n")).startsWith("FAILED"),
            10000);

        Form1->Memo1->setPlainText(statement);
        const qint64 elapsed = timedCommand(QStringLiteral("execute"));
        QVERIFY2(elapsed >= leastMs && elapsed <= mostMs, qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
        if (isRefused) {
            verifyErrorBox();
        } else {
            QVERIFY(m_recorder.boxes.isEmpty());
            QCOMPARE(gridColumn(Form1->DBGrid1, 1), (QStringList{"a", "b", "c"}));  // not their change
        }
        QCOMPARE(Form1->Memo1->toPlainText(), statement);

        // The other process gives up its change; then the same command goes through.
        other.write("ROLLBACK;\n.quit\n");
        other.closeWriteChannel();
        QVERIFY(other.waitForFinished(10000));
        QCOMPARE(sqliteShell(m_sqlitePath, QStringLiteral("SELECT group_concat(name) FROM t;")),
                 QStringLiteral("a,b,c"));
        m_recorder.boxes.clear();
        clickButton(Form1->Button4);
        if (statement.startsWith(QLatin1String("INSERT"))) {
            QCOMPARE(m_recorder.boxes.size(), 1);
            QCOMPARE(m_recorder.boxes.first().text, QStringLiteral("Запит виконано. Змінено рядків: 1."));
            QCOMPARE(sqliteShell(m_sqlitePath, QStringLiteral("SELECT count(*) FROM t WHERE id = 10;")),
                     QStringLiteral("1"));
        } else {
            QVERIFY(m_recorder.boxes.isEmpty());
            QCOMPARE(gridColumn(Form1->DBGrid1, 1), (QStringList{"a", "b", "c"}));
        }
    }

    // A file that is no database fails the connection at start-up with a clear engine failure;
    // Form1 is never made and nothing else is left behind.
    void notADatabase_data()
    {
        QTest::addColumn<QByteArray>("contents");  // null: no file at all; "dir": a directory
        QTest::addColumn<QString>("message");
        QByteArray garbage;
        for (int i = 0; i < 4096; ++i)
            garbage.append(char((i * 151 + 7) & 0xFF));
        QTest::newRow("garbage bytes") << garbage << QStringLiteral("file is not a database");
        QTest::newRow("text file") << QByteArray("SELECT * FROM t;\n").repeated(100)
                                   << QStringLiteral("file is not a database");
        QTest::newRow("SQLite header, garbage after it")
            << QByteArray("SQLite format 3\0", 16) + garbage << QStringLiteral("Cannot open the database");
        QTest::newRow("no such file") << QByteArray() << QStringLiteral("unable to open database file");
        QTest::newRow("a directory") << QByteArray("dir") << QStringLiteral("Cannot open the database");
    }
    void notADatabase()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QString, message);
        const QString path = m_dir.filePath(QStringLiteral("not-a-database"));
        QDir(path).removeRecursively();
        QFile::remove(path);
        if (contents == "dir") {
            QVERIFY(QDir().mkpath(path));
        } else if (!contents.isNull()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(contents);
        }
        useAlias(m_dir, sqliteAliasSection(QStringLiteral("ZIV"), path));

        // The connection component alone.
        {
            TDatabase database;
            database.setAliasName(QStringLiteral("ZIV"));
            database.setDatabaseName(QStringLiteral("Baza"));
            database.Loaded();
            try {
                database.Open();
                QFAIL("opened a file that is no database");
            } catch (const EDBEngineError &failure) {
                qInfo("%s", qPrintable(failure.message()));
                QVERIFY2(failure.message().startsWith(QStringLiteral("Cannot open the database")),
                         qPrintable(failure.message()));
                QVERIFY2(failure.message().contains(message), qPrintable(failure.message()));
                QVERIFY2(failure.message().contains(QStringLiteral("Database file: ") + path),
                         qPrintable(failure.message()));
            }
            QVERIFY(!database.Connected());
        }
        FreeSession();

        // The main window as start-up makes it: the failure leaves its constructor.
        m_recorder.install();
        try {
            Application->CreateForm(Form1);
            QFAIL("the main window was made over a file that is no database");
        } catch (const EDBEngineError &failure) {
            QVERIFY2(failure.message().contains(message), qPrintable(failure.message()));
        }
        QVERIFY(Form1 == nullptr);
        QVERIFY(m_recorder.boxes.isEmpty());
        FreeSession();
        m_recorder.uninstall();
        // Nothing was made where the database should be.
        if (contents.isNull())
            QVERIFY(!QFileInfo::exists(path));
        else if (contents != "dir")
            QCOMPARE(QFileInfo(path).size(), qint64(contents.size()));
    }

    // OPEN MODE=READ ONLY: rows read, changes refused, the file untouched. (File permissions do
    // not guard anything here: as root the program could write a 0444 file all the same.)
    void readOnlyOpenMode()
    {
        prepareSqlite(QStringLiteral("OPEN MODE=READ ONLY\n"));
        const QByteArray before = [&] {
            QFile file(m_sqlitePath);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        openRecordedWindows(m_recorder);
        if (QTest::currentTestFailed())
            return;

        Form1->Memo1->setPlainText(allRows);
        clickButton(Form1->Button4);
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), (QStringList{"a", "b", "c"}));

        for (const QString &change :
             {QStringLiteral("INSERT INTO t (id, name)\nVALUES (10, 'new')"), QStringLiteral("UPDATE t SET name = 'z'"),
              QStringLiteral("DROP TABLE t"), QStringLiteral("CREATE TABLE x (a)")}) {
            m_recorder.boxes.clear();
            Form1->Memo1->setPlainText(change);
            QVERIFY(timedCommand(QStringLiteral("execute")) < 2000);
            verifyErrorBox();
            QCOMPARE(Form1->Memo1->toPlainText(), change);
        }
        QFile file(m_sqlitePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);

        m_recorder.boxes.clear();
        Form1->Memo1->setPlainText(allRows);
        clickButton(Form1->Button4);
        clickButton(Form1->Button5);
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), (QStringList{"a", "b", "c"}));
    }

    // The database full (its page limit reached): the change fails whole, the rows stay, and the
    // window goes on.
    void databaseFull()
    {
        prepareSqlite();
        openRecordedWindows(m_recorder);
        if (QTest::currentTestFailed())
            return;
        Form1->Memo1->setPlainText(QStringLiteral("PRAGMA max_page_count = 4"));
        clickButton(Form1->Button4);
        QVERIFY(m_recorder.boxes.isEmpty());

        const QString insert = QStringLiteral(
            "INSERT INTO t (id, name)\nSELECT value + 100, hex(randomblob(2000))\nFROM generate_series(1, 50)");
        Form1->Memo1->setPlainText(insert);
        clickButton(Form1->Button4);
        verifyErrorBox();
        QCOMPARE(Form1->Memo1->toPlainText(), insert);
        QCOMPARE(sqliteShell(m_sqlitePath, QStringLiteral("SELECT count(*) FROM t;")), QStringLiteral("3"));
        QCOMPARE(sqliteShell(m_sqlitePath, QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));

        m_recorder.boxes.clear();
        Form1->Memo1->setPlainText(allRows);
        clickButton(Form1->Button4);
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), (QStringList{"a", "b", "c"}));
    }

    // Last: each row stops its server for good and starts a fresh one for the next.
    void serverStops_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("first");
        for (const char *database : {"postgres", "mariadb"}) {
            for (const char *first : {"execute", "search", "fetch"})
                QTest::addRow("%s, %s first", database, first)
                    << QString::fromLatin1(database) << QString::fromLatin1(first);
        }
    }
    void serverStops()
    {
        QFETCH(QString, database);
        QFETCH(QString, first);
        connectionGone(
            database, first,
            [&] {
                if (isPostgres(database))
                    m_postgres.stop();
                else
                    m_mariaDb.stop();
            },
            false);
        closeRecordedWindows(m_recorder);
        QString error;
        if (isPostgres(database))
            QVERIFY2(m_postgres.start(&error), qPrintable(error));
        else
            QVERIFY2(m_mariaDb.start(&error), qPrintable(error));
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestFaults)

#include "tst_faults.moc"
