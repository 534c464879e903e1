#include "ServerDriverTests.h"

#include "EngineCalls.h"
#include "Servers.h"
#include "engine/Alias.h"
#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using engine::Connection;
using engine::EngineError;
using engine::ErrorCode;
using engine::RowCache;

namespace {

QByteArray password()
{
    return testPassword().toUtf8();
}

}  // namespace

// Runs a statement on the shared connection and returns its whole result as text, with NULL as
// "<NULL>". Tests also call it for statements without a result, such as CREATE TABLE, and ignore
// the empty list. Failures of the driver leave as exceptions for the caller to catch.
QList<QByteArrayList> ServerDriverTests::rows(const QByteArray &statement, bool readOnly)
{
    const std::unique_ptr<engine::Cursor> cursor = connection().execute(statement, readOnly);
    RowCache cache(int(cursor->columnNames().size()));
    // Only a count of zero ends the loop, not a short batch: 2500 rows may come as 1000, 1000, 500
    // and then 0. The cache keeps the rows of earlier batches, so the loop below can read them all
    // from index 0.
    while (cursor->fetch(cache, 1000) > 0) {
    }
    QList<QByteArrayList> result;
    for (qint64 row = 0; row < cache.rowCount(); ++row)
        result << cacheRow(cache, row);
    return result;
}

QByteArray ServerDriverTests::value(const QByteArray &statement, bool readOnly)
{
    const QList<QByteArrayList> result = rows(statement, readOnly);
    return result.isEmpty() || result.first().isEmpty() ? QByteArray("<no row>") : result.first().first();
}

// Qt Test calls this before the test functions and skips them when it fails, so they may count on
// a running server and an open connection.
void ServerDriverTests::initTestCase()
{
    // A failed QVERIFY or QCOMPARE returns from the lambda only, not from the test function. Code
    // placed after guarded() would therefore still run after a failure, which is why the whole
    // body stays inside.
    guarded([&] {
        QElapsedTimer timer;
        timer.start();
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        qInfo("server started in %lld ms", timer.elapsed());
        m_connection = open(tcpParams(), password());
        QCOMPARE(value("SELECT 1"), QByteArray("1"));
    });
}

// The path the program takes: the alias file's section, then the driver named in it.
void ServerDriverTests::opensThroughAliasFile()
{
    guarded([&] {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = writeAliasFile(dir, aliasSection(QStringLiteral("ZIV")));
        const engine::AliasFile file = engine::AliasFile::load(path);
        const std::optional<engine::Alias> alias = file.find(QStringLiteral("ZIV"));
        QVERIFY(alias);
        const std::unique_ptr<Connection> opened = engine::openConnection(alias->driver, alias->params, password());
        const std::unique_ptr<engine::Cursor> cursor = opened->execute("SELECT 2", false);
        RowCache cache(1);
        QCOMPARE(cursor->fetch(cache, 10), 1);
        QCOMPARE(cache.value(0, 0).toByteArray(), QByteArray("2"));
    });
}

void ServerDriverTests::opensOverSocket()
{
    guarded([&] {
        const std::unique_ptr<Connection> opened = open(socketParams(), password());
        const std::unique_ptr<engine::Cursor> cursor = opened->execute("SELECT 3", false);
        RowCache cache(1);
        QCOMPARE(cursor->fetch(cache, 10), 1);
        QCOMPARE(cache.value(0, 0).toByteArray(), QByteArray("3"));
    });
}

void ServerDriverTests::refusesWrongLogin_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("password");
    // An empty password may be turned down by the client library before the server is asked.
    QTest::addColumn<bool>("isServerRefusal");
    QTest::newRow("wrong password") << QStringLiteral("root") << QByteArray("Kv-test-9tQ") << true;
    QTest::newRow("empty password") << QStringLiteral("root") << QByteArray() << false;
    QTest::newRow("right password, unknown user") << QStringLiteral("nobody") << password() << true;
}

void ServerDriverTests::refusesWrongLogin()
{
    QFETCH(QString, user);
    // This local hides the function password() for the rest of the test, so the login below uses
    // the data row's value.
    QFETCH(QByteArray, password);
    QFETCH(bool, isServerRefusal);
    guarded([&] {
        engine::ParamList params = tcpParams();
        // Only the user name is replaced; host, port and database stay those of the working
        // connection, so a failure to open points at the login.
        for (engine::Param &param : params) {
            if (param.name == QLatin1String("USER NAME"))
                param.value = user;
        }
        try {
            open(params, password);
            QFAIL("the login was accepted");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::ConnectFailed);
            QVERIFY2(error.messages().size() >= 2, qPrintable(error.text()));
            if (isServerRefusal) {
                QVERIFY2(error.text().contains(loginRefusal(), Qt::CaseInsensitive), qPrintable(error.text()));
                QVERIFY2(error.text().contains(user), qPrintable(error.text()));
            }
        }
    });
}

// Cyrillic and a character outside the BMP, through a literal and through a stored row, both as
// values and as a column name.
void ServerDriverTests::roundTripsUnicode()
{
    guarded([&] {
        // The emoji takes four bytes in UTF-8, so a connection or column limited to three-byte
        // characters would damage or refuse it even though the Cyrillic passes.
        const QByteArray text = "Квелорна — ґанок 🦊";
        const std::unique_ptr<engine::Cursor> cursor =
            connection().execute("SELECT '" + text + "' AS назва, NULL AS порожнє", false);
        QVERIFY(cursor->hasResultSet());
        QCOMPARE(cursor->columnNames(), QStringList({QStringLiteral("назва"), QStringLiteral("порожнє")}));
        RowCache cache(2);
        QCOMPARE(cursor->fetch(cache, 10), 1);
        QCOMPARE(cache.value(0, 0).toByteArray(), text);
        QVERIFY(cache.isNull(0, 1));
        QVERIFY(!cache.isNull(0, 0));

        rows("CREATE TABLE words (word VARCHAR(40))");
        rows("INSERT INTO words VALUES ('" + text + "'), ('')");
        // Descending order puts the empty string last, which fixes the order of the two rows. Its
        // expected value is "" and not "<NULL>", so this also shows that a stored empty string
        // does not turn into NULL.
        const QList<QByteArrayList> stored = rows("SELECT word FROM words ORDER BY word DESC");
        QCOMPARE(stored, QList<QByteArrayList>({{text}, {""}}));
        rows("DROP TABLE words");
    });
}

void ServerDriverTests::failsOnSyntaxError()
{
    guarded([&] {
        try {
            connection().execute("SELEC 1 FROM nowhere", false);
            QFAIL("the statement ran");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::StatementFailed);
            QVERIFY2(error.text().contains(QLatin1String("syntax"), Qt::CaseInsensitive), qPrintable(error.text()));
            QVERIFY2(error.text().contains(QLatin1String("SELEC")), qPrintable(error.text()));
        }
        QCOMPARE(value("SELECT 4"), QByteArray("4"));
    });
}

void ServerDriverTests::reportsRowsAffected()
{
    guarded([&] {
        // The steps build on each other. After the insert, the update makes row 2 hold 21 and row
        // 3 hold 31, the third step matches nothing, and the delete removes rows 1 and 3, leaving
        // (2, 21) for the check at the end. The first update changes the value of each row it
        // matches, so counting matched rows or changed rows gives the same 2.
        const struct
        {
            QByteArray statement;
            qint64 rowsAffected;
        } steps[] = {
            {"INSERT INTO counted VALUES (1, 10), (2, 20), (3, 30)", 3},
            {"UPDATE counted SET v = v + 1 WHERE id > 1", 2},
            {"UPDATE counted SET v = 0 WHERE id > 99", 0},
            {"DELETE FROM counted WHERE id <> 2", 2},
        };
        rows("CREATE TABLE counted (id INT PRIMARY KEY, v INT)");
        for (const auto &step : steps) {
            const std::unique_ptr<engine::Cursor> cursor = connection().execute(step.statement, false);
            QVERIFY2(!cursor->hasResultSet(), step.statement.constData());
            QVERIFY(cursor->columnNames().isEmpty());
            // Without a result set the cursor is at its end from the start, with no fetch needed.
            QVERIFY(cursor->atEnd());
            QCOMPARE(cursor->rowsAffected(), step.rowsAffected);
        }
        // Auto-commit: another connection sees the change at once.
        const std::unique_ptr<Connection> other = open(tcpParams(), password());
        const std::unique_ptr<engine::Cursor> cursor = other->execute("SELECT id, v FROM counted", false);
        RowCache cache(2);
        QCOMPARE(cursor->fetch(cache, 10), 1);
        QCOMPARE(cacheRow(cache, 0), QByteArrayList({"2", "21"}));
        rows("DROP TABLE counted");
    });
}

void ServerDriverTests::readOnlyRefusesChanges_data()
{
    QTest::addColumn<QByteArray>("statement");
    QTest::addColumn<bool>("isReadOnlyViolation");
    QTest::newRow("UPDATE") << QByteArray("UPDATE guarded SET name = 'changed'") << true;
    QTest::newRow("INSERT") << QByteArray("INSERT INTO guarded VALUES (9, 'nine')") << true;
    QTest::newRow("DELETE") << QByteArray("DELETE FROM guarded") << true;
    QTest::newRow("CREATE TABLE") << QByteArray("CREATE TABLE intruder (id INT)") << true;
    QTest::newRow("CREATE TABLE after a comment")
        << QByteArray("/* read */ -- only\nCREATE TABLE intruder (id INT)") << true;
    QTest::newRow("DROP TABLE") << QByteArray("DROP TABLE guarded") << true;
    QTest::newRow("TRUNCATE") << QByteArray("TRUNCATE TABLE guarded") << true;
    // A second statement must not run outside the read-only transaction.
    QTest::newRow("COMMIT, then DELETE") << QByteArray("COMMIT; DELETE FROM guarded") << false;
    QTest::newRow("SELECT, then DELETE") << QByteArray("SELECT 1; DELETE FROM guarded") << false;
}

void ServerDriverTests::readOnlyRefusesChanges()
{
    QFETCH(QByteArray, statement);
    QFETCH(bool, isReadOnlyViolation);
    guarded([&] {
        // Made anew for each data row, so the drop further down must happen before the next row
        // begins.
        rows("CREATE TABLE guarded (id INT PRIMARY KEY, name VARCHAR(20))");
        rows("INSERT INTO guarded VALUES (1, 'one'), (2, 'two')");
        bool isRefused = false;
        try {
            rows(statement, true);
        } catch (const EngineError &error) {
            isRefused = true;
            if (isReadOnlyViolation)
                QCOMPARE(error.code(), ErrorCode::ReadOnlyViolation);
            QVERIFY(!error.text().isEmpty());
        }
        // Seen from the same connection read-write, and by the administrator: nothing changed.
        const QList<QByteArrayList> left = rows("SELECT id, name FROM guarded ORDER BY id");
        // A CREATE TABLE that got through would not show in the rows of guarded, so the new table
        // is looked for by name.
        const QByteArray intruders =
            value("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'intruder'");
        QString adminView;
        QVERIFY(serverExec(QStringLiteral("SELECT COUNT(*) FROM guarded;"), &adminView));
        // The findings are collected first, the tables dropped next, and the comparisons made
        // last: a failed comparison returns at once and would otherwise leave guarded behind, so
        // that the next data row could not create it.
        rows("DROP TABLE guarded");
        if (intruders != "0")
            rows("DROP TABLE intruder");
        QVERIFY2(isRefused, "the statement ran");
        QCOMPARE(left, QList<QByteArrayList>({{"1", "one"}, {"2", "two"}}));
        QCOMPARE(intruders, QByteArray("0"));
        QCOMPARE(adminView.trimmed(), QStringLiteral("2"));
    });
}

void ServerDriverTests::readOnlyRunsQueries()
{
    guarded([&] {
        rows("CREATE TABLE readable (id INT)");
        rows("INSERT INTO readable VALUES (1), (2), (3)");
        QCOMPARE(rows("SELECT id FROM readable ORDER BY id", true), QList<QByteArrayList>({{"1"}, {"2"}, {"3"}}));
        QCOMPARE(rows("  WITH t AS (SELECT 5 AS n) SELECT n FROM t", true), QList<QByteArrayList>({{"5"}}));
        // The program's own shape: each line followed by CR LF, maybe a closing semicolon.
        for (const bool readOnly : {false, true}) {
            QCOMPARE(rows("SELECT id\r\nFROM readable\r\nWHERE id > 1\r\n", readOnly),
                     QList<QByteArrayList>({{"2"}, {"3"}}));
            QCOMPARE(rows("SELECT id\r\nFROM readable\r\nWHERE id = 1;\r\n", readOnly), QList<QByteArrayList>({{"1"}}));
        }
        // The read-only transaction is over: the next statement writes again, for everybody.
        const std::unique_ptr<engine::Cursor> update = connection().execute("UPDATE readable SET id = id * 10", false);
        QCOMPARE(update->rowsAffected(), 3);
        QString adminView;
        QVERIFY(serverExec(QStringLiteral("SELECT SUM(id) FROM readable;"), &adminView));
        QCOMPARE(adminView.trimmed(), QStringLiteral("60"));
        rows("DROP TABLE readable");
    });
}

void ServerDriverTests::streamsFirstRowsEarly_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("read-write") << false;
    QTest::newRow("read-only") << true;
}

// Fifty million rows: the first ones arrive long before the server could have made the last, and
// dropping the cursor does not read the rest. "Long before" is against what the same server
// takes, just before, to make all of them and only count them: a busy machine slows both alike.
void ServerDriverTests::streamsFirstRowsEarly()
{
    QFETCH(bool, readOnly);
    guarded([&] {
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(value("SELECT COUNT(*) FROM (" + manyRows(50'000'000) + ") AS made"), QByteArray("50000000"));
        const qint64 allRows = timer.elapsed();

        timer.restart();
        std::unique_ptr<engine::Cursor> cursor = connection().execute(manyRows(50'000'000), readOnly);
        QVERIFY(cursor->hasResultSet());
        RowCache cache(1);
        QCOMPARE(cursor->fetch(cache, 100), 100);
        const qint64 firstRows = timer.elapsed();
        QCOMPARE(cache.value(0, 0).toByteArray(), QByteArray("1"));
        QCOMPARE(cache.value(99, 0).toByteArray(), QByteArray("100"));
        QVERIFY(!cursor->atEnd());

        timer.restart();
        cursor.reset();
        const qint64 discard = timer.elapsed();
        qInfo("first 100 rows after %lld ms, cursor discarded in %lld ms, all rows made and counted in %lld ms",
              firstRows, discard, allRows);
        QVERIFY2(firstRows < allRows / 4, qPrintable(QStringLiteral("%1 of %2 ms").arg(firstRows).arg(allRows)));
        // Reading the rest would take longer than the server's making them all: the rows would
        // also cross the socket and be parsed here (slower still under the sanitizers).
        QVERIFY2(discard < allRows, qPrintable(QStringLiteral("%1 of %2 ms").arg(discard).arg(allRows)));

        QCOMPARE(value("SELECT 6"), QByteArray("6"));
        rows("CREATE TABLE after_stream (id INT)");
        rows("DROP TABLE after_stream");
    });
}

// Each column's kind comes from the type the server reports: a table's columns and an
// expression's, a NULL included.
void ServerDriverTests::reportsColumnKinds()
{
    guarded([&] {
        rows("DROP TABLE IF EXISTS kinds");
        rows("CREATE TABLE kinds (i INTEGER, b BIGINT, d DECIMAL(6,2), f DOUBLE PRECISION, "
             "t VARCHAR(10), c CHAR(3), dt DATE, ts TIMESTAMP)");
        rows("INSERT INTO kinds VALUES (1, NULL, 2.5, 0.5, 'x', 'abc', '2024-01-02', '2024-01-02 03:04:05')");
        using engine::ColumnKind;
        const auto cursor =
            connection().execute("SELECT i, b, d, f, t, c, dt, ts, i + 1, concat(t, 'y') FROM kinds", true);
        QCOMPARE(cursor->columnKinds(),
                 (QList<ColumnKind>{ColumnKind::Number, ColumnKind::Number, ColumnKind::Number, ColumnKind::Number,
                                    ColumnKind::Text, ColumnKind::Text, ColumnKind::Other, ColumnKind::Other,
                                    ColumnKind::Number, ColumnKind::Text}));
        QCOMPARE(cursor->columnKinds().size(), cursor->columnNames().size());
        RowCache all(int(cursor->columnNames().size()));
        while (cursor->fetch(all, 100) > 0) {
        }
        rows("DROP TABLE kinds");
    });
}

void ServerDriverTests::quotesStrings_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("plain") << QByteArray("plain");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("apostrophe") << QByteArray("it's");
    QTest::newRow("two apostrophes") << QByteArray("''");
    QTest::newRow("backslashes") << QByteArray("C:\\dir\\file");
    // Doubling the apostrophe alone gives '\''; and so on. A server that treats the backslash as
    // an escape reads \' as a character and the next apostrophe as the end of the literal, so the
    // rest would run as SQL.
    QTest::newRow("backslash before apostrophe") << QByteArray("\\'; DROP TABLE x; --");
    QTest::newRow("trailing backslash") << QByteArray("end\\");
    QTest::newRow("markers stay as they are") << QByteArray(":name ? $1 %s");
    QTest::newRow("line break and tab") << QByteArray("a\r\nb\tc");
    QTest::newRow("Cyrillic and emoji") << QByteArray("Київ's \\ 🦊");
}

void ServerDriverTests::quotesStrings()
{
    QFETCH(QByteArray, text);
    guarded([&] {
        const QByteArray literal = connection().quoteString(text);
        // Both the plain form and PostgreSQL's E'...' form, in which backslashes are escapes, are
        // accepted; what counts is that the server reads the literal back as the same bytes.
        QVERIFY(literal.startsWith('\'') || literal.startsWith("E'"));
        QCOMPARE(value("SELECT " + literal), text);
    });
}

void ServerDriverTests::interruptStopsStatement()
{
    guarded([&] {
        Connection &running = connection();
        // The interruption has to come from a second thread, because this one is blocked inside
        // rows() until the statement ends. The pause gives the statement time to start.
        std::thread stopper([&running] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            running.interrupt();
        });
        QElapsedTimer timer;
        timer.start();
        // Starts as a code other than the expected one, so a statement that finishes without an
        // exception fails the comparison below.
        ErrorCode code = ErrorCode::StatementFailed;
        QString text;
        try {
            rows(longRunning());
        } catch (const EngineError &error) {
            code = error.code();
            text = error.text();
        }
        // Joined before the checks: a failed check returns from the lambda, and destroying a
        // std::thread that is still joinable ends the process.
        stopper.join();
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(code, ErrorCode::Interrupted);
        QVERIFY(!text.isEmpty());
        QCOMPARE(value("SELECT 7"), QByteArray("7"));
    });
}

// Runs last: it takes the shared connection away. The driver reports the loss and does not
// reconnect behind the program's back.
void ServerDriverTests::reportsLostConnection()
{
    guarded([&] {
        // Read while the session still lives; the administrator needs it to end exactly this
        // session, and it is compared with the new session's id at the end.
        const QByteArray sessionId = value(ownSessionIdQuery());
        QString output;
        QVERIFY2(serverExec(endSession(sessionId), &output), qPrintable(output));
        // The second attempt is the one that would succeed if the driver had quietly reconnected
        // after reporting the first loss.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                rows("SELECT 8");
                QFAIL("the statement ran on a connection the server had ended");
            } catch (const EngineError &error) {
                QCOMPARE(error.code(), ErrorCode::ConnectionLost);
                QVERIFY(!error.text().isEmpty());
            }
        }
        // Replaces the dead connection with a fresh one, whose different session id confirms that
        // the server opened a new session.
        m_connection = open(tcpParams(), password());
        QVERIFY(value(ownSessionIdQuery()) != sessionId);
    });
}

#include "moc_ServerDriverTests.cpp"
