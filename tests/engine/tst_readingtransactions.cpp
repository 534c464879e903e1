#include "support/DelayProxy.h"
#include "support/EngineCalls.h"
#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <thread>

using engine::Connection;
using engine::EngineError;
using engine::ErrorCode;

// Reading runs (Show all, Search, Filter run their statement read-only) inside a transaction the
// user has opened: they never commit it, never discard it, never write, on each database. What
// was committed is seen from outside, through the server's own client or a second connection.
// Then how many round trips a run costs, counted by a proxy in front of each server.
class TestReadingTransactions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void keepsTheUserTransaction_data();
    void keepsTheUserTransaction();
    void postgresRefusesInAFailedTransaction();
    void mariaDbRunsInTheUserReadOnlyTransaction();
    void mariaDbWithAutocommitOff();
    void mariaDbRefusesWritingFunctions();
    void roundTrips_data();
    void roundTrips();
    void mariaDbKeepsOneConnectionForStops();

private:
    Connection &connection(const QString &backend);
    // The values of acct.v by id, as a session other than the one under test sees them.
    QByteArrayList committed(const QString &backend);
    std::unique_ptr<Connection> openThrough(const QString &backend, int port);

    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
    QTemporaryDir m_dir;
    QString m_sqlitePath;
    std::unique_ptr<Connection> m_pg;
    std::unique_ptr<Connection> m_maria;
    std::unique_ptr<Connection> m_sqlite;
    std::unique_ptr<Connection> m_sqliteOutside;
};

namespace {

// A statement run to its end; NULL values as "<NULL>".
QList<QByteArrayList> rows(Connection &connection, const QByteArray &statement, bool readOnly = false)
{
    const std::unique_ptr<engine::Cursor> cursor = connection.execute(statement, readOnly);
    QList<QByteArrayList> all;
    if (!cursor->hasResultSet())
        return all;
    engine::RowCache cache(int(cursor->columnNames().size()));
    while (cursor->fetch(cache, 100) > 0) {
    }
    for (qint64 row = 0; row < cache.rowCount(); ++row)
        all << cacheRow(cache, row);
    return all;
}

QByteArrayList outputLines(const QString &output)
{
    QByteArrayList lines;
    for (const QString &line : output.split(u'\n', Qt::SkipEmptyParts))
        lines << line.trimmed().toUtf8();
    return lines;
}

// What a reading run does in the user's transaction.
enum class Outcome {
    Rows,             // its rows, the user's pending change among them
    Fails,            // the server's failure, any code
    ReadOnlyRefusal,  // ErrorCode::ReadOnlyViolation
    NotRun,           // ErrorCode::TransactionOpen: nothing ran
    StreamDropped,    // rows stream, and the cursor goes before their end
};

}  // namespace

void TestReadingTransactions::initTestCase()
{
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
    QVERIFY2(m_mariaDb.start(&error), qPrintable(error));
    QVERIFY(m_dir.isValid());
    m_sqlitePath = m_dir.filePath(QStringLiteral("reading.db"));
    QFile file(m_sqlitePath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    guarded([&] {
        const QByteArray password = testPassword().toUtf8();
        m_pg = engine::openConnection(QStringLiteral("POSTGRESQL"), serverParams(m_postgres.port()), password);
        m_maria = engine::openConnection(QStringLiteral("MYSQL"), serverParams(m_mariaDb.port()), password);
        const engine::ParamList sqlite{{QStringLiteral("DATABASE NAME"), m_sqlitePath}};
        m_sqlite = engine::openConnection(QStringLiteral("SQLITE"), sqlite, {});
        m_sqliteOutside = engine::openConnection(QStringLiteral("SQLITE"), sqlite, {});
    });
}

// A failed row leaves no transaction and no table to the next.
void TestReadingTransactions::init()
{
    for (Connection *db : {m_pg.get(), m_maria.get(), m_sqlite.get()}) {
        for (const char *statement : {"ROLLBACK", "SET autocommit = 1", "DROP TABLE IF EXISTS acct"}) {
            try {
                rows(*db, statement);
            } catch (const EngineError &) {
            }
        }
    }
}

Connection &TestReadingTransactions::connection(const QString &backend)
{
    if (backend == QLatin1String("PostgreSQL"))
        return *m_pg;
    if (backend == QLatin1String("MariaDB"))
        return *m_maria;
    return *m_sqlite;
}

QByteArrayList TestReadingTransactions::committed(const QString &backend)
{
    const QString query = QStringLiteral("SELECT v FROM acct ORDER BY id;");
    QString output;
    if (backend == QLatin1String("PostgreSQL")) {
        if (!m_postgres.exec(query, &output))
            return {"psql failed: " + output.toUtf8()};
        return outputLines(output);
    }
    if (backend == QLatin1String("MariaDB")) {
        if (!m_mariaDb.exec(query, &output))
            return {"mariadb failed: " + output.toUtf8()};
        return outputLines(output);
    }
    QByteArrayList values;
    for (const QByteArrayList &row : rows(*m_sqliteOutside, query.toUtf8()))
        values << row.value(0);
    return values;
}

void TestReadingTransactions::keepsTheUserTransaction_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QByteArray>("reading");
    QTest::addColumn<int>("outcome");

    const QByteArray select = "SELECT id, v FROM acct ORDER BY id";
    const QByteArray typo = "SELECT id, v FROM acct WHERE vv = 'x'";
    const QByteArray write = "UPDATE acct SET v = 'written' WHERE id = 2";
    const QByteArray stream[] = {"SELECT generate_series(1, 10000000) AS n", "SELECT seq AS n FROM seq_1_to_10000000",
                                 "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                                 "WHERE n < 10000000) SELECT n FROM s"};
    const struct
    {
        const char *name;
        Outcome reading;
    } backends[] = {{"PostgreSQL", Outcome::Rows}, {"MariaDB", Outcome::NotRun}, {"SQLite", Outcome::Rows}};
    for (int b = 0; b < 3; ++b) {
        const QString name = QString::fromLatin1(backends[b].name);
        const bool isRun = backends[b].reading == Outcome::Rows;
        QTest::addRow("%s: Show all", backends[b].name) << name << select << int(backends[b].reading);
        QTest::addRow("%s: Search with a typo", backends[b].name)
            << name << typo << int(isRun ? Outcome::Fails : Outcome::NotRun);
        QTest::addRow("%s: a write", backends[b].name) << name << write << int(Outcome::ReadOnlyRefusal);
        QTest::addRow("%s: rows dropped while streaming", backends[b].name)
            << name << stream[b] << int(isRun ? Outcome::StreamDropped : Outcome::NotRun);
    }
    // Statements that would end the user's transaction, or leave the driver's savepoint and its
    // read-only setting behind, are not run inside it.
    const struct
    {
        const char *name;
        const char *statement;
    } moving[] = {{"COMMIT", "COMMIT"},
                  {"END after comments", "/* done /* nested */ */ -- now\n end"},
                  {"ROLLBACK", "rollback"},
                  {"ABORT", "ABORT"},
                  {"RELEASE", "RELEASE SAVEPOINT kvelorna_read"},
                  {"SAVEPOINT", "SAVEPOINT kvelorna_read"},
                  {"ROLLBACK TO", "ROLLBACK TO SAVEPOINT kvelorna_read"},
                  {"PREPARE TRANSACTION", "PREPARE TRANSACTION 'reading'"}};
    for (const auto &statement : moving)
        QTest::addRow("PostgreSQL: %s", statement.name)
            << QStringLiteral("PostgreSQL") << QByteArray(statement.statement) << int(Outcome::NotRun);
    // The read-only setting cannot be switched off from inside, and what a statement sets goes
    // with the savepoint.
    QTest::newRow("PostgreSQL: read-write set again")
        << QStringLiteral("PostgreSQL") << QByteArray("SET transaction_read_only = off") << int(Outcome::Fails);
    QTest::newRow("PostgreSQL: read-only reset")
        << QStringLiteral("PostgreSQL") << QByteArray("RESET transaction_read_only") << int(Outcome::Rows);
    // COPY with the client is refused; the pipeline still ends and the savepoint still mends.
    QTest::newRow("PostgreSQL: COPY TO STDOUT")
        << QStringLiteral("PostgreSQL") << QByteArray("COPY acct TO STDOUT") << int(Outcome::Fails);
    QTest::newRow("PostgreSQL: COPY FROM STDIN")
        << QStringLiteral("PostgreSQL") << QByteArray("COPY acct FROM STDIN") << int(Outcome::Fails);
    QTest::newRow("PostgreSQL: read-only for the session")
        << QStringLiteral("PostgreSQL") << QByteArray("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")
        << int(Outcome::Rows);
}

// The user's sequence: BEGIN, an UPDATE, a SELECT (all with Execute), then the reading run, then
// one more change and COMMIT.
void TestReadingTransactions::keepsTheUserTransaction()
{
    QFETCH(QString, backend);
    QFETCH(QByteArray, reading);
    QFETCH(int, outcome);
    Connection &db = connection(backend);
    guarded([&] {
        rows(db, "CREATE TABLE acct (id INT PRIMARY KEY, v VARCHAR(20))");
        rows(db, "INSERT INTO acct VALUES (1, 'old'), (2, 'old')");
        rows(db, backend == QLatin1String("MariaDB") ? "START TRANSACTION" : "BEGIN");
        rows(db, "UPDATE acct SET v = 'pending' WHERE id = 1");
        QCOMPARE(rows(db, "SELECT v FROM acct WHERE id = 1"), QList<QByteArrayList>({{"pending"}}));

        std::optional<EngineError> failure;
        QList<QByteArrayList> seen;
        try {
            if (Outcome(outcome) == Outcome::StreamDropped) {
                const std::unique_ptr<engine::Cursor> cursor = db.execute(reading, true);
                engine::RowCache cache(1);
                QCOMPARE(cursor->fetch(cache, 10), 10);
                QVERIFY(!cursor->atEnd());
            } else {
                seen = rows(db, reading, true);
            }
        } catch (const EngineError &error) {
            failure = error;
        }
        switch (Outcome(outcome)) {
        case Outcome::Rows:
            QVERIFY2(!failure, failure ? qPrintable(failure->text()) : "");
            if (reading.startsWith("SELECT"))
                QCOMPARE(seen, QList<QByteArrayList>({{"1", "pending"}, {"2", "old"}}));
            break;
        case Outcome::StreamDropped:
            QVERIFY2(!failure, failure ? qPrintable(failure->text()) : "");
            break;
        case Outcome::Fails:
            QVERIFY(failure);
            break;
        case Outcome::ReadOnlyRefusal:
            QVERIFY(failure);
            QCOMPARE(failure->code(), ErrorCode::ReadOnlyViolation);
            break;
        case Outcome::NotRun:
            QVERIFY(failure);
            QCOMPARE(failure->code(), ErrorCode::TransactionOpen);
            QVERIFY2(failure->text().contains(QStringLiteral("транзакц")), qPrintable(failure->text()));
            break;
        }

        // Nothing committed: the other session sees the old values.
        QCOMPARE(committed(backend), QByteArrayList({"old", "old"}));
        // The transaction is still the user's, open and writable, and its change still pending.
        QCOMPARE(rows(db, "SELECT v FROM acct WHERE id = 1"), QList<QByteArrayList>({{"pending"}}));
        rows(db, "UPDATE acct SET v = 'later' WHERE id = 2");
        rows(db, "COMMIT");
        // Nothing discarded, nothing written by the reading run.
        QCOMPARE(committed(backend), QByteArrayList({"pending", "later"}));
        // And what the reading run set is gone with it: the next transaction writes.
        rows(db, "UPDATE acct SET v = 'next' WHERE id = 2");
        QCOMPARE(committed(backend), QByteArrayList({"pending", "next"}));
        rows(db, "DROP TABLE acct");
    });
}

// After a failure the transaction can only be rolled back: no savepoint can be made, so a reading
// run runs nothing and says why; the ROLLBACK that follows works as ever.
void TestReadingTransactions::postgresRefusesInAFailedTransaction()
{
    guarded([&] {
        rows(*m_pg, "CREATE TABLE acct (id INT PRIMARY KEY, v VARCHAR(20))");
        rows(*m_pg, "BEGIN");
        rows(*m_pg, "INSERT INTO acct VALUES (1, 'lost')");
        QVERIFY_THROWS_EXCEPTION(EngineError, rows(*m_pg, "SELECT nosuchcolumn FROM acct"));
        try {
            rows(*m_pg, "SELECT id, v FROM acct", true);
            QFAIL("the reading run ran in the failed transaction");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::TransactionOpen);
            QVERIFY2(error.text().contains(QStringLiteral("ROLLBACK")), qPrintable(error.text()));
        }
        rows(*m_pg, "ROLLBACK");
        QCOMPARE(rows(*m_pg, "SELECT COUNT(*) FROM acct", true), QList<QByteArrayList>({{"0"}}));
        rows(*m_pg, "DROP TABLE acct");
    });
}

// The user's own read-only transaction cannot write anyway: reading runs run in it.
void TestReadingTransactions::mariaDbRunsInTheUserReadOnlyTransaction()
{
    guarded([&] {
        rows(*m_maria, "CREATE TABLE acct (id INT PRIMARY KEY, v VARCHAR(20))");
        rows(*m_maria, "INSERT INTO acct VALUES (1, 'old')");
        rows(*m_maria, "START TRANSACTION READ ONLY");
        QCOMPARE(rows(*m_maria, "SELECT v FROM acct", true), QList<QByteArrayList>({{"old"}}));
        QCOMPARE(rows(*m_maria, "SELECT @@in_transaction"), QList<QByteArrayList>({{"1"}}));
        rows(*m_maria, "COMMIT");
        rows(*m_maria, "DROP TABLE acct");
    });
}

// With autocommit off, the reading run's statement starts a read-only transaction of its own:
// the driver ends it, so the user's next change starts a writable one.
void TestReadingTransactions::mariaDbWithAutocommitOff()
{
    guarded([&] {
        rows(*m_maria, "CREATE TABLE acct (id INT PRIMARY KEY, v VARCHAR(20))");
        rows(*m_maria, "INSERT INTO acct VALUES (1, 'old'), (2, 'old')");
        rows(*m_maria, "SET autocommit = 0");
        QCOMPARE(rows(*m_maria, "SELECT v FROM acct WHERE id = 1", true), QList<QByteArrayList>({{"old"}}));
        {
            const std::unique_ptr<engine::Cursor> cursor =
                m_maria->execute("SELECT seq AS n FROM seq_1_to_10000000", true);
            engine::RowCache cache(1);
            QCOMPARE(cursor->fetch(cache, 10), 10);
        }
        rows(*m_maria, "UPDATE acct SET v = 'pending' WHERE id = 1");
        // Now the user's transaction is open: reading runs wait for its end.
        QVERIFY_THROWS_EXCEPTION(EngineError, rows(*m_maria, "SELECT v FROM acct", true));
        QCOMPARE(committed(QStringLiteral("MariaDB")), QByteArrayList({"old", "old"}));
        rows(*m_maria, "COMMIT");
        QCOMPARE(committed(QStringLiteral("MariaDB")), QByteArrayList({"pending", "old"}));
        rows(*m_maria, "SET autocommit = 1");
        rows(*m_maria, "DROP TABLE acct");
    });
}

// A SELECT that reaches a writing function passes the first-word check; the server refuses it.
void TestReadingTransactions::mariaDbRefusesWritingFunctions()
{
    guarded([&] {
        rows(*m_maria, "CREATE TABLE acct (id INT PRIMARY KEY, v VARCHAR(20))");
        rows(*m_maria, "INSERT INTO acct VALUES (1, 'old'), (2, 'old')");
        rows(*m_maria, "CREATE FUNCTION scribble() RETURNS INT MODIFIES SQL DATA "
                       "BEGIN UPDATE acct SET v = 'written'; RETURN 1; END");
        try {
            rows(*m_maria, "SELECT scribble()", true);
            QFAIL("the function ran");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::ReadOnlyViolation);
        }
        QCOMPARE(committed(QStringLiteral("MariaDB")), QByteArrayList({"old", "old"}));
        rows(*m_maria, "DROP FUNCTION scribble");
        rows(*m_maria, "DROP TABLE acct");
    });
}

std::unique_ptr<Connection> TestReadingTransactions::openThrough(const QString &backend, int port)
{
    return engine::openConnection(backend == QLatin1String("PostgreSQL") ? QStringLiteral("POSTGRESQL")
                                                                         : QStringLiteral("MYSQL"),
                                  serverParams(port), testPassword().toUtf8());
}

void TestReadingTransactions::roundTrips_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QByteArray>("begin");  // empty: outside a transaction
    QTest::addColumn<bool>("readOnly");
    for (const char *backend : {"PostgreSQL", "MariaDB"}) {
        QTest::addRow("%s: Execute", backend) << QString::fromLatin1(backend) << QByteArray() << false;
        QTest::addRow("%s: Show all", backend) << QString::fromLatin1(backend) << QByteArray() << true;
    }
    QTest::newRow("PostgreSQL: Show all in the user's transaction")
        << QStringLiteral("PostgreSQL") << QByteArray("BEGIN") << true;
}

// Each run is one exchange with the server, to its first rows and to its end. The relay holds
// each way 20 ms, so that what the client writes without waiting (MariaDB's session set-up with
// the first statement) counts as one burst however slowly a busy machine runs the client.
void TestReadingTransactions::roundTrips()
{
    QFETCH(QString, backend);
    QFETCH(QByteArray, begin);
    QFETCH(bool, readOnly);
    DelayProxy proxy(backend == QLatin1String("PostgreSQL") ? m_postgres.port() : m_mariaDb.port(),
                     std::chrono::milliseconds(20));
    QString error;
    QVERIFY2(proxy.start(&error), qPrintable(error));
    guarded([&] {
        const std::unique_ptr<Connection> db = openThrough(backend, proxy.port());
        if (!begin.isEmpty())
            rows(*db, begin);
        for (int round = 0; round < 3; ++round) {
            const int before = proxy.bursts();
            QCOMPARE(rows(*db, "SELECT 1 + " + QByteArray::number(round), readOnly),
                     QList<QByteArrayList>({{QByteArray::number(1 + round)}}));
            QCOMPARE(proxy.bursts() - before, 1);
        }
        if (!begin.isEmpty())
            rows(*db, "ROLLBACK");
    });
}

// Every stop of a statement sends KILL QUERY over a second connection: one is made, and kept,
// whichever thread stops.
void TestReadingTransactions::mariaDbKeepsOneConnectionForStops()
{
    DelayProxy proxy(m_mariaDb.port(), std::chrono::milliseconds(0));
    QString error;
    QVERIFY2(proxy.start(&error), qPrintable(error));
    guarded([&] {
        const std::unique_ptr<Connection> db = openThrough(QStringLiteral("MariaDB"), proxy.port());
        for (int round = 0; round < 3; ++round) {
            {
                const std::unique_ptr<engine::Cursor> cursor =
                    db->execute("SELECT seq AS n FROM seq_1_to_50000000", round % 2 == 0);
                engine::RowCache cache(1);
                QCOMPARE(cursor->fetch(cache, 100), 100);
            }
            QCOMPARE(rows(*db, "SELECT 5"), QList<QByteArrayList>({{"5"}}));
        }
        // interrupt() from another thread, while this one waits in the statement, takes the same
        // second connection.
        for (int round = 0; round < 2; ++round) {
            Connection &running = *db;
            std::thread stopper([&running] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                running.interrupt();
            });
            std::optional<ErrorCode> code;
            try {
                rows(*db, "SELECT COUNT(*) FROM seq_1_to_100000 a, seq_1_to_100000 b WHERE a.seq + b.seq = 0");
            } catch (const EngineError &error) {
                code = error.code();
            }
            stopper.join();
            QCOMPARE(code, std::optional(ErrorCode::Interrupted));
        }
        QCOMPARE(proxy.connections(), 2);
    });
}

QTEST_GUILESS_MAIN(TestReadingTransactions)
#include "tst_readingtransactions.moc"
