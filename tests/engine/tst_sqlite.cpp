#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"
#include "engine/Session.h"
#include "engine/SqliteDriver.h"
#include "support/EngineCalls.h"
#include "support/Servers.h"

#include <QtTest>

#include <chrono>
#include <optional>
#include <thread>

using engine::Connection;
using engine::EngineError;
using engine::ErrorCode;
using engine::ParamList;
using engine::RowCache;

namespace {

struct Result
{
    QStringList columns;
    RowCache rows;
    // -1 means that there is no count, as after a SELECT; 0 would mean a change that touched no
    // rows.
    qint64 rowsAffected = -1;
    bool hasResultSet = false;
};

// Executes the text and reads its result to the end. The cursor is destroyed on return, so the
// statement is over before the caller starts another on the same connection.
Result run(Connection &connection, const QByteArray &statement, bool readOnly = false)
{
    auto cursor = connection.execute(statement, readOnly);
    Result result;
    result.hasResultSet = cursor->hasResultSet();
    result.rowsAffected = cursor->rowsAffected();
    result.columns = cursor->columnNames();
    // The cache gets its width from the column names, so they have to be read before the first
    // fetch.
    result.rows = RowCache(int(result.columns.size()));
    // fetch() returns how many rows it added, and 0 ends the loop. A failure while fetching leaves
    // run() as an exception.
    while (cursor->fetch(result.rows, 1000) > 0) {
    }
    return result;
}

// Returns the first column of a result with exactly one row. With no row or several it returns a
// marker text, so the caller's comparison fails instead of reading a row that is not there.
QByteArray single(Connection &connection, const QByteArray &statement)
{
    const Result result = run(connection, statement);
    return result.rows.rowCount() == 1 ? result.rows.value(0, 0).toByteArray() : QByteArray("<no row>");
}

}  // namespace

class TestSqlite : public QObject
{
    Q_OBJECT

private:
    // The directory and the databases in it are deleted when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_path;

    std::unique_ptr<Connection> open(const ParamList &extra = {})
    {
        ParamList params{{QStringLiteral("DATABASE NAME"), m_path}};
        params += extra;
        return engine::openSqlite(params, QByteArray());
    }

private Q_SLOTS:
    void init()
    {
        // A fresh database for every test: an empty file is an empty SQLite database.
        m_path = m_dir.filePath(QStringLiteral("%1.db").arg(QTest::currentTestFunction()));
        QFile::remove(m_path);
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        auto connection = open();
        run(*connection,
            "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB);"
            "INSERT INTO t VALUES (1, 'Привіт', NULL), (2, '👍🏽 ok', x'00ff'), (3, '', 'abc');");
    }

    void selectRoundTripsUtf8AndNull()
    {
        auto connection = open();
        // The checks below address rows by index and so need the ORDER BY. The column without an
        // alias is named after its expression, 1.5.
        const Result result = run(*connection, "SELECT id, name AS \"Ім'я\", data, 1.5 FROM t ORDER BY id");
        QVERIFY(result.hasResultSet);
        QCOMPARE(result.rowsAffected, -1);
        QCOMPARE(result.columns, (QStringList{"id", QStringLiteral("Ім'я"), "data", "1.5"}));
        QCOMPARE(result.rows.rowCount(), 3);
        QCOMPARE(result.rows.value(0, 1), QByteArrayView("Привіт"));
        QCOMPARE(result.rows.value(1, 1), QByteArrayView("👍🏽 ok"));
        QVERIFY(result.rows.isNull(0, 2));
        QVERIFY(!result.rows.isNull(2, 1));
        QCOMPARE(result.rows.value(2, 1), QByteArrayView(""));
        // A BLOB shows as hex digits; text in a column declared BLOB stays text.
        QCOMPARE(result.rows.value(1, 2), QByteArrayView("0x00FF"));
        QCOMPARE(result.rows.value(2, 2), QByteArrayView("abc"));
        QCOMPARE(result.rows.value(0, 0), QByteArrayView("1"));
        QCOMPARE(result.rows.value(0, 3), QByteArrayView("1.5"));
    }

    // A column's kind follows its declared type as SQLite's affinity rules read it; an
    // expression declares none. The filter's LIKE takes every kind as it is.
    void columnKindsFollowDeclaredTypes()
    {
        using engine::ColumnKind;
        auto connection = open();
        run(*connection, "CREATE TABLE k(a BIGINT, b VARCHAR(5), c CLOB, d BLOB, e DOUBLE, f DECIMAL(5,2),"
                         " g DATE, h, i BOOLEAN)");
        auto cursor = connection->execute("SELECT a, b, c, d, e, f, g, h, i, a + 1 FROM k", true);
        QCOMPARE(cursor->columnKinds(),
                 (QList<ColumnKind>{ColumnKind::Number, ColumnKind::Text, ColumnKind::Text, ColumnKind::Binary,
                                    ColumnKind::Number, ColumnKind::Number, ColumnKind::Other, ColumnKind::Other,
                                    ColumnKind::Other, ColumnKind::Other}));
        QCOMPARE(connection->likeOperand("price", ColumnKind::Number), QByteArray("price"));
    }

    void quotedStringsRoundTrip()
    {
        auto connection = open();
        const QByteArray text = "it's 'Київ' ''";
        // Each quote inside is doubled and one is added at both ends, so the two quotes that end
        // the text become four, and five with the closing one.
        QCOMPARE(connection->quoteString(text), QByteArray("'it''s ''Київ'' '''''"));
        QCOMPARE(single(*connection, "SELECT " + connection->quoteString(text)), text);
    }

    void fetchInBatches()
    {
        auto connection = open();
        auto cursor = connection->execute("SELECT id FROM t ORDER BY id", false);
        RowCache cache(1);
        QCOMPARE(cursor->fetch(cache, 2), 2);
        // A full batch does not show whether more rows follow; here one of the three is left.
        QVERIFY(!cursor->atEnd());
        // The batch comes up short because the rows ran out, so atEnd() turns true without a
        // further call.
        QCOMPARE(cursor->fetch(cache, 2), 1);
        QVERIFY(cursor->atEnd());
        QCOMPARE(cursor->fetch(cache, 2), 0);
        // Batches are added one after another: index 2 is the row that the second fetch brought.
        QCOMPARE(cache.value(2, 0), QByteArrayView("3"));
    }

    void statementFailures_data()
    {
        QTest::addColumn<QByteArray>("statement");
        QTest::addColumn<QString>("text");
        QTest::newRow("syntax error") << QByteArray("SELEC 1") << "Statement failed\nnear \"SELEC\": syntax error";
        QTest::newRow("unknown table") << QByteArray("SELECT * FROM nowhere")
                                       << "Statement failed\nno such table: nowhere";
        QTest::newRow("failure while stepping")
            << QByteArray("INSERT INTO t(id) VALUES (1)") << "Statement failed\nUNIQUE constraint failed: t.id";
        QTest::newRow("empty text") << QByteArray("") << "Statement failed\nThe statement text holds no statement";
        QTest::newRow("only comments and space") << QByteArray("  -- nothing\r\n/* at all */ ;\n")
                                                 << "Statement failed\nThe statement text holds no statement";
    }
    void statementFailures()
    {
        QFETCH(QByteArray, statement);
        QFETCH(QString, text);
        auto connection = open();
        const auto failure = engineFailureOf([&] { connection->execute(statement, false); });
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::StatementFailed);
        QCOMPARE(failure->text(), text);
        QCOMPARE(single(*connection, "SELECT count(*) FROM t"), QByteArray("3"));
    }

    void statementWithoutResultRunsOnceAtExecute()
    {
        auto connection = open();
        {
            auto cursor = connection->execute("UPDATE t SET name = name || '!' WHERE id < 3", false);
            QVERIFY(!cursor->hasResultSet());
            QCOMPARE(cursor->rowsAffected(), 2);
            QVERIFY(cursor->columnNames().isEmpty());
            RowCache cache;
            // Fetching from a cursor without a result set adds nothing and must not run the UPDATE
            // again. A second run would leave two exclamation marks on the name checked below.
            QCOMPARE(cursor->fetch(cache, 10), 0);
        }
        QCOMPARE(single(*connection, "SELECT name FROM t WHERE id = 1"), QByteArray("Привіт!"));
        QCOMPARE(run(*connection, "DELETE FROM t").rowsAffected, 3);
    }

    void severalStatementsRunInOrder()
    {
        auto connection = open();
        const Result result =
            run(*connection, "CREATE TABLE u(x);\r\nINSERT INTO u VALUES (7);\r\nSELECT x * 2 FROM u; -- done\r\n");
        QCOMPARE(result.rows.rowCount(), 1);
        QCOMPARE(result.rows.value(0, 0), QByteArrayView("14"));

        // A failure stops the run: what ran before stays, what follows never runs.
        QVERIFY(engineFailureOf(
            [&] { connection->execute("INSERT INTO u VALUES (1); SELEC; INSERT INTO u VALUES (2)", false); }));
        QCOMPARE(single(*connection, "SELECT group_concat(x) FROM u"), QByteArray("7,1"));
    }

    void readOnlyRefusesChanges_data()
    {
        QTest::addColumn<QByteArray>("statement");
        QTest::newRow("INSERT") << QByteArray("INSERT INTO t(id) VALUES (9)");
        QTest::newRow("UPDATE") << QByteArray("UPDATE t SET name = 'x'");
        QTest::newRow("DELETE") << QByteArray("DELETE FROM t");
        QTest::newRow("CREATE") << QByteArray("CREATE TABLE v(x)");
        QTest::newRow("DROP") << QByteArray("DROP TABLE t");
        QTest::newRow("change after a read") << QByteArray("SELECT 1; DELETE FROM t");
        QTest::newRow("lifting the guard first") << QByteArray("PRAGMA query_only=0; DELETE FROM t");
        QTest::newRow("change inside a CTE") << QByteArray("WITH x AS (SELECT 1) INSERT INTO t(id) SELECT 10 FROM x");
    }
    void readOnlyRefusesChanges()
    {
        QFETCH(QByteArray, statement);
        auto connection = open();
        const auto failure = engineFailureOf([&] { connection->execute(statement, true); });
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::ReadOnlyViolation);
        QCOMPARE(failure->messages().value(0),
                 QStringLiteral("The statement would change data, but the database is open read-only for it"));

        QCOMPARE(run(*connection, "SELECT count(*), group_concat(name) FROM t", true).rows.value(0, 0),
                 QByteArrayView("3"));
        QCOMPARE(single(*connection, "SELECT group_concat(name, '|') FROM t"), QByteArray("Привіт|👍🏽 ok|"));
        QCOMPARE(single(*connection, "SELECT count(*) FROM sqlite_master"), QByteArray("1"));
        // Once the read-only run is over, the connection writes again.
        QCOMPARE(run(*connection, "INSERT INTO t(id) VALUES (4)").rowsAffected, 1);
    }

    void readOnlyOpenMode()
    {
        auto connection = open({{QStringLiteral("open mode"), QStringLiteral("read only")}});
        QCOMPARE(single(*connection, "SELECT count(*) FROM t"), QByteArray("3"));
        const auto failure = engineFailureOf([&] { connection->execute("DELETE FROM t", false); });
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::StatementFailed);
        QVERIFY2(failure->text().contains(u"readonly"), qPrintable(failure->text()));
        QCOMPARE(single(*open(), "SELECT count(*) FROM t"), QByteArray("3"));
    }

    void openFailures()
    {
        const QString missing = m_dir.filePath(QStringLiteral("missing.db"));
        auto failure = engineFailureOf([&] { engine::openSqlite({{QStringLiteral("DATABASE NAME"), missing}}, {}); });
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::ConnectFailed);
        QVERIFY2(failure->text().startsWith(u"Cannot open the database\n"), qPrintable(failure->text()));
        QVERIFY(failure->text().contains(missing));
        QVERIFY2(!QFile::exists(missing), "opening created the missing database");

        const QString garbage = m_dir.filePath(QStringLiteral("garbage.db"));
        QFile file(garbage);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'g'));
        file.close();
        failure = engineFailureOf([&] { engine::openSqlite({{QStringLiteral("PATH"), garbage}}, {}); });
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::ConnectFailed);
        QVERIFY2(failure->text().contains(u"file is not a database"), qPrintable(failure->text()));

        failure = engineFailureOf([&] { open({{QStringLiteral("OPEN MODE"), QStringLiteral("SOMETIMES")}}); });
        QVERIFY(failure && failure->code() == ErrorCode::ConnectFailed);
        failure = engineFailureOf([] {
            engine::openSqlite({{QStringLiteral("USER NAME"), QStringLiteral("root")}}, {});
        });
        QVERIFY(failure && failure->code() == ErrorCode::ConnectFailed);
    }

    void lockedDatabaseFailsAfterBusyTimeout()
    {
        auto holder = open();
        auto waiter = open({{QStringLiteral("BUSY TIMEOUT"), QStringLiteral("300")}});
        run(*holder, "BEGIN EXCLUSIVE; INSERT INTO t(id) VALUES (100)");
        QElapsedTimer timer;
        timer.start();
        const auto failure = engineFailureOf([&] { run(*waiter, "SELECT count(*) FROM t"); });
        const qint64 waited = timer.elapsed();
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::Busy);
        QCOMPARE(failure->text(), QStringLiteral("Database is locked\ndatabase is locked"));
        QVERIFY2(waited >= 250 && waited < 3000, qPrintable(QString::number(waited)));

        run(*holder, "ROLLBACK");
        QCOMPARE(single(*waiter, "SELECT count(*) FROM t"), QByteArray("3"));
    }

    void interruptStopsARunningStatement()
    {
        auto connection = open();
        std::thread interrupter([&connection] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            connection->interrupt();
        });
        QElapsedTimer timer;
        timer.start();
        const auto failure = engineFailureOf([&] {
            run(*connection, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
        });
        interrupter.join();
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::Interrupted);
        QVERIFY(timer.elapsed() < 10000);
        QCOMPARE(single(*connection, "SELECT count(*) FROM t"), QByteArray("3"));
    }

    void millionRowsIntoTheCache()
    {
        auto connection = open();
        run(*connection,
            "CREATE TABLE big(a INTEGER, b TEXT, c TEXT);"
            "INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)"
            " SELECT i, 'row ' || i, NULL FROM n");
        QElapsedTimer timer;
        timer.start();
        auto cursor = connection->execute("SELECT a, b, c FROM big", false);
        RowCache cache(3);
        while (cursor->fetch(cache, 100000) > 0) {
        }
        const qint64 elapsed = std::max<qint64>(1, timer.elapsed());
        qInfo("fetched %lld rows into the cache in %lld ms: %lld rows/s, %lld bytes held", cache.rowCount(), elapsed,
              cache.rowCount() * 1000 / elapsed, qint64(cache.memoryBytes()));
        QCOMPARE(cache.rowCount(), 1'000'000);
        QCOMPARE(cache.value(123456, 1), QByteArrayView("row 123456"));
        QCOMPARE(cache.value(999999, 0), QByteArrayView("999999"));
        QVERIFY(cache.isNull(999999, 2));

        // Dropping a cursor early discards the rest of its result at once: in far less time than
        // reading the rows took (a scale that a loaded machine or a sanitizer build slows alike).
        cursor = connection->execute("SELECT a FROM big", false);
        RowCache one(1);
        QCOMPARE(cursor->fetch(one, 1), 1);
        QElapsedTimer dropping;
        dropping.start();
        cursor.reset();
        const qint64 dropped = dropping.elapsed();
        QVERIFY2(
            dropped * 10 < elapsed,
            qPrintable(QStringLiteral("dropping took %1 ms, reading all the rows %2 ms").arg(dropped).arg(elapsed)));
        QCOMPARE(run(*connection, "DELETE FROM big WHERE a >= 10").rowsAffected, 999990);
    }

    void sessionOpensAliasesByName()
    {
        const QString aliasPath = writeAliasFile(m_dir, sqliteAliasSection(QStringLiteral("Baza"), m_path));
        QVERIFY(!aliasPath.isEmpty());

        const auto session = engine::Session::start(aliasPath);
        QVERIFY(session->findAlias(QStringLiteral("BAZA")));
        QVERIFY(!session->findAlias(QStringLiteral("ZIV")));
        auto byName = session->openByName(QStringLiteral("baza"), QByteArray());
        QCOMPARE(single(*byName, "SELECT count(*) FROM t"), QByteArray("3"));

        const engine::Alias alias = *session->findAlias(QStringLiteral("Baza"));
        auto opened = session->open(alias, alias.params, QByteArray("ignored"));
        QCOMPARE(single(*opened, "SELECT max(id) FROM t"), QByteArray("3"));

        const auto failure = engineFailureOf([&] { session->openByName(QStringLiteral("ZIV"), QByteArray()); });
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::UnknownDatabase);
        QCOMPARE(failure->text(), QStringLiteral("Unknown database\nZIV"));
    }
};

QTEST_GUILESS_MAIN(TestSqlite)
#include "tst_sqlite.moc"
