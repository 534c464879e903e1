// Connections that come back, under the real main window: the server, a relay or a pooler drops
// the program's connection; the command that meets the loss reports it, the next command connects
// again with the alias's settings and the credentials the user gave, the editor keeps its text,
// and nothing the program ran is ever run a second time by it.

#include "platform/Database.h"
#include "platform/LoginDialog.h"
#include "support/ClusterChecks.h"
#include "support/Clusters.h"
#include "support/DelayProxy.h"
#include "support/FormFixture.h"
#include "support/Pgbouncer.h"
#include "support/ServerProcess.h"
#include "support/Servers.h"

#include <QLocale>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

const QString lostLead = QStringLiteral("Query1: З'єднання з сервером бази даних розірвано");
const QString nextConnects = QStringLiteral("Наступна команда з'єднається знову");
const QString transactionLost = QStringLiteral("Відкриту транзакцію втрачено");
const QString wasIdle = QStringLiteral("з'єднання простоювало");
// A server's close that reaches the program only after its command has sent the statement is met
// by that statement at once: then it says so instead.
const QString wasJustSent = QStringLiteral("(запит виконувався 0 с)");

// Whether a loss text tells when the loss was met as expected.
bool tellsWhen(const QString &text, const QString &when)
{
    return text.contains(when) || (when == wasIdle && text.contains(wasJustSent));
}
const QString wasRunning = QStringLiteral("запит виконувався");
const QString engineLost = QStringLiteral("Connection to the database server lost");
const QString restLost = QStringLiteral("Query1: Решту результату втрачено");

const QString postgresSetUp = QStringLiteral("SET client_min_messages = warning;\n"
                                             "DROP TABLE IF EXISTS t;\n"
                                             "CREATE TABLE t (id integer PRIMARY KEY, name text);\n"
                                             "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');\n"
                                             "ALTER TABLE t OWNER TO root;\n");
const QString mariaDbSetUp = QStringLiteral("DROP TABLE IF EXISTS t;\n"
                                            "CREATE TABLE t (id int PRIMARY KEY, name varchar(20)) ENGINE=InnoDB;\n"
                                            "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');\n");

const QString allRows = QStringLiteral("SELECT id, name\nFROM t\nWHERE 1 = 1\nORDER BY id");
const QString insertRow = QStringLiteral("INSERT INTO t (id, name)\nVALUES (10, 'new')");
const QStringList threeNames{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};

// Far more rows than the first batch: with nothing read ahead the result stays open on the server.
const QString postgresManyRows =
    QStringLiteral("SELECT g AS id, repeat('x', 200) AS name\nFROM generate_series(1, 300000) g\nWHERE true");
const QString mariaDbManyRows =
    QStringLiteral("SELECT seq AS id, repeat('x', 200) AS name\nFROM seq_1_to_300000\nWHERE true");

constexpr auto stepHang = 90s;

// Another client of a server or pooler, beside the program: what one statement gave, or the
// failure, and how long the login and the statement took.
struct OtherClient
{
    QString value;
    QString error;
    qint64 ms = 0;
};

OtherClient otherClient(int port, const QByteArray &statement)
{
    OtherClient result;
    QElapsedTimer timer;
    timer.start();
    try {
        const auto connection =
            openMembers("POSTGRESQL", memberParams(QStringLiteral("127.0.0.1"), QString::number(port)));
        result.value = QString::fromUtf8(firstValue(*connection, statement));
    } catch (const engine::EngineError &error) {
        result.error = error.text();
    }
    result.ms = timer.elapsed();
    return result;
}

}  // namespace

class TestReconnect : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
    std::unique_ptr<LoginAnswerer> m_login;
    BoxRecorder m_recorder;

    static bool isPostgres(const QString &database) { return database != QLatin1String("mariadb"); }

    QString outside(const QString &database, const QString &sql) const
    {
        return isPostgres(database) ? outsideExec(m_postgres, sql) : outsideExec(m_mariaDb, sql);
    }

    int rowsOfT(const QString &database) const
    {
        bool isNumber = false;
        const int n = outside(database, QStringLiteral("SELECT count(*) FROM t;")).toInt(&isNumber);
        return isNumber ? n : -1;
    }

    // The sessions of root on the server: the program's, straight or through a relay or pooler.
    int ourSessions(const QString &database) const
    {
        const QString count =
            outside(database, isPostgres(database)
                                  ? QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = 'root';")
                                  : QStringLiteral("SELECT count(*) FROM information_schema.processlist "
                                                   "WHERE user = 'root' AND host LIKE '127.0.0.1:%';"));
        bool isNumber = false;
        const int n = count.toInt(&isNumber);
        return isNumber ? n : -1;
    }

    // The server ends the program's sessions (pg_terminate_backend, KILL CONNECTION) and has let
    // go of them before the test goes on.
    void endOurSessions(const QString &database)
    {
        if (isPostgres(database)) {
            const QString ended =
                outside(database, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                                 "WHERE usename = 'root';"));
            QVERIFY2(!ended.isEmpty()
                         && ended.split(QLatin1Char('\n')).count(QStringLiteral("t"))
                                == ended.count(QLatin1Char('\n')) + 1,
                     qPrintable(ended));
        } else {
            const QString ids = outside(database, QStringLiteral("SELECT id FROM information_schema.processlist "
                                                                 "WHERE user = 'root' AND host LIKE '127.0.0.1:%';"));
            QVERIFY2(!ids.isEmpty() && !ids.startsWith(QLatin1String("FAILED")), qPrintable(ids));
            for (const QString &id : ids.split(QLatin1Char('\n')))
                QCOMPARE(outside(database, QStringLiteral("KILL CONNECTION %1;").arg(id.trimmed())), QString());
        }
        QTRY_COMPARE_WITH_TIMEOUT(ourSessions(database), 0, 10000);
    }

    void prepareTable(const QString &database)
    {
        const QString failure = outside(database, isPostgres(database) ? postgresSetUp : mariaDbSetUp);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void openWindows() { openRecordedWindows(m_recorder); }

    // Execute over the editor's new text, within a bound.
    void execute(const QString &text)
    {
        m_recorder.boxes.clear();
        Form1->Memo1->setPlainText(text);
        StepBound bound("execute", stepHang);
        clickButton(Form1->Button4);
        qInfo("execute: %lld ms", bound.elapsedMs());
    }

    // Execute ran the statement and shows its rows; the editor keeps its text.
    void verifyRowsShown(const QString &text, int column, const QStringList &values)
    {
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QVERIFY(Form1->Query1->Active());
        QCOMPARE(gridColumn(Form1->DBGrid1, column), values);
        QCOMPARE(Form1->Memo1->toPlainText(), text);
    }

    // Execute met the loss: its one fixed box, whose details tell the loss, when it was met,
    // whether an open transaction went with it, that the next command connects again, and the
    // engine's own text; the grid blank, the editor's text kept.
    void verifyLossBox(const QString &text, const QString &when, bool withTransaction)
    {
        QCOMPARE(m_recorder.boxes.size(), 1);
        const RecordedBox box = m_recorder.boxes.first();
        qInfo("details: %s", qPrintable(box.details));
        QCOMPARE(box.text, errorBoxText);
        QCOMPARE(box.caption, errorBoxCaption);
        QVERIFY2(box.details.startsWith(lostLead), qPrintable(box.details));
        QVERIFY2(tellsWhen(box.details, when), qPrintable(box.details));
        QVERIFY2(box.details.contains(nextConnects), qPrintable(box.details));
        QVERIFY2(box.details.contains(engineLost), qPrintable(box.details));
        QCOMPARE(box.details.count(transactionLost), withTransaction ? 1 : 0);
        QVERIFY(!Form1->Query1->Active());
        QVERIFY(isGridBlank(Form1->DBGrid1));
        QCOMPARE(Form1->Memo1->toPlainText(), text);
    }

    // What lies between the program and the server on the way a row of data names.
    struct Path
    {
        std::unique_ptr<DelayProxy> relay;
        std::unique_ptr<Pgbouncer> pooler;
    };

    // Starts what stands on the way WAY to DATABASE's server and points the alias at it: "direct",
    // "relay" (a relay that can cut the connections) or a pool mode of pgbouncer's ("transaction",
    // "session").
    void startPath(const QString &database, const QString &way, Path &path)
    {
        QString error;
        if (way == QLatin1String("relay")) {
            path.relay = std::make_unique<DelayProxy>(isPostgres(database) ? m_postgres.port() : m_mariaDb.port(), 0ms);
            QVERIFY2(path.relay->start(&error), qPrintable(error));
        } else if (way != QLatin1String("direct")) {
            path.pooler = std::make_unique<Pgbouncer>(m_postgres);
            path.pooler->setPoolMode(way);
            QVERIFY2(path.pooler->start(&error), qPrintable(error));
        }
        useAlias(m_dir, aliasFor(database, path.relay.get(), path.pooler.get()));
    }

    // The table t as it starts, what stands on the way, the alias over it, and the three windows open.
    void openOver(const QString &database, const QString &way, Path &path)
    {
        prepareTable(database);
        if (QTest::currentTestFailed())
            return;
        startPath(database, way, path);
        if (QTest::currentTestFailed())
            return;
        openWindows();
    }
    void openOver(const QString &database)
    {
        Path direct;
        openOver(database, QStringLiteral("direct"), direct);
    }

    // The alias over the way given: straight to the server, through a relay, or through pgbouncer.
    QString aliasFor(const QString &database, const DelayProxy *relay, const Pgbouncer *pooler) const
    {
        if (pooler)
            return pooler->aliasSection(QStringLiteral("ZIV"));
        QString section = isPostgres(database) ? m_postgres.aliasSection(QStringLiteral("ZIV"))
                                               : m_mariaDb.aliasSection(QStringLiteral("ZIV"));
        if (relay) {
            const int serverPort = isPostgres(database) ? m_postgres.port() : m_mariaDb.port();
            section.replace(QStringLiteral("PORT=%1\n").arg(serverPort),
                            QStringLiteral("PORT=%1\n").arg(relay->port()));
        }
        return section;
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
        destroyWindows();
        FreeSession();
        m_recorder.uninstall();
        TQuery::setReadAheadLimits(TQuery::defaultReadAheadRows, TQuery::defaultReadAheadBytes);
        m_login->answerWith(testPassword());
    }

    // The connection dropped between two commands, in each way it happens. The INSERT that meets
    // the loss is reported and never run (not by a silent reconnect of the client library either);
    // the SELECT after it connects again and shows the rows, with no login asked for.
    void lossBetweenCommands_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("way");   // direct, relay, transaction or session (pgbouncer's pooling)
        QTest::addColumn<QString>("loss");  // end (the server ends the session), restart, cut
        QTest::newRow("postgres, backend terminated") << "postgres"
                                                      << "direct"
                                                      << "end";
        QTest::newRow("postgres, server restarted") << "postgres"
                                                    << "direct"
                                                    << "restart";
        QTest::newRow("postgres, relay's idle timeout") << "postgres"
                                                        << "relay"
                                                        << "cut";
        QTest::newRow("mariadb, connection killed") << "mariadb"
                                                    << "direct"
                                                    << "end";
        QTest::newRow("mariadb, server restarted") << "mariadb"
                                                   << "direct"
                                                   << "restart";
        QTest::newRow("mariadb, relay's idle timeout") << "mariadb"
                                                       << "relay"
                                                       << "cut";
        QTest::newRow("pgbouncer transaction pooling restarted") << "postgres"
                                                                 << "transaction"
                                                                 << "restart";
        QTest::newRow("pgbouncer session pooling restarted") << "postgres"
                                                             << "session"
                                                             << "restart";
    }
    void lossBetweenCommands()
    {
        QFETCH(QString, database);
        QFETCH(QString, way);
        QFETCH(QString, loss);
        const int loginsBefore = m_login->answered();
        Path path;
        openOver(database, way, path);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_login->answered(), loginsBefore + 1);

        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);

        if (loss == QLatin1String("end")) {
            endOurSessions(database);
        } else if (loss == QLatin1String("cut")) {
            path.relay->cutAll();
            QTRY_COMPARE_WITH_TIMEOUT(ourSessions(database), 0, 10000);
        } else if (path.pooler) {
            QString error;
            QVERIFY2(path.pooler->restart(&error), qPrintable(error));
        } else {
            QString error;
            QVERIFY2(isPostgres(database) ? m_postgres.restart(&error) : m_mariaDb.restart(&error), qPrintable(error));
        }
        if (QTest::currentTestFailed())
            return;

        execute(insertRow);
        verifyLossBox(insertRow, wasIdle, false);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(rowsOfT(database), 3);

        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);
        QCOMPARE(rowsOfT(database), 3);
        QCOMPARE(m_login->answered(), loginsBefore + 1);  // the kept credentials, no new login
    }

    // The session ended while an INSERT runs (a server-side sleep keeps it running): the
    // failure says the statement was running, the row is not there, and the reconnect does not
    // run the INSERT again.
    void lossWhileInsertRuns_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("runningCheck");  // counts our statement while it runs
        QTest::newRow("postgres, backend terminated")
            << "postgres"
            << "INSERT INTO t (id, name)\nSELECT 10, 'slow'\nFROM pg_sleep(60)"
            << "SELECT count(*) FROM pg_stat_activity WHERE usename = 'root' AND state = 'active' "
               "AND query LIKE 'INSERT INTO t%';";
        QTest::newRow("mariadb, connection killed")
            << "mariadb"
            << "INSERT INTO t (id, name)\nSELECT 10, 'slow'\nFROM seq_1_to_1\nWHERE SLEEP(60) = 0"
            << "SELECT count(*) FROM information_schema.processlist WHERE user = 'root' "
               "AND info LIKE 'INSERT INTO t%';";
    }
    void lossWhileInsertRuns()
    {
        QFETCH(QString, database);
        QFETCH(QString, statement);
        QFETCH(QString, runningCheck);
        openOver(database);
        if (QTest::currentTestFailed())
            return;

        // From outside, once the server runs the INSERT: the session ended under it.
        std::atomic<bool> wasEnded = false;
        std::thread ender([&] {
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < 30000 && outside(database, runningCheck) != QLatin1String("1"))
                std::this_thread::sleep_for(50ms);
            if (isPostgres(database)) {
                wasEnded = outside(database, QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                                            "WHERE usename = 'root';"))
                           == QLatin1String("t");
            } else {
                const QString id =
                    outside(database, QStringLiteral("SELECT id FROM information_schema.processlist "
                                                     "WHERE user = 'root' AND info LIKE 'INSERT INTO t%';"));
                wasEnded = outside(database, QStringLiteral("KILL CONNECTION %1;").arg(id)).isEmpty();
            }
        });
        execute(statement);
        ender.join();
        QVERIFY(wasEnded);
        verifyLossBox(statement, wasRunning, false);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(ourSessions(database), 0, 10000);
        QCOMPARE(rowsOfT(database), 3);

        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);
        QCOMPARE(rowsOfT(database), 3);
    }

    // The user's open transaction goes with the connection: the failure says so, once; the next
    // loss, on the new connection without a transaction, does not say it again.
    void openTransactionLost_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("begin");
        QTest::newRow("postgres") << "postgres"
                                  << "BEGIN";
        QTest::newRow("mariadb") << "mariadb"
                                 << "START TRANSACTION";
    }
    void openTransactionLost()
    {
        QFETCH(QString, database);
        QFETCH(QString, begin);
        openOver(database);
        if (QTest::currentTestFailed())
            return;

        execute(begin);
        execute(insertRow);
        QCOMPARE(m_recorder.boxes.size(), 1);
        QCOMPARE(m_recorder.boxes.first().text, QStringLiteral("Запит виконано. Змінено рядків: 1."));
        QCOMPARE(rowsOfT(database), 3);  // not committed

        endOurSessions(database);
        if (QTest::currentTestFailed())
            return;
        execute(allRows);
        verifyLossBox(allRows, wasIdle, true);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(rowsOfT(database), 3);
        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);

        endOurSessions(database);
        if (QTest::currentTestFailed())
            return;
        execute(allRows);
        verifyLossBox(allRows, wasIdle, false);
        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);
        QCOMPARE(rowsOfT(database), 3);
    }

    // Search and Filter meet the loss: the general error display tells it with the same words;
    // the query's text and the editor stay, and Execute then connects again.
    void searchOrFilterAfterLoss_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("command");
        for (const char *database : {"postgres", "mariadb"}) {
            for (const char *command : {"search", "filter"})
                QTest::addRow("%s, %s", database, command)
                    << QString::fromLatin1(database) << QString::fromLatin1(command);
        }
    }
    void searchOrFilterAfterLoss()
    {
        QFETCH(QString, database);
        QFETCH(QString, command);
        openOver(database);
        if (QTest::currentTestFailed())
            return;
        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);
        Form1->DBGrid1->setCurrentIndex(Form1->DBGrid1->model()->index(0, 1));  // the column "name"

        endOurSessions(database);
        if (QTest::currentTestFailed())
            return;
        m_recorder.boxes.clear();
        {
            StepBound bound(command.toStdString(), stepHang);
            if (command == QLatin1String("search")) {
                answerDialog(Form2, QStringLiteral("'b'"));
                clickButton(Form1->Button3);
            } else {
                answerDialog(Form3, QStringLiteral("b"));
                clickButton(Form1->Button2);
            }
        }
        QCOMPARE(m_recorder.boxes.size(), 1);
        const RecordedBox box = m_recorder.boxes.first();
        qInfo("shown: %s", qPrintable(box.text));
        QCOMPARE(box.caption, Application->Title());
        QCOMPARE(box.flags, int(MB_OK | MB_ICONERROR));
        QVERIFY2(box.text.startsWith(lostLead), qPrintable(box.text));
        QVERIFY2(box.text.contains(nextConnects), qPrintable(box.text));
        QVERIFY2(tellsWhen(box.text, wasIdle), qPrintable(box.text));
        QVERIFY(!Form1->Query1->Active());
        QCOMPARE(Form1->Memo1->toPlainText(), allRows);

        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);
    }

    // The server no longer takes the password kept from the first login: the login dialog comes
    // again. Cancelled, that command fails as a refused connection does; answered with the new
    // password, the next one runs.
    void keptCredentialsRefused()
    {
        const int loginsBefore = m_login->answered();
        openOver(QStringLiteral("postgres"));
        if (QTest::currentTestFailed())
            return;
        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);

        const QString newPassword = QStringLiteral("Kv-other-4ph");
        QCOMPARE(outside(QStringLiteral("postgres"),
                         QStringLiteral("ALTER ROLE root PASSWORD %1;").arg(serverprocess::sqlLiteral(newPassword))),
                 QString());
        const auto restore = qScopeGuard([this] {
            outside(QStringLiteral("postgres"),
                    QStringLiteral("ALTER ROLE root PASSWORD %1;").arg(serverprocess::sqlLiteral(testPassword())));
        });
        endOurSessions(QStringLiteral("postgres"));
        if (QTest::currentTestFailed())
            return;
        execute(allRows);
        verifyLossBox(allRows, wasIdle, false);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_login->answered(), loginsBefore + 1);

        m_login->cancel();
        execute(allRows);
        QCOMPARE(m_login->answered(), loginsBefore + 2);
        QCOMPARE(m_login->captions.last(), QStringLiteral("Database Login"));
        QCOMPARE(m_recorder.boxes.size(), 1);
        QCOMPARE(m_recorder.boxes.first().text, errorBoxText);
        QVERIFY2(m_recorder.boxes.first().details.contains(QStringLiteral("Cannot connect to database 'Baza'")),
                 qPrintable(m_recorder.boxes.first().details));
        QVERIFY(!Form1->Query1->Active());
        QCOMPARE(Form1->Memo1->toPlainText(), allRows);

        m_login->answerWith(newPassword);
        execute(allRows);
        QCOMPARE(m_login->answered(), loginsBefore + 3);
        QCOMPARE(m_login->captions.last(), QStringLiteral("Database Login"));
        verifyRowsShown(allRows, 1, threeNames);
    }

    // A result kept open beyond the read-ahead loses its connection while the grid shows it:
    // Ctrl+End reports the rest lost and how many rows the grid keeps; the rows stay, and the
    // next Execute connects again.
    void openResultLost_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("loss");
        QTest::newRow("postgres, backend terminated") << "postgres"
                                                      << "direct"
                                                      << "end";
        QTest::newRow("postgres, relay's idle timeout") << "postgres"
                                                        << "relay"
                                                        << "cut";
        QTest::newRow("mariadb, connection killed") << "mariadb"
                                                    << "direct"
                                                    << "end";
        QTest::newRow("mariadb, relay's idle timeout") << "mariadb"
                                                       << "relay"
                                                       << "cut";
        QTest::newRow("pgbouncer transaction pooling, backend terminated") << "postgres"
                                                                           << "transaction"
                                                                           << "end";
    }
    void openResultLost()
    {
        QFETCH(QString, database);
        QFETCH(QString, way);
        QFETCH(QString, loss);
        TQuery::setReadAheadLimits(0, 0);
        Path path;
        openOver(database, way, path);
        if (QTest::currentTestFailed())
            return;

        const QString text = isPostgres(database) ? postgresManyRows : mariaDbManyRows;
        execute(text);
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QVERIFY(Form1->Query1->Active());
        QVERIFY(!Form1->Query1->isAllFetched());
        const qint64 rowsBefore = Form1->Query1->rows().rowCount();

        if (loss == QLatin1String("end"))
            endOurSessions(database);
        else
            path.relay->cutAll();
        if (QTest::currentTestFailed())
            return;

        m_recorder.boxes.clear();
        {
            StepBound bound("Ctrl+End", stepHang);
            Form1->DBGrid1->setFocus();
            QTest::keyClick(Form1->DBGrid1, Qt::Key_End, Qt::ControlModifier);
        }
        const qint64 rowsKept = Form1->Query1->rows().rowCount();
        qInfo("rows before: %lld, kept: %lld", static_cast<long long>(rowsBefore), static_cast<long long>(rowsKept));
        QCOMPARE(m_recorder.boxes.size(), 1);
        const RecordedBox box = m_recorder.boxes.first();
        qInfo("shown: %s", qPrintable(box.text));
        QCOMPARE(box.caption, Application->Title());
        QVERIFY2(box.text.startsWith(restLost), qPrintable(box.text));
        QVERIFY2(box.text.contains(QStringLiteral("У таблиці лишилося рядків: %1.").arg(QLocale().toString(rowsKept))),
                 qPrintable(box.text));
        QVERIFY2(box.text.contains(nextConnects), qPrintable(box.text));
        QVERIFY(rowsKept >= rowsBefore && rowsKept < 300000);
        QCOMPARE(Form1->DBGrid1->model()->rowCount(), int(rowsKept));
        QCOMPARE(Form1->Memo1->toPlainText(), text);

        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);
    }

    // pgbouncer's pooling with one server connection, measured through the window and a second
    // client: what holds (the login, each command, Esc, the user's transaction on one backend)
    // and what does not (a SET reaching the other client, an open result holding the server
    // connection), written down as figures.
    void pooledConnectionsMeasured_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("transaction pooling") << "transaction";
        QTest::newRow("session pooling") << "session";
    }
    void pooledConnectionsMeasured()
    {
        QFETCH(QString, mode);
        const bool isTransactionPooling = mode == QLatin1String("transaction");
        prepareTable(QStringLiteral("postgres"));
        if (QTest::currentTestFailed())
            return;
        QString error;
        Pgbouncer pooler(m_postgres);
        pooler.setPoolMode(mode);
        pooler.setPoolSize(2);
        pooler.setQueryWaitTimeout(2);
        QVERIFY2(pooler.start(&error), qPrintable(error));
        useAlias(m_dir, pooler.aliasSection(QStringLiteral("ZIV")));
        TQuery::setReadAheadLimits(0, 0);
        const int loginsBefore = m_login->answered();
        openWindows();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_login->answered(), loginsBefore + 1);

        // Every command: Execute, Show all records, Search, Filter.
        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);
        clickButton(Form1->Button5);
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        Form1->DBGrid1->setCurrentIndex(Form1->DBGrid1->model()->index(0, 1));
        answerDialog(Form2, QStringLiteral("'b'"));
        clickButton(Form1->Button3);
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), QStringList{QStringLiteral("b")});
        Form1->DBGrid1->setCurrentIndex(Form1->DBGrid1->model()->index(0, 1));
        answerDialog(Form3, QStringLiteral("b"));
        clickButton(Form1->Button2);
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), QStringList{QStringLiteral("b")});

        // The user's transaction keeps its backend while another client is served by the other.
        const QString pid = QStringLiteral("SELECT CAST(pg_backend_pid() AS text) AS pid");
        execute(QStringLiteral("BEGIN"));
        execute(pid);
        const QString ours = gridColumn(Form1->DBGrid1, 0).value(0);
        execute(insertRow);
        const OtherClient beside = otherClient(pooler.port(), "SELECT pg_backend_pid()");
        execute(pid);
        const QString oursAgain = gridColumn(Form1->DBGrid1, 0).value(0);
        qInfo("transaction: our backend %s, then %s; the other client's %s %s", qPrintable(ours), qPrintable(oursAgain),
              qPrintable(beside.value), qPrintable(beside.error));
        QCOMPARE(oursAgain, ours);
        QVERIFY2(beside.error.isEmpty(), qPrintable(beside.error));
        QVERIFY(beside.value != ours);
        execute(QStringLiteral("ROLLBACK"));
        QCOMPARE(rowsOfT(QStringLiteral("postgres")), 3);

        // Esc stops a statement: pgbouncer passes the cancel to the backend running it.
        EscWhenRunning esc;
        execute(QStringLiteral("SELECT pg_sleep(60)"));
        esc.stop();
        QVERIFY(esc.wasWindowShown());
        const qint64 stopMs = esc.msSinceEsc();
        qInfo("Esc through pgbouncer: the statement ended %lld ms after it", stopMs);
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QVERIFY(stopMs < 20000);
        execute(allRows);
        verifyRowsShown(allRows, 1, threeNames);

        // A SET of the window's, and another client then served by the same backend.
        execute(QStringLiteral("SET statement_timeout = '4321ms'"));
        QString seen;
        for (int i = 0; i < 4; ++i)  // two backends: each of them once at least
            seen += otherClient(pooler.port(), "SHOW statement_timeout").value + QLatin1Char(' ');
        qInfo("another client's statement_timeout after the window's SET: %s", qPrintable(seen));
        if (isTransactionPooling)
            QVERIFY2(seen.contains(QLatin1String("4321ms")), qPrintable(seen));
        else
            QVERIFY2(!seen.contains(QLatin1String("4321ms")), qPrintable(seen));
        execute(QStringLiteral("RESET statement_timeout"));

        // The server connection ended between two commands: transaction pooling hands the next
        // command another server connection and the window sees nothing; session pooling closes
        // the window's connection with it.
        endOurSessions(QStringLiteral("postgres"));
        if (QTest::currentTestFailed())
            return;
        execute(allRows);
        qInfo("the backend ended between commands: %s",
              m_recorder.boxes.isEmpty() ? "nothing shown" : qPrintable(m_recorder.describe()));
        if (isTransactionPooling) {
            verifyRowsShown(allRows, 1, threeNames);
        } else {
            QCOMPARE(m_recorder.boxes.size(), 1);
            QVERIFY2(m_recorder.boxes.first().details.contains(engineLost), qPrintable(m_recorder.describe()));
        }
    }

    // pgbouncer with one server connection (pool_size=1): a result the window keeps open beyond
    // the read-ahead holds that connection in either pooling mode, so another client waits and
    // fails with query_wait_timeout; read to its end, it lets go under transaction pooling only.
    void openResultHoldsThePooledConnection_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("transaction pooling") << "transaction";
        QTest::newRow("session pooling") << "session";
    }
    void openResultHoldsThePooledConnection()
    {
        QFETCH(QString, mode);
        QString error;
        Pgbouncer pooler(m_postgres);
        pooler.setPoolMode(mode);
        pooler.setPoolSize(1);
        pooler.setQueryWaitTimeout(2);
        QVERIFY2(pooler.start(&error), qPrintable(error));
        useAlias(m_dir, pooler.aliasSection(QStringLiteral("ZIV")));
        TQuery::setReadAheadLimits(0, 0);
        openWindows();
        if (QTest::currentTestFailed())
            return;

        const OtherClient before = otherClient(pooler.port(), "SELECT 1");
        qInfo("another client before the window's first command: %lld ms, value '%s', error '%s'", before.ms,
              qPrintable(before.value), qPrintable(before.error.simplified()));
        execute(postgresManyRows);
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QVERIFY(Form1->Query1->Active());
        QVERIFY(!Form1->Query1->isAllFetched());
        const OtherClient whileOpen = otherClient(pooler.port(), "SELECT 1");
        qInfo("another client while the result is open: %lld ms, value '%s', error '%s'", whileOpen.ms,
              qPrintable(whileOpen.value), qPrintable(whileOpen.error.simplified()));
        QVERIFY2(whileOpen.error.contains(QLatin1String("query_wait_timeout")), qPrintable(whileOpen.error));
        QVERIFY(whileOpen.ms >= 1500);
        // The window's own result is untouched by the other client's wait.
        QVERIFY(Form1->Query1->Active());

        {
            StepBound bound("Ctrl+End", stepHang);
            Form1->DBGrid1->setFocus();
            QTest::keyClick(Form1->DBGrid1, Qt::Key_End, Qt::ControlModifier);
        }
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.describe()));
        QVERIFY(Form1->Query1->isAllFetched());
        QCOMPARE(Form1->Query1->rows().rowCount(), 300000);
        const OtherClient afterEnd = otherClient(pooler.port(), "SELECT 1");
        qInfo("another client once the result was read to its end: %lld ms, value '%s', error '%s'", afterEnd.ms,
              qPrintable(afterEnd.value), qPrintable(afterEnd.error.simplified()));
        if (mode == QLatin1String("transaction"))
            QCOMPARE(afterEnd.value, QStringLiteral("1"));
        else
            QVERIFY2(afterEnd.error.contains(QLatin1String("query_wait_timeout")), qPrintable(afterEnd.error));
    }

    // A host list with TARGET SESSION=read-write: the primary stops and the standby is
    // promoted between two commands; the reconnect follows TARGET SESSION to the promoted
    // server.
    void hostListFollowsPromotion()
    {
        PostgresReplicaPair pair;
        QString error;
        QVERIFY2(pair.start(&error), qPrintable(error));
        QString output;
        QVERIFY2(pair.execPrimary(QStringLiteral("CREATE TABLE goods (id integer PRIMARY KEY, name text);\n"
                                                 "INSERT INTO goods VALUES (1, 'хліб');\n"
                                                 "ALTER TABLE goods OWNER TO root;\n"),
                                  &output),
                 qPrintable(output));
        QVERIFY2(pair.waitForStandby(&error), qPrintable(error));
        useAlias(m_dir, memberAlias("POSTGRESQL", QStringLiteral("127.0.0.1,127.0.0.1"),
                                    QStringLiteral("%1,%2").arg(pair.primaryPort()).arg(pair.standbyPort()),
                                    QStringLiteral("read-write")));
        openWindows();
        if (QTest::currentTestFailed())
            return;
        const QString where = QStringLiteral(
            "SELECT CAST(pg_is_in_recovery() AS text) AS standby, current_setting('port') AS port, name\n"
            "FROM goods");
        execute(where);
        verifyRowsShown(where, 1, QStringList{QString::number(pair.primaryPort())});

        pair.stopPrimary();
        QVERIFY2(pair.execStandby(QStringLiteral("SELECT pg_promote(true, 30);"), &output), qPrintable(output));
        QCOMPARE(output.trimmed(), QStringLiteral("t"));

        execute(where);
        verifyLossBox(where, wasIdle, false);
        if (QTest::currentTestFailed())
            return;
        execute(where);
        verifyRowsShown(where, 0, QStringList{QStringLiteral("false")});
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), QStringList{QString::number(pair.standbyPort())});
        QCOMPARE(gridColumn(Form1->DBGrid1, 2), QStringList{QStringLiteral("хліб")});
        destroyWindows();
        FreeSession();
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestReconnect)

#include "tst_reconnect.moc"
