#include "support/EngineCalls.h"
#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QTest>

#include <optional>

using engine::Connection;
using engine::Cursor;
using engine::EngineError;
using engine::ErrorCode;

// How a statement ends on a connection of a server driver: one statement at a time, and whichever
// way it ends (its last row, its failure, its cursor dropped early), the connection is free again
// and no transaction of the driver's is left behind. Then what PostgreSQL's COPY with the client
// does through the driver: it is refused, and the connection works on.
class TestStatementEnds : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void oneStatementAtATime_data();
    void oneStatementAtATime();
    void postgresFailuresEndTheStatement_data();
    void postgresFailuresEndTheStatement();

private:
    Connection &connection(const QString &backend);
    // The sum of kept.v as the administrator sees it: what is committed.
    QByteArray committedSum(const QString &backend) const;

    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
    std::unique_ptr<Connection> m_pg;
    std::unique_ptr<Connection> m_maria;
};

namespace {

// Reads the cursor to its end; the rows read so far stay in the cache when a fetch fails.
void readToEnd(Cursor &cursor, engine::RowCache &cache)
{
    while (cursor.fetch(cache, 100) > 0) {
    }
}

QByteArray value(Connection &connection, const QByteArray &statement, bool readOnly = false)
{
    const std::unique_ptr<Cursor> cursor = connection.execute(statement, readOnly);
    engine::RowCache cache(int(cursor->columnNames().size()));
    readToEnd(*cursor, cache);
    return cache.rowCount() > 0 ? cache.value(0, 0).toByteArray() : QByteArray();
}

void run(Connection &connection, const QByteArray &statement)
{
    connection.execute(statement, false);
}

}  // namespace

void TestStatementEnds::initTestCase()
{
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
    QVERIFY2(m_mariaDb.start(&error), qPrintable(error));
    guarded([&] {
        const QByteArray password = testPassword().toUtf8();
        m_pg = engine::openConnection(QStringLiteral("POSTGRESQL"), serverParams(m_postgres.port()), password);
        m_maria = engine::openConnection(QStringLiteral("MYSQL"), serverParams(m_mariaDb.port()), password);
    });
}

void TestStatementEnds::init()
{
    guarded([&] {
        for (Connection *db : {m_pg.get(), m_maria.get()}) {
            run(*db, "CREATE TABLE kept (id INT PRIMARY KEY, v INT)");
            run(*db, "INSERT INTO kept VALUES (1, 10), (2, 20), (3, 30)");
        }
    });
}

void TestStatementEnds::cleanup()
{
    guarded([&] {
        for (Connection *db : {m_pg.get(), m_maria.get()})
            run(*db, "DROP TABLE IF EXISTS kept");
    });
}

Connection &TestStatementEnds::connection(const QString &backend)
{
    return backend == QLatin1String("PostgreSQL") ? *m_pg : *m_maria;
}

QByteArray TestStatementEnds::committedSum(const QString &backend) const
{
    const QString query = QStringLiteral("SELECT SUM(v) FROM kept;");
    QString output;
    const bool isRun =
        backend == QLatin1String("PostgreSQL") ? m_postgres.exec(query, &output) : m_mariaDb.exec(query, &output);
    return isRun ? output.trimmed().toUtf8() : "failed: " + output.toUtf8();
}

void TestStatementEnds::oneStatementAtATime_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QByteArray>("streaming");
    QTest::addColumn<bool>("readOnly");
    const QByteArray pgRows = "SELECT generate_series(1, 1000) AS n";
    const QByteArray mariaRows = "SELECT seq AS n FROM seq_1_to_1000";
    QTest::newRow("PostgreSQL") << QStringLiteral("PostgreSQL") << pgRows << false;
    QTest::newRow("PostgreSQL, read-only") << QStringLiteral("PostgreSQL") << pgRows << true;
    QTest::newRow("MariaDB") << QStringLiteral("MariaDB") << mariaRows << false;
    QTest::newRow("MariaDB, read-only") << QStringLiteral("MariaDB") << mariaRows << true;
}

// While rows stream, another statement is refused and does not run, and the streaming one reads
// on. The connection is free at the statement's last row, not when its cursor goes: the next
// statement runs while the first cursor still exists, and that cursor going later leaves the
// next one alone.
void TestStatementEnds::oneStatementAtATime()
{
    QFETCH(QString, backend);
    QFETCH(QByteArray, streaming);
    QFETCH(bool, readOnly);
    Connection &db = connection(backend);
    guarded([&] {
        std::unique_ptr<Cursor> first = db.execute(streaming, readOnly);
        engine::RowCache firstRows(1);
        QCOMPARE(first->fetch(firstRows, 10), 10);
        try {
            run(db, "INSERT INTO kept VALUES (4, 40)");
            QFAIL("a second statement ran while rows streamed");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::Busy);
            QVERIFY(!error.text().isEmpty());
        }
        readToEnd(*first, firstRows);
        QVERIFY(first->atEnd());
        QCOMPARE(firstRows.rowCount(), 1000);

        const std::unique_ptr<Cursor> second = db.execute(streaming, readOnly);
        engine::RowCache secondRows(1);
        QCOMPARE(second->fetch(secondRows, 10), 10);
        first.reset();
        readToEnd(*second, secondRows);
        QCOMPARE(secondRows.rowCount(), 1000);
        QCOMPARE(secondRows.value(999, 0).toByteArray(), QByteArray("1000"));

        QCOMPARE(value(db, "SELECT COUNT(*) FROM kept"), QByteArray("3"));
        QCOMPARE(committedSum(backend), QByteArray("60"));
    });
}

void TestStatementEnds::postgresFailuresEndTheStatement_data()
{
    QTest::addColumn<QByteArray>("statement");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<int>("rowsBeforeFailure");  // -1: the statement fails in execute()
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    const int failed = int(ErrorCode::StatementFailed);
    const QString copy = QStringLiteral("COPY");
    QTest::newRow("COPY TO STDOUT") << QByteArray("COPY kept TO STDOUT") << false << -1 << failed << copy;
    QTest::newRow("COPY FROM STDIN") << QByteArray("COPY kept FROM STDIN") << false << -1 << failed << copy;
    QTest::newRow("COPY TO STDOUT, read-only") << QByteArray("COPY kept TO STDOUT") << true << -1 << failed << copy;
    // The server refuses the write before any data would come from the client.
    QTest::newRow("COPY FROM STDIN, read-only")
        << QByteArray("COPY kept FROM STDIN") << true << -1 << int(ErrorCode::ReadOnlyViolation) << copy;
    QTest::newRow("COPY TO STDOUT after a result set")
        << QByteArray("SELECT id FROM kept ORDER BY id; COPY kept TO STDOUT") << false << 3 << failed << copy;
    // The failed COPY stops the rest of the text: the INSERT never runs.
    QTest::newRow("COPY FROM STDIN before an INSERT")
        << QByteArray("COPY kept FROM STDIN; INSERT INTO kept VALUES (4, 40)") << false << -1 << failed << copy;
    QTest::newRow("failure after rows, read-only") << QByteArray("SELECT 10 / (3 - generate_series(1, 5)) AS n") << true
                                                   << 2 << failed << QStringLiteral("division by zero");
}

// The failure reaches the caller with its code and message; then the connection is free, holds no
// transaction of the driver's (the next change is committed at once), and nothing was written.
void TestStatementEnds::postgresFailuresEndTheStatement()
{
    QFETCH(QByteArray, statement);
    QFETCH(bool, readOnly);
    QFETCH(int, rowsBeforeFailure);
    QFETCH(int, code);
    QFETCH(QString, text);
    guarded([&] {
        std::optional<EngineError> failure;
        engine::RowCache cache(1);
        std::unique_ptr<Cursor> cursor;
        try {
            cursor = m_pg->execute(statement, readOnly);
            readToEnd(*cursor, cache);
        } catch (const EngineError &error) {
            failure = error;
        }
        QVERIFY2(failure, "the statement did not fail");
        QVERIFY2(failure->text().contains(text), qPrintable(failure->text()));
        QCOMPARE(int(failure->code()), code);
        QCOMPARE(cursor != nullptr, rowsBeforeFailure >= 0);
        if (cursor) {
            QCOMPARE(cache.rowCount(), rowsBeforeFailure);
            QVERIFY(cursor->atEnd());
        }

        QCOMPARE(value(*m_pg, "SELECT 9"), QByteArray("9"));
        QCOMPARE(value(*m_pg, "SELECT SUM(v) FROM kept", true), QByteArray("60"));
        run(*m_pg, "UPDATE kept SET v = v + 1");
        QCOMPARE(committedSum(QStringLiteral("PostgreSQL")), QByteArray("63"));
        // The failed cursor going now changes nothing.
        cursor.reset();
        QCOMPARE(value(*m_pg, "SELECT COUNT(*) FROM kept"), QByteArray("3"));
    });
}

QTEST_GUILESS_MAIN(TestStatementEnds)
#include "tst_statementends.moc"
