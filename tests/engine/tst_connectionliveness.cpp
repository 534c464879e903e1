#include "support/EngineCalls.h"
#include "support/Servers.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

using engine::Connection;
using engine::EngineError;
using engine::RowCache;

namespace {

// The sockets of this process connected to a port of 127.0.0.1: one file descriptor in
// /proc/self/fd per socket whose peer is that port (a driver keeps a second descriptor of its
// socket, for cutting it; both name the same socket).
QList<int> socketsConnectedTo(int port)
{
    QList<int> found;
    QStringList seen;
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System);
    for (const QString &entry : entries) {
        bool isNumber = false;
        const int fd = entry.toInt(&isNumber);
        const QString target = QFileInfo(QStringLiteral("/proc/self/fd/") + entry).symLinkTarget();
        if (!isNumber || !target.contains(u"socket:") || seen.contains(target))
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET
            && ntohs(peer.sin_port) == port) {
            found << fd;
            seen << target;
        }
    }
    return found;
}

int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0)
        return -2;
    return value;
}

}  // namespace

// A connection over TCP notices a server that has vanished: keepalives and a TCP user timeout on
// its socket. And a MariaDB result read slowly, as the grid reads it, is not dropped by the
// server's net_write_timeout.
class TestConnectionLiveness : public QObject
{
    Q_OBJECT

private:
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_postgres.start(&error), qPrintable(error));
        QVERIFY2(m_mariaDb.start(&error), qPrintable(error));
    }

    void keepalivesOnTheSocket_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::newRow("PostgreSQL") << QStringLiteral("POSTGRESQL");
        QTest::newRow("MariaDB") << QStringLiteral("MYSQL");
    }

    void keepalivesOnTheSocket()
    {
        QFETCH(QString, driver);
        const int port = driver == u"MYSQL" ? m_mariaDb.port() : m_postgres.port();
        QCOMPARE(socketsConnectedTo(port), QList<int>());
        std::unique_ptr<Connection> connection;
        try {
            connection = engine::openConnection(driver, serverParams(port), testPassword().toUtf8());
        } catch (const EngineError &failure) {
            QFAIL(qPrintable(failure.text()));
        }
        const QList<int> sockets = socketsConnectedTo(port);
        QCOMPARE(sockets.size(), 1);
        const int fd = sockets.first();
        QCOMPARE(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
        QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
        QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
        QCOMPARE(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
        connection.reset();
        QCOMPARE(socketsConnectedTo(port), QList<int>());
    }

    // The server drops a session that does not take its rows within net_write_timeout; ours
    // takes them as the grid scrolls, minutes later perhaps. Here the server's limit is two
    // seconds, and the rows wait for three times that.
    void slowlyReadResultStaysOpen()
    {
        QString output;
        QVERIFY2(m_mariaDb.exec(QStringLiteral("SET GLOBAL net_write_timeout = 2;"), &output), qPrintable(output));
        const auto restore =
            qScopeGuard([this] { m_mariaDb.exec(QStringLiteral("SET GLOBAL net_write_timeout = 60;")); });
        try {
            auto connection = engine::openConnection(QStringLiteral("MYSQL"), serverParams(m_mariaDb.port()),
                                                     testPassword().toUtf8());
            // Far more than the sockets' buffers hold, so the server is left waiting to send.
            constexpr qint64 rowCount = 40000;
            auto cursor = connection->execute(
                "SELECT seq, REPEAT('x', 1000) FROM seq_1_to_" + QByteArray::number(rowCount), false);
            RowCache rows(2);
            QCOMPARE(cursor->fetch(rows, 100), 100);
            std::this_thread::sleep_for(std::chrono::seconds(6));
            while (cursor->fetch(rows, 5000) > 0) {
            }
            QVERIFY(cursor->atEnd());
            QCOMPARE(rows.rowCount(), rowCount);
            QCOMPARE(rows.value(rowCount - 1, 0), QByteArrayView(QByteArray::number(rowCount)));
            cursor.reset();
            // The session is still there for the next statement.
            auto next = connection->execute("SELECT 1", false);
            QVERIFY(next->hasResultSet());
        } catch (const EngineError &failure) {
            QFAIL(qPrintable(failure.text()));
        }
    }
};

QTEST_GUILESS_MAIN(TestConnectionLiveness)
#include "tst_connectionliveness.moc"
