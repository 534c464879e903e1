#include "support/DelayProxy.h"
#include "support/EngineCalls.h"
#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using engine::Connection;
using engine::EngineError;
using engine::ErrorCode;
using engine::InterruptResult;
using engine::StopProgress;

// How the MYSQL driver stops a statement: only the session's own, only on the session's own
// server, and what it tells while the server undoes one; and how it cuts its link. Two throwaway
// MariaDB servers, A and B; where a balancer is wanted, the test relay hands connections to them
// in turn.

namespace {

std::unique_ptr<Connection> openAt(int port)
{
    return engine::openConnection(QStringLiteral("MYSQL"), serverParams(port), testPassword().toUtf8());
}

QList<QByteArrayList> rows(Connection &connection, const QByteArray &statement, bool readOnly = false)
{
    const std::unique_ptr<engine::Cursor> cursor = connection.execute(statement, readOnly);
    QList<QByteArrayList> result;
    if (!cursor->hasResultSet())
        return result;
    engine::RowCache cache(int(cursor->columnNames().size()));
    while (cursor->fetch(cache, 1000) > 0) {
    }
    for (qint64 row = 0; row < cache.rowCount(); ++row)
        result << cacheRow(cache, row);
    return result;
}

QByteArray value(Connection &connection, const QByteArray &statement)
{
    const QList<QByteArrayList> result = rows(connection, statement);
    return result.isEmpty() || result[0].isEmpty() ? QByteArray() : result[0][0];
}

// A statement's value, or the failure's text, from another thread.
std::future<QByteArray> valueLater(Connection &connection, const QByteArray &statement)
{
    return std::async(std::launch::async, [&connection, statement] {
        try {
            return value(connection, statement);
        } catch (const EngineError &error) {
            return error.text().toUtf8();
        }
    });
}

// Waits until the thread runs a statement whose state is `state` (any, when empty) as the
// observer's server shows it; false after 30 s.
bool waitUntilRunning(Connection &observer, const QByteArray &threadId, const QByteArray &condition = "TRUE")
{
    const QByteArray check = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + threadId
                             + " AND COMMAND = 'Query' AND " + condition;
    for (int attempt = 0; attempt < 3000; ++attempt) {
        if (value(observer, check) == "1")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

class TestMariaDbStops : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_a.start(&error), qPrintable(error));
        QVERIFY2(m_b.start(&error), qPrintable(error));
        guarded([&] {
            m_observerA = openAt(m_a.port());
            m_observerB = openAt(m_b.port());
            rows(*m_observerA, "CREATE TABLE touched (id INT) ENGINE=InnoDB");
        });
    }

    // Behind a round-robin balancer the side connection lands on B, where the session's thread id
    // belongs to another session: nothing is sent there, the caller hears OtherServer, and that
    // session's statement runs on.
    void stopOnAnotherServerSendsNothing()
    {
        guarded([&] {
            DelayProxy balancer(QList<int>{m_a.port(), m_b.port()}, std::chrono::milliseconds(0));
            QString error;
            QVERIFY2(balancer.start(&error), qPrintable(error));
            // A ahead of B, so that B's next thread ids reach the session's.
            for (int i = 0; i < 5; ++i)
                openAt(m_a.port());
            const std::unique_ptr<Connection> session = openAt(balancer.port());
            const QByteArray threadId = value(*session, "SELECT CONNECTION_ID()");
            QCOMPARE(value(*m_observerA, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + threadId),
                     QByteArray("1"));
            std::unique_ptr<Connection> victim;
            for (int i = 0; i < 200 && !victim; ++i) {
                std::unique_ptr<Connection> candidate = openAt(m_b.port());
                const qint64 id = value(*candidate, "SELECT CONNECTION_ID()").toLongLong();
                QVERIFY2(id <= threadId.toLongLong(), "B's thread ids went past the session's");
                if (id == threadId.toLongLong())
                    victim = std::move(candidate);
            }
            QVERIFY(victim);

            std::future<QByteArray> victimSleep = valueLater(*victim, "SELECT SLEEP(5)");
            std::future<QByteArray> ownSleep = valueLater(*session, "SELECT SLEEP(2)");
            QVERIFY(waitUntilRunning(*m_observerB, threadId));
            QVERIFY(waitUntilRunning(*m_observerA, threadId));
            QCOMPARE(session->interrupt(), InterruptResult::OtherServer);
            QCOMPARE(balancer.connections(), 2);  // the side connection went to B
            QVERIFY(victimSleep.wait_for(std::chrono::seconds(0)) == std::future_status::timeout);
            QCOMPARE(victimSleep.get(), QByteArray("0"));  // 1 or a failure when interrupted
            QCOMPARE(ownSleep.get(), QByteArray("0"));
        });
    }

    // The session learns which server it is on together with its first statement: a stop of that
    // statement still reaches it. A stop before any statement has nothing to stop, says so at
    // once, and spares the first one.
    void stopOfTheSessionsFirstStatement()
    {
        guarded([&] {
            const std::unique_ptr<Connection> idle = openAt(m_a.port());
            QCOMPARE(idle->interrupt(), InterruptResult::Sent);
            QCOMPARE(value(*idle, "SELECT 7"), QByteArray("7"));

            const std::unique_ptr<Connection> session = openAt(m_a.port());
            const QByteArray statement = "SELECT SLEEP(20) AS first_of_its_session";
            std::future<QByteArray> sleep = valueLater(*session, statement);
            const QByteArray running = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = '" + statement
                                       + "' AND STATE = 'User sleep'";
            bool isRunning = false;
            for (int attempt = 0; attempt < 3000 && !isRunning; ++attempt) {
                isRunning = value(*m_observerA, running) == "1";
                if (!isRunning)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            QVERIFY(isRunning);
            QCOMPARE(session->interrupt(), InterruptResult::Sent);
            QVERIFY(sleep.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
            QVERIFY2(sleep.get() != "0", "the first statement ran to its end");  // 1 or a failure when interrupted
        });
    }

    // The statement a stop was meant for ends while the side connection is held on its way, and
    // the next one begins: when the side connection arrives, the next one runs, and is not hit.
    void stopAfterTheEndHitsNothing()
    {
        guarded([&] {
            DelayProxy relay(m_a.port(), std::chrono::milliseconds(0));
            QString error;
            QVERIFY2(relay.start(&error), qPrintable(error));
            relay.holdLaterConnections(std::chrono::milliseconds(2000));
            const std::unique_ptr<Connection> session = openAt(relay.port());
            const QByteArray threadId = value(*session, "SELECT CONNECTION_ID()");

            std::future<QByteArray> first = valueLater(*session, "SELECT SLEEP(1)");
            QVERIFY(waitUntilRunning(*m_observerA, threadId));
            std::atomic<bool> isNextRunning{false};
            std::atomic<bool> wasNextRunning{false};
            std::future<InterruptResult> stop = std::async(std::launch::async, [&] {
                const InterruptResult result = session->interrupt();
                wasNextRunning = isNextRunning.load();
                return result;
            });
            QCOMPARE(first.get(), QByteArray("0"));
            isNextRunning = true;
            QByteArray next;
            try {
                next = value(*session, "SELECT SLEEP(4)");
            } catch (const EngineError &failure) {
                next = failure.text().toUtf8();
            }
            isNextRunning = false;
            QCOMPARE(next, QByteArray("0"));
            QCOMPARE(stop.get(), InterruptResult::Sent);
            QVERIFY2(wasNextRunning, "the stop came back before the next statement began");
            QCOMPARE(value(*session, "SELECT 7"), QByteArray("7"));
        });
    }

    // A killed UPDATE of many rows is undone by the server before its call returns: meanwhile the
    // driver tells so. The session stays.
    void stopProgressTellsOfARollback()
    {
        guarded([&] {
            const std::unique_ptr<Connection> session = openAt(m_a.port());
            const QByteArray threadId = value(*session, "SELECT CONNECTION_ID()");
            rows(*session, "CREATE TABLE undone (id INT PRIMARY KEY, v INT, pad CHAR(100)) ENGINE=InnoDB");
            rows(*session, "INSERT INTO undone SELECT seq, 0, 'x' FROM seq_1_to_1000000");
            QCOMPARE(session->stopProgress(), StopProgress::Unknown);

            // The last row waits a minute: the stop always finds the statement running, however
            // fast or slow the machine goes through the rows before it, and the server has a
            // million rows to undo, long enough to be seen undoing them on a busy machine.
            std::future<QByteArray> update =
                valueLater(*session, "UPDATE undone SET v = v + IF(id = 1000000, SLEEP(60), 1)");
            QVERIFY(waitUntilRunning(*m_observerA, threadId, "EXAMINED_ROWS >= 200000"));
            QCOMPARE(session->interrupt(), InterruptResult::Sent);
            bool sawUndoing = false;
            while (update.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout)
                sawUndoing = sawUndoing || session->stopProgress() == StopProgress::Undoing;
            const QByteArray outcome = update.get();
            QVERIFY2(outcome.contains("interrupted"), qPrintable("the UPDATE was not stopped: «" + outcome + "»"));
            QVERIFY(sawUndoing);
            QCOMPARE(value(*session, "SELECT COUNT(*) FROM undone WHERE v <> 0"), QByteArray("0"));
            QCOMPARE(value(*session, "SELECT CONNECTION_ID()"), threadId);
            rows(*session, "DROP TABLE undone");
        });
    }

    // breakConnection() from another thread, while a fetch waits for a row the server is slow to
    // send: the fetch fails at once as a lost connection, the connection runs nothing more, and
    // the user's open transaction is still told of.
    void cutWakesABlockedFetch()
    {
        guarded([&] {
            const std::unique_ptr<Connection> session = openAt(m_a.port());
            const QByteArray threadId = value(*session, "SELECT CONNECTION_ID()");
            rows(*session, "START TRANSACTION");
            rows(*session, "INSERT INTO touched VALUES (1)");
            QVERIFY(session->isInTransaction());
            const std::unique_ptr<engine::Cursor> cursor = session->execute(
                "SELECT seq, IF(seq = 20000, SLEEP(300), 0), REPEAT('x', 100) FROM seq_1_to_20000", false);
            std::future<std::optional<ErrorCode>> fetch = std::async(std::launch::async, [&] {
                std::optional<ErrorCode> code;
                try {
                    engine::RowCache cache(3);
                    cursor->fetch(cache, 100000);
                } catch (const EngineError &failure) {
                    code = failure.code();
                }
                return code;
            });
            QVERIFY(waitUntilRunning(*m_observerA, threadId, "STATE = 'User sleep'"));
            session->breakConnection();
            QCOMPARE(fetch.get(), std::optional(ErrorCode::ConnectionLost));
            QVERIFY(session->isLost());
            QVERIFY(session->isInTransaction());
            try {
                session->execute("SELECT 1", false);
                QFAIL("a statement ran after the cut");
            } catch (const EngineError &failure) {
                QCOMPARE(failure.code(), ErrorCode::ConnectionLost);
            }
            QString output;
            m_a.exec(QStringLiteral("KILL %1").arg(QString::fromLatin1(threadId)), &output);
        });
    }

    // Only the user's transaction counts: not a read-only run's own one, which autocommit off
    // makes, even while its rows are still being read.
    void ownReadingTransactionIsNotTheUsers()
    {
        guarded([&] {
            const std::unique_ptr<Connection> session = openAt(m_a.port());
            rows(*session, "SET autocommit = 0");
            QVERIFY(!session->isInTransaction());
            {
                const std::unique_ptr<engine::Cursor> cursor =
                    session->execute("SELECT seq FROM seq_1_to_1000000", true);
                engine::RowCache cache(1);
                QCOMPARE(cursor->fetch(cache, 10), 10);
                QVERIFY(!session->isInTransaction());
            }
            QVERIFY(!session->isInTransaction());
            rows(*session, "SELECT COUNT(*) FROM touched");  // a read-write run starts the user's transaction
            QVERIFY(session->isInTransaction());
            rows(*session, "ROLLBACK");
            QVERIFY(!session->isInTransaction());
        });
    }

    void cleanupTestCase()
    {
        m_observerA.reset();
        m_observerB.reset();
    }

private:
    MariaDbServer m_a;
    MariaDbServer m_b;
    std::unique_ptr<Connection> m_observerA;
    std::unique_ptr<Connection> m_observerB;
};

QTEST_GUILESS_MAIN(TestMariaDbStops)
#include "tst_mariadbstops.moc"
