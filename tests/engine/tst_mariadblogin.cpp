#include "support/DelayProxy.h"
#include "support/EngineCalls.h"
#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QTest>

#include <chrono>

using engine::Connection;
using engine::EngineError;

// What a MYSQL session's login costs in round trips, and that what its set-up does holds from the
// first statement on: the set-up's statements (net_write_timeout raised, the server's identity
// read) travel with the first statement, or with the login itself where members are chosen. The
// relay in front of the throwaway server delays both ways, so that what the client sends
// together is counted as one burst.

namespace {

constexpr auto delayEachWay = std::chrono::milliseconds(20);

QByteArrayList firstRow(Connection &connection, const QByteArray &statement)
{
    const std::unique_ptr<engine::Cursor> cursor = connection.execute(statement, false);
    engine::RowCache cache(int(cursor->columnNames().size()));
    while (cursor->fetch(cache, 100) > 0) {
    }
    return cache.rowCount() > 0 ? cacheRow(cache, 0) : QByteArrayList();
}

}  // namespace

class TestMariaDbLogin : public QObject
{
    Q_OBJECT

private:
    MariaDbServer m_server;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // One server and TARGET SESSION any: the login is the authentication alone, the first
    // statement one round trip with the set-up in it, the end one more: as many as the mariadb
    // client's connect, SELECT and quit. Where members are chosen the set-up goes at the login,
    // in one round trip of its own. Either way the first statement already runs with the
    // session's longer net_write_timeout, and the next statement sends nothing more.
    void setUpRidesWithTheFirstRoundTrip_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("loginBursts");
        QTest::newRow("one server, any") << QString() << 1;
        QTest::newRow("one server, read-write") << QStringLiteral("read-write") << 2;
    }

    void setUpRidesWithTheFirstRoundTrip()
    {
        QFETCH(QString, target);
        QFETCH(int, loginBursts);
        DelayProxy relay(m_server.port(), delayEachWay);
        QString error;
        QVERIFY2(relay.start(&error), qPrintable(error));
        engine::ParamList params = serverParams(relay.port());
        if (!target.isEmpty())
            params.append({QStringLiteral("TARGET SESSION"), target});
        guarded([&] {
            std::unique_ptr<Connection> connection =
                engine::openConnection(QStringLiteral("MYSQL"), params, testPassword().toUtf8());
            QCOMPARE(relay.bursts(), loginBursts);
            QCOMPARE(firstRow(*connection, "SELECT @@session.net_write_timeout"), QByteArrayList{"31536000"});
            QCOMPARE(relay.bursts(), loginBursts + 1);
            QCOMPARE(firstRow(*connection, "SELECT 1"), QByteArrayList{"1"});
            QCOMPARE(relay.bursts(), loginBursts + 2);
            connection.reset();
        });
        // The quit has no answer: the relay counts it as it comes.
        QTRY_COMPARE_WITH_TIMEOUT(relay.bursts(), loginBursts + 3, 10000);
    }

    // The set-up's answers are read before the statement's, whatever the statement: one that the
    // server refuses, one without rows, a read-only run's. Each leaves the session in step for
    // the next.
    void firstStatementOfAnyKind_data()
    {
        QTest::addColumn<QByteArray>("statement");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("failure");
        QTest::newRow("refused") << QByteArray("SELECT * FROM no_such_table") << false
                                 << QStringLiteral("no_such_table' doesn't exist");
        QTest::newRow("no rows") << QByteArray("DO 1") << false << QString();
        QTest::newRow("read-only run") << QByteArray("SELECT seq FROM seq_1_to_3") << true << QString();
        QTest::newRow("read-only run refused by the server")
            << QByteArray("SELECT * FROM no_such_table") << true << QStringLiteral("no_such_table' doesn't exist");
    }

    void firstStatementOfAnyKind()
    {
        QFETCH(QByteArray, statement);
        QFETCH(bool, readOnly);
        QFETCH(QString, failure);
        guarded([&] {
            const std::unique_ptr<Connection> connection =
                engine::openConnection(QStringLiteral("MYSQL"), serverParams(m_server.port()), testPassword().toUtf8());
            const std::optional<EngineError> error = engineFailureOf([&] {
                const std::unique_ptr<engine::Cursor> cursor = connection->execute(statement, readOnly);
                engine::RowCache cache(int(cursor->columnNames().size()));
                while (cursor->fetch(cache, 100) > 0) {
                }
            });
            if (failure.isEmpty())
                QVERIFY2(!error, error ? qPrintable(error->text()) : "");
            else
                QVERIFY2(error && error->text().contains(failure), error ? qPrintable(error->text()) : "no failure");
            QCOMPARE(firstRow(*connection, "SELECT @@session.net_write_timeout"), QByteArrayList{"31536000"});
        });
    }

    void cleanupTestCase() { m_server.stop(); }
};

QTEST_GUILESS_MAIN(TestMariaDbLogin)
#include "tst_mariadblogin.moc"
