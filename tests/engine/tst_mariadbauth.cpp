#include "support/EngineCalls.h"
#include "support/TestCertificates.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"

#include <QTest>

#include <mysql.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

using engine::EngineError;
using engine::ErrorCode;

// The MYSQL driver's login against a server that asks for the password in clear: a fake server on
// 127.0.0.1 that greets as MariaDB does, naming mysql_clear_password as its method right away or
// mysql_native_password first, asks for mysql_clear_password when the client answers with another,
// and records every byte the client sends. Without a
// verified server certificate the driver must refuse, and the password must never arrive.

namespace {

const QByteArray secret = "Kv-unprotected-secret-7431";

void putInt(QByteArray &to, quint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        to.append(char((value >> (8 * i)) & 0xFF));
}

QByteArray packet(const QByteArray &payload, int sequence)
{
    QByteArray framed;
    putInt(framed, quint32(payload.size()), 3);
    framed.append(char(sequence));
    return framed + payload;
}

QByteArray greeting(const QByteArray &method)
{
    const quint32 capabilities =
        0x1 | 0x2 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x200000;
    QByteArray payload;
    payload.append(char(10));
    payload.append("5.5.5-10.11.19-MariaDB");
    payload.append('\0');
    putInt(payload, 7, 4);       // connection id
    payload.append("abcdefgh");  // scramble, first part
    payload.append('\0');
    putInt(payload, capabilities & 0xFFFF, 2);
    payload.append(char(45));  // utf8mb4
    putInt(payload, 2, 2);     // autocommit
    putInt(payload, capabilities >> 16, 2);
    payload.append(char(21));  // scramble length
    payload.append(QByteArray(10, '\0'));
    payload.append("ijklmnopqrst");  // scramble, second part
    payload.append('\0');
    payload.append(method);
    payload.append('\0');
    return packet(payload, 0);
}

class ClearPasswordServer
{
public:
    // The method the greeting names.
    explicit ClearPasswordServer(const QByteArray &firstMethod = "mysql_clear_password") : m_firstMethod(firstMethod) {}

    ~ClearPasswordServer()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    bool start(QString *error)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 4) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
        return true;
    }

    int port() const { return m_port; }

    // Everything the client sent, once it has gone.
    QByteArray received()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }

    // The packets the client sent, as far as they came.
    int packets()
    {
        received();
        return m_packets;
    }

private:
    // One client: the greeting, then an auth switch to mysql_clear_password after its first
    // answer and a refusal after its second, up to its end (or 20 s of silence).
    void serve()
    {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, 20000) != 1)
            return;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const auto send = [client](const QByteArray &bytes) {
            return ::send(client, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
        };
        send(greeting(m_firstMethod));
        QByteArray pending;
        for (;;) {
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 20000) != 1)
                break;
            char buffer[4096];
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            m_received.append(buffer, got);
            pending.append(buffer, got);
            while (pending.size() >= 4) {
                const int length = quint8(pending[0]) | quint8(pending[1]) << 8 | quint8(pending[2]) << 16;
                if (pending.size() < 4 + length)
                    break;
                const int sequence = quint8(pending[3]);
                pending.remove(0, 4 + length);
                if (++m_packets == 1) {
                    QByteArray ask("\xFE"
                                   "mysql_clear_password");
                    ask.append('\0');
                    ask.append("abcdefghijklmnopqrst");
                    ask.append('\0');
                    send(packet(ask, sequence + 1));
                } else {
                    QByteArray refusal("\xFF");
                    putInt(refusal, 1045, 2);
                    refusal.append("#28000Access denied");
                    send(packet(refusal, sequence + 1));
                }
            }
        }
        ::close(client);
    }

    const QByteArray m_firstMethod;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    QByteArray m_received;  // the thread's until it has ended
    int m_packets = 0;
};

}  // namespace

class TestMariaDbAuth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The fault the driver guards against: Connector/C left to itself answers the request with
    // the password as it is.
    void clientLibrarySendsThePasswordByItself()
    {
        ClearPasswordServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        MYSQL *mysql = mysql_init(nullptr);
        QVERIFY(mysql);
        const unsigned timeout = 10;
        mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        QVERIFY(!mysql_real_connect(mysql, "127.0.0.1", "root", secret.constData(), nullptr, unsigned(server.port()),
                                    nullptr, 0));
        mysql_close(mysql);
        QVERIFY(server.received().contains(secret));
    }

    // Without a verified server certificate (no SSL MODE, or one that takes a server without
    // TLS) the login is refused with the method named, and the password never leaves.
    void refusesAMethodThatSendsThePassword_data()
    {
        QTest::addColumn<QString>("sslMode");
        QTest::addColumn<QByteArray>("firstMethod");
        for (const QString &mode : {QString(), QStringLiteral("prefer"), QStringLiteral("allow")}) {
            const QByteArray name = mode.isEmpty() ? QByteArray("no SSL MODE") : mode.toLatin1();
            QTest::newRow(name + ", asked in the greeting") << mode << QByteArray("mysql_clear_password");
            QTest::newRow(name + ", asked after the first answer") << mode << QByteArray("mysql_native_password");
        }
    }

    void refusesAMethodThatSendsThePassword()
    {
        QFETCH(QString, sslMode);
        QFETCH(QByteArray, firstMethod);
        ClearPasswordServer server(firstMethod);
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        engine::ParamList params = serverParams(server.port());
        if (!sslMode.isEmpty())
            params.append({QStringLiteral("SSL MODE"), sslMode});
        try {
            engine::openConnection(QStringLiteral("MYSQL"), params, secret);
            QFAIL("the login went through");
        } catch (const EngineError &failure) {
            QCOMPARE(failure.code(), ErrorCode::ConnectFailed);
            QVERIFY2(failure.text().contains(QLatin1String("unprotected")), qPrintable(failure.text()));
            // The client library names the method truly only when the greeting asks for it.
            if (firstMethod == "mysql_clear_password")
                QVERIFY2(failure.text().contains(QLatin1String("method mysql_clear_password")),
                         qPrintable(failure.text()));
        }
        const QByteArray received = server.received();
        QVERIFY(!received.contains(secret));
        // Asked after the first answer, the client has sent that answer (its scramble).
        if (firstMethod == "mysql_native_password")
            QVERIFY2(received.contains("root"), received.toHex().constData());
    }

    // With the server's certificate verified the methods are not restricted; a server without
    // TLS is refused before the login is sent.
    void verifiedModeRefusesAServerWithoutTls()
    {
        TestCertificates certificates;
        QString error;
        QVERIFY2(certificates.make(&error), qPrintable(error));
        ClearPasswordServer server;
        QVERIFY2(server.start(&error), qPrintable(error));
        engine::ParamList params = serverParams(server.port());
        params.append({QStringLiteral("SSL MODE"), QStringLiteral("verify-full")});
        params.append({QStringLiteral("SSL CA"), certificates.caCert()});
        try {
            engine::openConnection(QStringLiteral("MYSQL"), params, secret);
            QFAIL("the login went through");
        } catch (const EngineError &failure) {
            QCOMPARE(failure.code(), ErrorCode::ConnectFailed);
        }
        QVERIFY(!server.received().contains(secret));
        QCOMPARE(server.packets(), 0);
    }
};

QTEST_GUILESS_MAIN(TestMariaDbAuth)
#include "tst_mariadbauth.moc"
