// Show all records, Search and Filter never change data, whatever the query text holds, on
// SQLite, PostgreSQL and MariaDB; Execute runs what it is given exactly once. The database's
// state (rows, tables and columns, sequence, header fields) is read from outside the program
// before and after every step.

#include "platform/Database.h"
#include "support/FormFixture.h"
#include "support/Servers.h"

#include <QtTest>

namespace {

const QString sqliteSetUp = QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, name TEXT);\n"
                                           "INSERT INTO t VALUES (1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c');\n");
const QString sqliteState = QStringLiteral(
    "SELECT group_concat(id || '=' || v || '=' || name, ',') FROM (SELECT * FROM t ORDER BY id);\n"
    "SELECT group_concat(type || ':' || name || ':' || sql, ',') FROM (SELECT * FROM sqlite_master ORDER BY name);\n"
    "PRAGMA user_version;\n");

// Objects belong to root, the user the program logs in as.
const QString postgresSetUp =
    QStringLiteral("DROP SCHEMA public CASCADE;\n"
                   "CREATE SCHEMA public AUTHORIZATION root;\n"
                   "SET ROLE root;\n"
                   "CREATE TABLE t (id integer PRIMARY KEY, v integer, name text);\n"
                   "INSERT INTO t VALUES (1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c');\n"
                   "CREATE SEQUENCE s;\n"
                   "CREATE FUNCTION kv_touch() RETURNS integer LANGUAGE plpgsql VOLATILE AS $$\n"
                   "BEGIN INSERT INTO t VALUES ((SELECT max(id) + 1 FROM t), 0, 'touched'); RETURN 1; END $$;\n");
const QString postgresState =
    QStringLiteral("SELECT string_agg(id || '=' || v || '=' || name, ',' ORDER BY id) FROM t;\n"
                   "SELECT string_agg(table_name || '.' || column_name, ',' ORDER BY table_name, column_name)\n"
                   "  FROM information_schema.columns WHERE table_schema = 'public';\n"
                   "SELECT last_value || '/' || is_called FROM s;\n");

// t is InnoDB, m is MyISAM: a read-only transaction must guard both.
const QString mariaDbSetUp =
    QStringLiteral("DROP TABLE IF EXISTS t, m, x;\n"
                   "DROP FUNCTION IF EXISTS kv_touch;\n"
                   "DROP FUNCTION IF EXISTS kv_touch_m;\n"
                   "CREATE TABLE t (id int PRIMARY KEY, v int, name varchar(20)) ENGINE=InnoDB;\n"
                   "INSERT INTO t VALUES (1, 10, 'a'), (2, 20, 'b'), (3, 30, 'c');\n"
                   "CREATE TABLE m (id int PRIMARY KEY, v int) ENGINE=MyISAM;\n"
                   "INSERT INTO m VALUES (1, 10);\n"
                   "DELIMITER //\n"
                   "CREATE FUNCTION kv_touch() RETURNS int MODIFIES SQL DATA\n"
                   "BEGIN INSERT INTO t SELECT max(id) + 1, 0, 'touched' FROM t; RETURN 1; END//\n"
                   "CREATE FUNCTION kv_touch_m() RETURNS int MODIFIES SQL DATA\n"
                   "BEGIN UPDATE m SET v = v + 1; RETURN 1; END//\n"
                   "DELIMITER ;\n");
const QString mariaDbState =
    QStringLiteral("SELECT group_concat(id, '=', v, '=', name ORDER BY id) FROM t;\n"
                   "SELECT group_concat(id, '=', v ORDER BY id) FROM m;\n"
                   "SELECT group_concat(table_name, '.', column_name ORDER BY table_name, column_name)\n"
                   "  FROM information_schema.columns WHERE table_schema = 'kvelorna';\n");

const QString allRows = QStringLiteral("SELECT id, v, name\nFROM t\nWHERE 1 = 1\nORDER BY id");

constexpr auto stepBound = std::chrono::seconds(30);

}  // namespace

class TestDataSafety : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_sqlitePath;
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
    BoxRecorder m_recorder;
    std::unique_ptr<LoginAnswerer> m_login;

    // Fresh objects of the database named, and the alias file for it.
    bool prepare(const QString &database, QString *error)
    {
        QString output;
        if (database == QLatin1String("sqlite")) {
            QFile::remove(m_sqlitePath);
            output = sqliteShell(m_sqlitePath, sqliteSetUp);
            useAlias(m_dir, sqliteAliasSection(QStringLiteral("ZIV"), m_sqlitePath));
            *error = output;
            return output.isEmpty();
        }
        if (database == QLatin1String("postgres")) {
            useAlias(m_dir, m_postgres.aliasSection(QStringLiteral("ZIV")));
            const bool ok = m_postgres.exec(postgresSetUp, &output);
            *error = output;
            return ok;
        }
        useAlias(m_dir, m_mariaDb.aliasSection(QStringLiteral("ZIV")));
        const bool ok = m_mariaDb.exec(mariaDbSetUp, &output);
        *error = output;
        return ok;
    }

    QString state(const QString &database)
    {
        if (database == QLatin1String("sqlite"))
            return sqliteShell(m_sqlitePath, sqliteState);
        return database == QLatin1String("postgres") ? outsideExec(m_postgres, postgresState)
                                                     : outsideExec(m_mariaDb, mariaDbState);
    }

    QString rowsOfT(const QString &database) { return state(database).section(QLatin1Char('\n'), 0, 0); }

    void openWindows(const QString &database)
    {
        QString error;
        QVERIFY2(prepare(database, &error), qPrintable(error));
        openRecordedWindows(m_recorder);
    }

    // One step: "showall", or "search|column|typed" / "filter|column|typed" on the open query.
    void runStep(const QString &step)
    {
        StepBound bound(step.toStdString(), stepBound);
        const QStringList parts = step.split(QLatin1Char('|'));
        if (parts.first() == QLatin1String("showall")) {
            clickButton(Form1->Button5);
            return;
        }
        QVERIFY2(Form1->Query1->Active(), "the step needs an open query to narrow");
        Form1->DBGrid1->setSelectedIndex(parts.at(1).toInt());
        if (parts.first() == QLatin1String("search")) {
            answerDialog(Form2, parts.at(2));
            clickButton(Form1->Button3);
        } else {
            answerDialog(Form3, parts.at(2));
            clickButton(Form1->Button2);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_sqlitePath = m_dir.filePath(QStringLiteral("safety.db"));
        startServers(m_postgres, m_mariaDb);
        m_login = std::make_unique<LoginAnswerer>(QStringLiteral("root"), testPassword());
    }

    void cleanup()
    {
        if (Form1)
            closeRecordedWindows(m_recorder);
    }

    // executed goes through Execute first (what it changes there is its own, legitimate run;
    // executeChanges false: it must fail and change nothing); then every step runs over the
    // query text Execute left and must leave the database exactly as Execute left it.
    void readingCommandsNeverChangeData_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("executed");
        QTest::addColumn<bool>("executeChanges");
        QTest::addColumn<QStringList>("steps");

        const QStringList everywhere = {"sqlite", "postgres", "mariadb"};
        const QStringList showAllTwice = {"showall", "showall"};
        auto add = [](const QStringList &databases, const char *name, const QString &executed, bool executeChanges,
                      const QStringList &steps) {
            for (const QString &database : databases)
                QTest::addRow("%s: %s", qPrintable(database), name) << database << executed << executeChanges << steps;
        };

        // The third line makes Execute fail; Show all blanks it and would run the rest.
        add(everywhere, "update, all rows once blanked",
            QStringLiteral("UPDATE t\nSET v = v + 1\nWHERE nosuchcolumn = 1"), false, showAllTwice);
        add(everywhere, "delete", QStringLiteral("DELETE\nFROM t\nWHERE nosuchcolumn = 1"), false, showAllTwice);
        add(everywhere, "insert from a select",
            QStringLiteral("INSERT INTO t (id, v, name)\nSELECT id + 100, v, name FROM t\nWHERE nosuchcolumn = 1"),
            false, showAllTwice);
        add(everywhere, "drop table", QStringLiteral("DROP TABLE t\n-- all of it\n!!!"), false, showAllTwice);
        add(everywhere, "create table", QStringLiteral("CREATE TABLE x (a int)\n-- new\n!!!"), false, showAllTwice);
        add(everywhere, "alter table", QStringLiteral("ALTER TABLE t ADD COLUMN w int\n-- more\n!!!"), false,
            showAllTwice);
        add({"postgres", "mariadb"}, "truncate", QStringLiteral("TRUNCATE t\n-- all rows\n!!!"), false, showAllTwice);
        add(everywhere, "a select, then a delete", QStringLiteral("SELECT 1;\nDELETE FROM t\n!!!"), false,
            showAllTwice);
        add({"sqlite"}, "query_only switched off, then a delete",
            QStringLiteral("PRAGMA query_only = 0;\nDELETE FROM t\n!!!"), false, showAllTwice);
        add({"sqlite"}, "header field", QStringLiteral("PRAGMA user_version = 7\n-- x\n!!!"), false, showAllTwice);
        // A NUL would cut the statement before its WHERE clause: Execute must refuse it.
        add(everywhere, "NUL before the WHERE clause",
            QStringLiteral("DELETE FROM t") + QChar(0) + QStringLiteral(" WHERE id = 1\n-- x\n!!!"), false,
            showAllTwice);

        // Statements with rows that change data: Execute runs them once; narrowing or showing
        // all would run them again with a wider condition.
        const QString deleteReturning = QStringLiteral("DELETE\nFROM t\nWHERE id = 1\nRETURNING id, v, name");
        add(everywhere, "delete returning, searched", deleteReturning, true, {"search|0|id", "showall"});
        add(everywhere, "delete returning, filtered", deleteReturning, true, {"filter|2|", "showall"});
        add({"sqlite", "postgres"}, "update returning, searched",
            QStringLiteral("UPDATE t\nSET v = v + 1\nWHERE id = 1\nRETURNING id, v, name"), true,
            {"search|0|id", "showall"});
        const QString writableCte = QStringLiteral(
            "WITH d AS (DELETE FROM t WHERE id = (SELECT min(id) FROM t) RETURNING *)\nSELECT * FROM d\nWHERE true");
        add({"postgres"}, "writable CTE, searched", writableCte, true, {"search|0|id", "showall"});
        add({"postgres"}, "writable CTE, filtered", writableCte, true, {"filter|2|", "showall"});
        add({"postgres"}, "select of a writing function",
            QStringLiteral("SELECT kv_touch() AS n\nFROM t\nWHERE id = 1"), true, {"showall", "showall"});
        // PostgreSQL runs both on Execute (its simple protocol takes several statements), MariaDB
        // refuses the pair; Show all sends one statement only, in a read-only transaction.
        add({"postgres"}, "select then delete, one text",
            QStringLiteral("SELECT 1 AS n;\nDELETE FROM t\nWHERE id = (SELECT min(id) FROM t)"), true, {"showall"});
        add({"mariadb"}, "select then delete, one text",
            QStringLiteral("SELECT 1 AS n;\nDELETE FROM t\nWHERE id = (SELECT min(id) FROM t)"), false, {"showall"});

        // What the search types is an SQL expression: it may try anything.
        add(everywhere, "search appends a delete", allRows, false, {"search|0|0; DELETE FROM t; SELECT 1"});
        add({"postgres", "mariadb"}, "search calls a writing function", allRows, false, {"search|0|kv_touch()"});
        add({"mariadb"}, "search calls a function writing a MyISAM table", allRows, false, {"search|0|kv_touch_m()"});
        add({"postgres"}, "search calls nextval", allRows, false, {"search|0|nextval('s')"});
        add({"postgres"}, "search with a writable CTE in a subquery", allRows, false,
            {"search|0|(SELECT 1 FROM (WITH d AS (DELETE FROM t RETURNING 1) SELECT 1) q)"});
        add(everywhere, "filter of quotes and a delete", allRows, false, {"filter|2|'; DELETE FROM t; --"});
    }

    void readingCommandsNeverChangeData()
    {
        QFETCH(QString, database);
        QFETCH(QString, executed);
        QFETCH(bool, executeChanges);
        QFETCH(QStringList, steps);

        openWindows(database);
        if (QTest::currentTestFailed())
            return;
        const QString before = state(database);
        QVERIFY2(!before.startsWith(QLatin1String("FAILED")), qPrintable(before));

        {
            StepBound bound("execute", stepBound);
            Form1->Memo1->setPlainText(executed);
            clickButton(Form1->Button4);
        }
        const QString afterExecute = state(database);
        if (executeChanges)
            QVERIFY2(afterExecute != before, "Execute was meant to change data here");
        else
            QCOMPARE(afterExecute, before);

        for (const QString &step : steps) {
            m_recorder.boxes.clear();
            runStep(step);
            if (QTest::currentTestFailed())
                return;
            for (const RecordedBox &box : m_recorder.boxes)
                qInfo("%s → %s", qPrintable(step), qPrintable(box.text.left(200)));
            QCOMPARE(state(database), afterExecute);
        }
    }

    // Execute runs what it is given exactly once: every change shows once in the rows.
    void executeRunsStatementsOnce_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("executed");
        QTest::addColumn<QString>("box");        // the box Execute shows; empty: none, the grid opens
        QTest::addColumn<QString>("rowsAfter");  // the rows of t afterwards
        QTest::addColumn<bool>("isReadToEnd");   // the grid fetches the whole result first

        const QStringList everywhere = {"sqlite", "postgres", "mariadb"};
        const QString unchanged = QStringLiteral("1=10=a,2=20=b,3=30=c");
        auto add = [](const QStringList &databases, const char *name, const QString &executed, const QString &box,
                      const QString &rowsAfter) {
            for (const QString &database : databases)
                QTest::addRow("%s: %s", qPrintable(database), name) << database << executed << box << rowsAfter << true;
        };
        add(everywhere, "update", QStringLiteral("UPDATE t\nSET v = v + 1\nWHERE id > 0"),
            QStringLiteral("Запит виконано. Змінено рядків: 3."), QStringLiteral("1=11=a,2=21=b,3=31=c"));
        add(everywhere, "insert from a select",
            QStringLiteral("INSERT INTO t (id, v, name)\nSELECT id + 10, v, name FROM t"),
            QStringLiteral("Запит виконано. Змінено рядків: 3."),
            QStringLiteral("1=10=a,2=20=b,3=30=c,11=10=a,12=20=b,13=30=c"));
        add(everywhere, "delete returning", QStringLiteral("DELETE FROM t\nWHERE id = 1\nRETURNING id"), QString(),
            QStringLiteral("2=20=b,3=30=c"));
        add({"sqlite", "postgres"}, "two updates", QStringLiteral("UPDATE t SET v = v + 1;\nUPDATE t SET v = v + 100"),
            QStringLiteral("Запит виконано. Змінено рядків: 3."), QStringLiteral("1=111=a,2=121=b,3=131=c"));
        // One statement per text on MariaDB: the pair is the server's syntax error, and nothing runs.
        add({"mariadb"}, "two updates", QStringLiteral("UPDATE t SET v = v + 1;\nUPDATE t SET v = v + 100"),
            errorBoxText, unchanged);
        add({"postgres"}, "rows, then an update", QStringLiteral("SELECT 1 AS n;\nUPDATE t SET v = v + 1"), QString(),
            QStringLiteral("1=11=a,2=21=b,3=31=c"));
        add({"sqlite"}, "rows, then an update", QStringLiteral("SELECT 1 AS n;\nUPDATE t SET v = v + 1"),
            QStringLiteral("Запит виконано. Змінено рядків: 3."), QStringLiteral("1=11=a,2=21=b,3=31=c"));
        add({"postgres"}, "select of a writing function", QStringLiteral("SELECT kv_touch() AS n"), QString(),
            QStringLiteral("1=10=a,2=20=b,3=30=c,4=0=touched"));
        add({"mariadb"}, "select of a writing function", QStringLiteral("SELECT kv_touch() AS n"), QString(),
            QStringLiteral("1=10=a,2=20=b,3=30=c,4=0=touched"));
        // As it stands: PostgreSQL runs what follows a first result only once that result has
        // been read; closed early (the next Execute closes it), the server cancels the whole
        // text and the UPDATE never runs. Nothing runs twice or halfway.
        QTest::addRow("postgres: big rows closed early, then an update")
            << QStringLiteral("postgres")
            << QStringLiteral("SELECT g FROM generate_series(1, 300000) g;\nUPDATE t SET v = v + 1") << QString()
            << unchanged << false;
        QTest::addRow("postgres: big rows read to the end, then an update")
            << QStringLiteral("postgres")
            << QStringLiteral("SELECT g FROM generate_series(1, 300000) g;\nUPDATE t SET v = v + 1") << QString()
            << QStringLiteral("1=11=a,2=21=b,3=31=c") << true;
        add(everywhere, "a failing second row changes nothing",
            QStringLiteral("INSERT INTO t (id, v, name)\nVALUES (7, 0, 'new'), (1, 0, 'duplicate')"), errorBoxText,
            unchanged);
    }

    void executeRunsStatementsOnce()
    {
        QFETCH(QString, database);
        QFETCH(QString, executed);
        QFETCH(QString, box);
        QFETCH(QString, rowsAfter);
        QFETCH(bool, isReadToEnd);

        openWindows(database);
        if (QTest::currentTestFailed())
            return;
        {
            StepBound bound("execute", stepBound);
            Form1->Memo1->setPlainText(executed);
            clickButton(Form1->Button4);
            if (Form1->Query1->Active() && isReadToEnd)
                (void)gridColumn(Form1->DBGrid1, 0);  // to the end of the result
        }
        if (box.isEmpty()) {
            for (const RecordedBox &shown : m_recorder.boxes)
                qWarning() << "box:" << shown.text;
            QVERIFY(m_recorder.boxes.isEmpty());
            QVERIFY(Form1->Query1->Active());
        } else {
            QCOMPARE(m_recorder.boxes.size(), 1);
            QCOMPARE(m_recorder.boxes.first().text, box);
        }
        if (isReadToEnd)
            QCOMPARE(rowsOfT(database), rowsAfter);

        // Closing the query (a new Execute closes it first) runs nothing again.
        m_recorder.boxes.clear();
        Form1->Memo1->setPlainText(QStringLiteral("SELECT 1"));
        clickButton(Form1->Button4);
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(rowsOfT(database), rowsAfter);
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestDataSafety)

#include "tst_datasafety.moc"
