#include "support/Servers.h"
#include "support/TestCertificates.h"
#include "support/TlsChecks.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

using engine::EngineError;
using engine::ErrorCode;

// The MYSQL driver's TLS parameters (SSL MODE, SSL CA, SSL CERT, SSL KEY) over Connector/C against
// two throwaway servers on 127.0.0.1: one with TLS, whose certificate the test's CA signs, and one
// without. On the TLS server the account tlsuser takes encrypted logins only (REQUIRE SSL) and
// tlsclient needs a client certificate of the test's CA (REQUIRE X509); both have the test's
// password.
class TestTlsMariaDb : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void connects_data();
    void connects();
    void stopsStatementOverTls();

private:
    engine::ParamList params(const QString &server, const QString &host, const QString &user,
                             const QString &sslLines) const;

    // Declared before the servers, so it is destroyed after them: the TLS server's arguments name
    // its files.
    TestCertificates m_certificates;
    MariaDbServer m_tlsServer;
    MariaDbServer m_plainServer;
    // Nothing is written here, so a path such as {scratch}/none.crt names a file that does not
    // exist.
    QTemporaryDir m_scratch;
};

void TestTlsMariaDb::initTestCase()
{
    QString error;
    QVERIFY(m_scratch.isValid());
    QVERIFY2(m_certificates.make(&error), qPrintable(error));
    // The server reads its key when it starts, so the key is handed over after it is made and
    // before start().
    QVERIFY(m_certificates.giveServerKeyTo("mysql"));
    m_tlsServer.setServerArguments({QStringLiteral("--ssl-cert=") + m_certificates.serverCert(),
                                    QStringLiteral("--ssl-key=") + m_certificates.serverKey(),
                                    QStringLiteral("--ssl-ca=") + m_certificates.caCert()});
    QVERIFY2(m_tlsServer.start(&error), qPrintable(error));
    const QString password = testPassword();
    // arg() replaces both places of %1, so the two accounts get the same password, the one
    // connects() logs in with.
    QVERIFY2(m_tlsServer.exec(QStringLiteral("CREATE USER tlsuser@'127.0.0.1' IDENTIFIED BY '%1' REQUIRE SSL;\n"
                                             "GRANT ALL ON kvelorna.* TO tlsuser@'127.0.0.1';\n"
                                             "CREATE USER tlsclient@'127.0.0.1' IDENTIFIED BY '%1' REQUIRE X509;\n"
                                             "GRANT ALL ON kvelorna.* TO tlsclient@'127.0.0.1';\n")
                                  .arg(password),
                              &error),
             qPrintable(error));
    QVERIFY2(m_plainServer.start(&error), qPrintable(error));
    QString haveSsl;
    // A plain server that offered TLS would turn the "server without TLS" rows into something
    // else, so the set-up stops here if it does. The output is trimmed because it may carry a line
    // end, which would make "YES" compare as different.
    QVERIFY(m_plainServer.exec(QStringLiteral("SELECT @@have_ssl;"), &haveSsl));
    QVERIFY2(haveSsl.trimmed() != QLatin1String("YES"), qPrintable(haveSsl));
}

// The SSL lines as tlsParams takes them, with {scratch} for the test's scratch directory besides.
engine::ParamList TestTlsMariaDb::params(const QString &server, const QString &host, const QString &user,
                                         const QString &sslLines) const
{
    // Only the exact word "tls" picks the TLS server; any other value in a row picks the plain
    // one.
    const MariaDbServer &target = server == QLatin1String("tls") ? m_tlsServer : m_plainServer;
    // replace() changes the string in place, so it works on a copy of the row's text. The other
    // placeholders, such as {ca}, stay in for tlsParams to fill.
    return tlsParams(m_certificates, host, target.port(), user,
                     QString(sslLines).replace(QLatin1String("{scratch}"), m_scratch.path()));
}

void TestTlsMariaDb::connects_data()
{
    QTest::addColumn<QString>("server");  // "tls" or "plain"
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("sslLines");
    QTest::addColumn<QString>("outcome");  // "encrypted", "plain" or the refusal's text

    const QString ip = QStringLiteral("127.0.0.1");
    // 127.1 is 127.0.0.1 written short: the same server under a name its certificate (made for
    // the address 127.0.0.1) lacks.
    const QString otherName = QStringLiteral("127.1");
    const QString root = QStringLiteral("root");
    const QString tlsUser = QStringLiteral("tlsuser");
    const QString tlsClient = QStringLiteral("tlsclient");
    const QString noTls = QStringLiteral("SSL is required, but the server does not support it");
    const QString untrusted = QStringLiteral("TLS/SSL error: self-signed certificate in certificate chain");

    // Connector/C 3.3 takes no TLS unless asked, even when the server offers it: today's
    // behaviour, which an alias without SSL lines keeps.
    QTest::newRow("no SSL lines: no TLS") << "tls" << ip << root << ""
                                          << "plain";
    QTest::newRow("no SSL lines, server without TLS") << "plain" << ip << root << ""
                                                      << "plain";
    QTest::newRow("disable") << "tls" << ip << root << "SSL MODE=disable"
                             << "plain";
    QTest::newRow("disable, an account that needs TLS") << "tls" << ip << tlsUser << "SSL MODE=disable"
                                                        << "Access denied";
    QTest::newRow("allow") << "tls" << ip << root << "SSL MODE=allow"
                           << "encrypted";
    QTest::newRow("prefer") << "tls" << ip << root << "SSL MODE=prefer"
                            << "encrypted";
    QTest::newRow("prefer with another CA: the chain is checked")
        << "tls" << ip << root << "SSL MODE=prefer;SSL CA={other-ca}" << untrusted;
    QTest::newRow("prefer, server without TLS") << "plain" << ip << root << "SSL MODE=prefer"
                                                << "plain";
    QTest::newRow("require") << "tls" << ip << tlsUser << "SSL MODE=require"
                             << "encrypted";
    QTest::newRow("require, server without TLS") << "plain" << ip << root << "SSL MODE=require" << noTls;
    QTest::newRow("require with another CA: the chain is checked")
        << "tls" << ip << root << "SSL MODE=require;SSL CA={other-ca}" << untrusted;
    QTest::newRow("verify-full, the right CA") << "tls" << ip << tlsUser << "SSL MODE=verify-full;SSL CA={ca}"
                                               << "encrypted";
    QTest::newRow("verify-full, another CA")
        << "tls" << ip << root << "SSL MODE=verify-full;SSL CA={other-ca}" << untrusted;
    QTest::newRow("verify-ca, another CA")
        << "tls" << ip << root << "SSL MODE=verify-ca;SSL CA={other-ca}" << untrusted;
    QTest::newRow("verify-full, a name the certificate lacks")
        << "tls" << otherName << root << "SSL MODE=verify-full;SSL CA={ca}"
        << "TLS/SSL error: Validation of SSL server certificate failed";
    QTest::newRow("verify-ca, a name the certificate lacks")
        << "tls" << otherName << tlsUser << "SSL MODE=verify-ca;SSL CA={ca}"
        << "encrypted";
    QTest::newRow("verify-full, server without TLS")
        << "plain" << ip << root << "SSL MODE=verify-full;SSL CA={ca}" << noTls;
    QTest::newRow("verify-ca, server without TLS")
        << "plain" << ip << root << "SSL MODE=verify-ca;SSL CA={ca}" << noTls;
    QTest::newRow("verify-ca without SSL CA")
        << "tls" << ip << root << "SSL MODE=verify-ca"
        << "SSL MODE verify-ca needs SSL CA, the file of the CA certificate that signs the server's certificate";
    QTest::newRow("client certificate") << "tls" << ip << tlsClient
                                        << "SSL MODE=verify-full;SSL CA={ca};SSL CERT={cert};SSL KEY={key}"
                                        << "encrypted";
    QTest::newRow("an account that needs a client certificate, without one")
        << "tls" << ip << tlsClient << "SSL MODE=verify-full;SSL CA={ca}"
        << "Access denied";
    QTest::newRow("a mode outside the list")
        << "tls" << ip << root << "SSL MODE=on"
        << "SSL MODE \"on\" is not one of disable, allow, prefer, require, verify-ca, verify-full";
    QTest::newRow("SSL CERT missing") << "tls" << ip << tlsClient
                                      << "SSL MODE=require;SSL CERT={scratch}/none.crt;SSL KEY={key}"
                                      << "SSL CERT: cannot read the file \"" + m_scratch.path()
                                             + "/none.crt\" (No such file)";
}

void TestTlsMariaDb::connects()
{
    QFETCH(QString, server);
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, sslLines);
    QFETCH(QString, outcome);

    const QByteArray password = testPassword().toUtf8();
    try {
        const auto connection =
            engine::openConnection(QStringLiteral("MYSQL"), params(server, host, user, sslLines), password);
        QVERIFY2(outcome == QLatin1String("encrypted") || outcome == QLatin1String("plain"),
                 "the connection was accepted");
        const auto cursor =
            connection->execute("SELECT VARIABLE_VALUE, SUBSTRING_INDEX(CURRENT_USER(), '@', 1) "
                                "FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'SSL_CIPHER'",
                                false);
        engine::RowCache cache(2);
        QCOMPARE(cursor->fetch(cache, 10), 1);
        QCOMPARE(cache.value(0, 1).toByteArray(), user.toUtf8());
        const QByteArray cipher = cache.value(0, 0).toByteArray();
        QVERIFY2(cipher.isEmpty() == (outcome == QLatin1String("plain")), cipher.constData());
    } catch (const EngineError &error) {
        checkRefusal(error, outcome, m_certificates);
    }
}

// Stopping a statement takes a second connection with the same settings. The account takes
// encrypted logins only, so the stop works only if that connection is encrypted too.
void TestTlsMariaDb::stopsStatementOverTls()
{
    try {
        const auto connection =
            engine::openConnection(QStringLiteral("MYSQL"),
                                   params(QStringLiteral("tls"), QStringLiteral("127.0.0.1"), QStringLiteral("tlsuser"),
                                          QStringLiteral("SSL MODE=require")),
                                   testPassword().toUtf8());
        std::thread stopper([&connection] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            connection->interrupt();
        });
        QElapsedTimer timer;
        timer.start();
        ErrorCode code = ErrorCode::StatementFailed;
        try {
            const auto cursor = connection->execute(
                "SELECT COUNT(*) FROM seq_1_to_100000 a, seq_1_to_100000 b WHERE a.seq + b.seq = 0", false);
            engine::RowCache cache(1);
            while (cursor->fetch(cache, 100) > 0) {
            }
        } catch (const EngineError &error) {
            code = error.code();
        }
        stopper.join();
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(code, ErrorCode::Interrupted);
    } catch (const std::exception &error) {
        QFAIL(error.what());
    }
}

QTEST_GUILESS_MAIN(TestTlsMariaDb)
#include "tst_tls_mariadb.moc"
