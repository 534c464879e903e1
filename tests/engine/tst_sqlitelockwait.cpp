#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"
#include "engine/SqliteDriver.h"

#include <QtTest>

#include <chrono>
#include <future>
#include <optional>

using engine::Connection;
using engine::EngineError;
using engine::ErrorCode;
using engine::RowCache;

namespace {

QByteArray single(Connection &connection, const QByteArray &statement)
{
    auto cursor = connection.execute(statement, false);
    RowCache rows(int(cursor->columnNames().size()));
    cursor->fetch(rows, 2);
    return rows.rowCount() == 1 ? rows.value(0, 0).toByteArray() : QByteArray("<no row>");
}

struct Outcome
{
    std::optional<EngineError> failure;
    qint64 endedAtMs = 0;  // on the test's clock
};

}  // namespace

// A statement of ours waiting for a lock that another connection holds, and interrupt() from
// another thread: the wait ends at once, not when the BUSY TIMEOUT runs out.
class TestSqliteLockWait : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_path;

    std::unique_ptr<Connection> open(const QString &busyTimeout = {})
    {
        engine::ParamList params{{QStringLiteral("DATABASE NAME"), m_path}};
        if (!busyTimeout.isEmpty())
            params.append({QStringLiteral("BUSY TIMEOUT"), busyTimeout});
        return engine::openSqlite(params, QByteArray());
    }

    // Runs the statement on another thread, as the program's worker does.
    static std::future<Outcome> runElsewhere(Connection &connection, const QByteArray &statement,
                                             const QElapsedTimer &clock)
    {
        return std::async(std::launch::async, [&connection, statement, &clock] {
            Outcome outcome;
            try {
                single(connection, statement);
            } catch (const EngineError &error) {
                outcome.failure = error;
            }
            outcome.endedAtMs = clock.elapsed();
            return outcome;
        });
    }

private Q_SLOTS:
    void init()
    {
        m_path = m_dir.filePath(QStringLiteral("%1.db").arg(QTest::currentTestFunction()));
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.close();
        single(*open(), "CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1); SELECT 1");
    }

    void interruptEndsTheWaitForALock_data()
    {
        QTest::addColumn<QByteArray>("statement");
        QTest::newRow("reading") << QByteArray("SELECT count(*) FROM t");
        QTest::newRow("writing") << QByteArray("INSERT INTO t VALUES (2)");
    }

    void interruptEndsTheWaitForALock()
    {
        QFETCH(QByteArray, statement);
        auto holder = open();
        auto waiter = open();  // the default BUSY TIMEOUT, 5000 ms
        single(*holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (100); SELECT 1");

        QElapsedTimer clock;
        clock.start();
        auto outcome = runElsewhere(*waiter, statement, clock);
        QCOMPARE(outcome.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
        const qint64 interruptedAtMs = clock.elapsed();
        waiter->interrupt();
        const Outcome ended = outcome.get();

        QVERIFY(ended.failure);
        QCOMPARE(ended.failure->code(), ErrorCode::Interrupted);
        const qint64 delayMs = ended.endedAtMs - interruptedAtMs;
        qInfo("the wait ended %lld ms after interrupt()", delayMs);
        // SQLite's own busy handler would have slept on to the 5000 ms.
        QVERIFY2(delayMs < 1000, qPrintable(QString::number(delayMs)));

        // The interrupt was for that statement only: once the lock is gone, the next one runs.
        single(*holder, "ROLLBACK; SELECT 1");
        QCOMPARE(single(*waiter, "SELECT count(*) FROM t"), QByteArray("1"));
    }

    // An interrupt() while nothing runs stops nothing, and the BUSY TIMEOUT is still waited out
    // in full when nobody interrupts.
    void idleInterruptLeavesTheNextWaitAlone()
    {
        auto holder = open();
        auto waiter = open(QStringLiteral("600"));
        waiter->interrupt();
        single(*holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (100); SELECT 1");

        QElapsedTimer clock;
        clock.start();
        const Outcome ended = runElsewhere(*waiter, "SELECT count(*) FROM t", clock).get();
        QVERIFY(ended.failure);
        QCOMPARE(ended.failure->code(), ErrorCode::Busy);
        QVERIFY2(ended.endedAtMs >= 550 && ended.endedAtMs < 3000, qPrintable(QString::number(ended.endedAtMs)));

        // A lock that goes while we wait lets the statement through.
        auto release = std::async(std::launch::async, [&holder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            single(*holder, "ROLLBACK; SELECT 1");
        });
        QCOMPARE(single(*waiter, "SELECT count(*) FROM t"), QByteArray("1"));
        release.get();
    }
};

QTEST_GUILESS_MAIN(TestSqliteLockWait)
#include "tst_sqlitelockwait.moc"
