#include "support/DelayProxy.h"
#include "support/EngineCalls.h"
#include "support/ServerDriverTests.h"
#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QTest>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

using engine::EngineError;
using engine::ErrorCode;

// The POSTGRESQL driver against a throwaway PostgreSQL server.
class TestPostgres : public ServerDriverTests
{
    Q_OBJECT

protected:
    bool startServer(QString *error) override { return m_server.start(error); }
    QString aliasSection(const QString &aliasName) const override { return m_server.aliasSection(aliasName); }
    engine::ParamList tcpParams() const override { return serverParams(m_server.port()); }
    engine::ParamList socketParams() const override
    {
        engine::ParamList params = tcpParams();
        params[0].value = m_server.socketDirectory();
        return params;
    }
    std::unique_ptr<engine::Connection> open(const engine::ParamList &params, const QByteArray &password) override
    {
        return engine::openConnection(QStringLiteral("POSTGRESQL"), params, password);
    }
    bool serverExec(const QString &sql, QString *output) const override { return m_server.exec(sql, output); }
    // In the select list, generate_series hands out one value per call; in FROM it would be
    // materialised first.
    QByteArray manyRows(qint64 count) const override
    {
        return "SELECT generate_series(1, " + QByteArray::number(count) + ") AS n";
    }
    QByteArray longRunning() const override { return "SELECT pg_sleep(30)"; }
    QByteArray ownSessionIdQuery() const override { return "SELECT pg_backend_pid()"; }
    QString endSession(const QByteArray &sessionId) const override
    {
        return QStringLiteral("SELECT pg_terminate_backend(%1);").arg(QString::fromLatin1(sessionId));
    }
    QString loginRefusal() const override { return QStringLiteral("password authentication failed"); }

private Q_SLOTS:
    void refusesWrongPasswordOverSocket();
    void ignoresOtherParametersAndKeepsValuesApart();
    void firstResultSetOfSeveralStatements();
    void failureAfterFirstRows();
    void cutWakesABlockedFetch();
    void interruptTellsWhetherTheCancelWentOut();
    void ownReadingTransactionIsNotTheUsers();

private:
    std::unique_ptr<engine::Connection> openOwn(const engine::ParamList &params)
    {
        return open(params, testPassword().toUtf8());
    }
    // Waits until the backend waits in pg_sleep; false after 30 s.
    bool waitUntilSleeping(const QByteArray &pid) const
    {
        const QString check = QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1 "
                                             "AND wait_event = 'PgSleep'")
                                  .arg(QString::fromLatin1(pid));
        for (int attempt = 0; attempt < 300; ++attempt) {
            QString output;
            if (m_server.exec(check, &output) && output.trimmed() == QLatin1String("1"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    PostgresServer m_server;
};

// The socket takes a password too; only the server's own superuser is trusted there.
void TestPostgres::refusesWrongPasswordOverSocket()
{
    try {
        open(socketParams(), "wrong");
        QFAIL("the login was accepted");
    } catch (const EngineError &error) {
        QCOMPARE(error.code(), ErrorCode::ConnectFailed);
        QVERIFY2(error.text().contains(loginRefusal()), qPrintable(error.text()));
    }
}

// Each value reaches libpq as one value: a database name that looks like connection options is
// only a (missing) database's name, and parameters the driver does not know are left alone.
void TestPostgres::ignoresOtherParametersAndKeepsValuesApart()
{
    engine::ParamList params = tcpParams();
    params << engine::Param{QStringLiteral("BLOB SIZE"), QStringLiteral("32")};
    try {
        engine::openConnection(QStringLiteral("POSTGRESQL"), params, testPassword().toUtf8());
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
    params[2].value = QStringLiteral("kvelorna user=postgres");
    try {
        engine::openConnection(QStringLiteral("POSTGRESQL"), params, testPassword().toUtf8());
        QFAIL("the connection opened");
    } catch (const EngineError &error) {
        QCOMPARE(error.code(), ErrorCode::ConnectFailed);
        QVERIFY2(error.text().contains(QLatin1String("kvelorna user=postgres")), qPrintable(error.text()));
    }
}

// Several statements in one text all run; the cursor shows the first result set, and commands
// before it count in rowsAffected only when no result set follows.
void TestPostgres::firstResultSetOfSeveralStatements()
{
    try {
        rows("CREATE TABLE several (id INT)");
        {
            const auto cursor =
                connection().execute("INSERT INTO several VALUES (1), (2); SELECT id FROM several ORDER BY id; "
                                     "INSERT INTO several VALUES (3)",
                                     false);
            QVERIFY(cursor->hasResultSet());
            QCOMPARE(cursor->columnNames(), QStringList{QStringLiteral("id")});
            engine::RowCache cache(1);
            QCOMPARE(cursor->fetch(cache, 10), 2);
            QCOMPARE(cursor->fetch(cache, 10), 0);
            QVERIFY(cursor->atEnd());
        }
        QCOMPARE(value("SELECT COUNT(*) FROM several"), QByteArray("3"));
        const auto commands = connection().execute("DELETE FROM several WHERE id = 1; DELETE FROM several", false);
        QVERIFY(!commands->hasResultSet());
        QCOMPARE(commands->rowsAffected(), 2);
        rows("DROP TABLE several");
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
}

// A failure that comes after rows have streamed fails the fetch that meets it, and leaves the
// connection ready.
void TestPostgres::failureAfterFirstRows()
{
    try {
        const auto cursor = connection().execute("SELECT 10 / (3 - generate_series(1, 5)) AS n", false);
        engine::RowCache cache(1);
        try {
            while (cursor->fetch(cache, 1) > 0) {
            }
            QFAIL("the division by zero went unnoticed");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::StatementFailed);
            QVERIFY2(error.text().contains(QLatin1String("division by zero")), qPrintable(error.text()));
        }
        QCOMPARE(cache.rowCount(), 2);
        QVERIFY(cursor->atEnd());
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
    try {
        QCOMPARE(value("SELECT 9"), QByteArray("9"));
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
}

// breakConnection() from another thread, while a fetch waits for a row the server is slow to
// send: the fetch fails at once as a lost connection, the connection runs nothing more, and the
// user's open transaction is still told of, though libpq no longer knows it.
void TestPostgres::cutWakesABlockedFetch()
{
    try {
        const std::unique_ptr<engine::Connection> session = openOwn(tcpParams());
        const engine::Connection &asked = *session;
        const auto one = [&session](const QByteArray &statement) {
            const auto cursor = session->execute(statement, false);
            engine::RowCache cache(int(cursor->columnNames().size()));
            cursor->fetch(cache, 10);
            return cache.rowCount() ? cache.value(0, 0).toByteArray() : QByteArray();
        };
        const QByteArray pid = one("SELECT pg_backend_pid()");
        one("BEGIN");
        one("CREATE TEMPORARY TABLE touched (id int)");
        QVERIFY(asked.isInTransaction());
        const std::unique_ptr<engine::Cursor> cursor =
            session->execute("SELECT n, CASE WHEN n = 20000 THEN pg_sleep(300) END, repeat('x', 100) "
                             "FROM generate_series(1, 20000) n",
                             false);
        std::future<std::optional<ErrorCode>> fetch = std::async(std::launch::async, [&] {
            std::optional<ErrorCode> code;
            try {
                engine::RowCache cache(3);
                cursor->fetch(cache, 100000);
            } catch (const EngineError &error) {
                code = error.code();
            }
            return code;
        });
        QVERIFY(waitUntilSleeping(pid));
        session->breakConnection();
        QCOMPARE(fetch.get(), std::optional(ErrorCode::ConnectionLost));
        QVERIFY(asked.isLost());
        QVERIFY(asked.isInTransaction());
        try {
            session->execute("SELECT 1", false);
            QFAIL("a statement ran after the cut");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::ConnectionLost);
        }
        QString output;
        m_server.exec(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(QString::fromLatin1(pid)), &output);
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
}

// The cancel request is Sent when it went out to the connection's address (a server there that
// is not the session's ignores it without a word: nothing to tell), Unreachable when nothing
// listens there.
void TestPostgres::interruptTellsWhetherTheCancelWentOut()
{
    try {
        auto relay = std::make_unique<DelayProxy>(m_server.port(), std::chrono::milliseconds(0));
        QString error;
        QVERIFY2(relay->start(&error), qPrintable(error));
        engine::ParamList params = tcpParams();
        params[1].value = QString::number(relay->port());
        const std::unique_ptr<engine::Connection> session = openOwn(params);
        std::future<std::optional<ErrorCode>> sleep = std::async(std::launch::async, [&] {
            std::optional<ErrorCode> code;
            try {
                session->execute("SELECT pg_sleep(30)", false);
            } catch (const EngineError &failure) {
                code = failure.code();
            }
            return code;
        });
        QString output;
        QVERIFY(m_server.exec(QStringLiteral("SELECT 1"), &output));
        bool isSleeping = false;
        for (int attempt = 0; attempt < 300 && !isSleeping; ++attempt) {
            m_server.exec(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' "
                                         "AND query = 'SELECT pg_sleep(30)'"),
                          &output);
            isSleeping = output.trimmed() == QLatin1String("1");
            if (!isSleeping)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        QVERIFY(isSleeping);
        QCOMPARE(session->interrupt(), engine::InterruptResult::Sent);
        QCOMPARE(sleep.get(), std::optional(ErrorCode::Interrupted));
        relay.reset();
        QCOMPARE(session->interrupt(), engine::InterruptResult::Unreachable);
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
}

// Only the user's transaction counts: not a read-only run's own one, even while its rows are
// still being read.
void TestPostgres::ownReadingTransactionIsNotTheUsers()
{
    try {
        const std::unique_ptr<engine::Connection> session = openOwn(tcpParams());
        const engine::Connection &asked = *session;
        {
            const auto cursor = session->execute("SELECT generate_series(1, 1000000)", true);
            engine::RowCache cache(1);
            QCOMPARE(cursor->fetch(cache, 10), 10);
            QVERIFY(!asked.isInTransaction());
        }
        QVERIFY(!asked.isInTransaction());
        session->execute("BEGIN", false);
        QVERIFY(asked.isInTransaction());
        {
            const auto cursor = session->execute("SELECT generate_series(1, 1000000)", true);
            engine::RowCache cache(1);
            QCOMPARE(cursor->fetch(cache, 10), 10);
            QVERIFY(asked.isInTransaction());
        }
        session->execute("ROLLBACK", false);
        QVERIFY(!asked.isInTransaction());
    } catch (const EngineError &error) {
        QFAIL(qPrintable(error.text()));
    }
}

QTEST_GUILESS_MAIN(TestPostgres)
#include "tst_postgres.moc"
