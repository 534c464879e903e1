#include "support/Servers.h"
#include "support/TestCertificates.h"
#include "support/TlsChecks.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using engine::EngineError;
using engine::ErrorCode;

// The POSTGRESQL driver's TLS parameters (SSL MODE, SSL CA, SSL CERT, SSL KEY) against two
// throwaway servers on 127.0.0.1: one with TLS, whose certificate the test's CA signs, and one
// without. The TLS server logs the user "tlsclient" in by client certificate (hostssl ... cert).
class TestTlsPostgres : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void connects_data();
    void connects();

private:
    // Needs a running server, since it works through SQL. On false, *error holds the reason.
    bool enableTls(QString *error);
    engine::ParamList params(const QString &server, const QString &host, const QString &user,
                             const QString &sslLines) const;

    TestCertificates m_certificates;
    PostgresServer m_tlsServer;
    PostgresServer m_plainServer;
    // Serves as HOME for the process and fills {home} in the rows. Nothing is written into it, so
    // libpq finds no ~/.postgresql/root.crt there.
    QTemporaryDir m_home;
};

// The server takes TLS on a reload: its certificate, the CA for client certificates, and the
// certificate login of tlsclient ahead of the password logins.
bool TestTlsPostgres::enableTls(QString *error)
{
    QString hbaPath;
    if (!m_tlsServer.exec(QStringLiteral("SHOW hba_file;"), &hbaPath)) {
        *error = hbaPath;
        return false;
    }
    QFile hba(hbaPath.trimmed());
    if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || hba.write("local all postgres trust\n"
                     "local all all scram-sha-256\n"
                     "hostssl all tlsclient 127.0.0.1/32 cert\n"
                     "host all all 127.0.0.1/32 scram-sha-256\n")
               < 0) {
        *error = QStringLiteral("cannot write %1").arg(hba.fileName());
        return false;
    }
    hba.close();
    const QString sql = QStringLiteral("CREATE ROLE tlsclient LOGIN;\n"
                                       "ALTER SYSTEM SET ssl = on;\n"
                                       "ALTER SYSTEM SET ssl_cert_file = '%1';\n"
                                       "ALTER SYSTEM SET ssl_key_file = '%2';\n"
                                       "ALTER SYSTEM SET ssl_ca_file = '%3';\n"
                                       "SELECT pg_reload_conf();\n")
                            .arg(m_certificates.serverCert(), m_certificates.serverKey(), m_certificates.caCert());
    if (!m_tlsServer.exec(sql, error))
        return false;
    // The reload happens soon after the signal; a new session shows when it has.
    QElapsedTimer timer;
    timer.start();
    QString ssl;
    while (timer.elapsed() < 20000) {
        if (m_tlsServer.exec(QStringLiteral("SHOW ssl;"), &ssl) && ssl.trimmed() == QLatin1String("on"))
            return true;
        QThread::msleep(50);
    }
    *error = QStringLiteral("the server did not take TLS on: ") + ssl;
    return false;
}

void TestTlsPostgres::initTestCase()
{
    // libpq's defaults from the environment and from ~/.postgresql would change what an alias
    // without SSL lines means.
    for (const char *name : {"PGSSLMODE", "PGSSLROOTCERT", "PGSSLCERT", "PGSSLKEY", "PGREQUIRESSL"})
        qunsetenv(name);
    QVERIFY(m_home.isValid());
    // Set before the first connection, because libpq looks for its default certificate files while
    // it connects.
    qputenv("HOME", QFile::encodeName(m_home.path()));

    QString error;
    QVERIFY2(m_certificates.make(&error), qPrintable(error));
    // The server reads the key at the reload in enableTls, so it must be handed over before that.
    QVERIFY(m_certificates.giveServerKeyTo("postgres"));
    QVERIFY2(m_tlsServer.start(&error), qPrintable(error));
    QVERIFY2(enableTls(&error), qPrintable(error));
    QVERIFY2(m_plainServer.start(&error), qPrintable(error));
}

// The SSL lines as tlsParams takes them, with {home} for the test's home directory besides.
engine::ParamList TestTlsPostgres::params(const QString &server, const QString &host, const QString &user,
                                          const QString &sslLines) const
{
    // The host is passed on as the row gives it, apart from the server: the socket row combines a
    // directory as host with the TLS server's port, and libpq builds the socket's file name from
    // the two.
    const PostgresServer &target = server == QLatin1String("tls") ? m_tlsServer : m_plainServer;
    return tlsParams(m_certificates, host, target.port(), user,
                     QString(sslLines).replace(QLatin1String("{home}"), m_home.path()));
}

void TestTlsPostgres::connects_data()
{
    QTest::addColumn<QString>("server");  // "tls" or "plain"
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("sslLines");
    QTest::addColumn<QString>("outcome");  // "encrypted", "plain" or the refusal's text

    const QString ip = QStringLiteral("127.0.0.1");
    // The same server under a name its certificate (made for the address only) lacks.
    const QString otherName = QStringLiteral("localhost");
    const QString root = QStringLiteral("root");
    const QString tlsClient = QStringLiteral("tlsclient");
    const QString noTls = QStringLiteral("server does not support SSL, but SSL was required");

    QTest::newRow("no SSL lines: libpq's prefer, TLS when offered") << "tls" << ip << root << ""
                                                                    << "encrypted";
    QTest::newRow("no SSL lines, server without TLS") << "plain" << ip << root << ""
                                                      << "plain";
    QTest::newRow("disable") << "tls" << ip << root << "SSL MODE=disable"
                             << "plain";
    QTest::newRow("allow") << "tls" << ip << root << "SSL MODE=allow"
                           << "plain";
    QTest::newRow("prefer") << "tls" << ip << root << "SSL MODE=prefer"
                            << "encrypted";
    QTest::newRow("prefer, server without TLS") << "plain" << ip << root << "SSL MODE=prefer"
                                                << "plain";
    QTest::newRow("require") << "tls" << ip << root << "SSL MODE=require"
                             << "encrypted";
    QTest::newRow("require with another CA: libpq checks it as under verify-ca")
        << "tls" << ip << root << "SSL MODE=require;SSL CA={other-ca}"
        << "certificate verify failed";
    QTest::newRow("require over the socket: libpq takes no TLS there")
        << "tls" << m_tlsServer.socketDirectory() << root << "SSL MODE=require"
        << "plain";
    QTest::newRow("require, server without TLS") << "plain" << ip << root << "SSL MODE=require" << noTls;
    QTest::newRow("the mode's value in capitals") << "tls" << ip << root << "SSL MODE=Verify-Full;SSL CA={ca}"
                                                  << "encrypted";
    QTest::newRow("verify-full, the right CA") << "tls" << ip << root << "SSL MODE=verify-full;SSL CA={ca}"
                                               << "encrypted";
    QTest::newRow("verify-full, another CA") << "tls" << ip << root << "SSL MODE=verify-full;SSL CA={other-ca}"
                                             << "certificate verify failed";
    QTest::newRow("verify-ca, another CA") << "tls" << ip << root << "SSL MODE=verify-ca;SSL CA={other-ca}"
                                           << "certificate verify failed";
    QTest::newRow("verify-full, a name the certificate lacks")
        << "tls" << otherName << root << "SSL MODE=verify-full;SSL CA={ca}"
        << "does not match host name \"localhost\"";
    QTest::newRow("verify-ca, a name the certificate lacks")
        << "tls" << otherName << root << "SSL MODE=verify-ca;SSL CA={ca}"
        << "encrypted";
    QTest::newRow("verify-full, server without TLS")
        << "plain" << ip << root << "SSL MODE=verify-full;SSL CA={ca}" << noTls;
    QTest::newRow("verify-full without SSL CA: libpq's own root.crt, which is missing")
        << "tls" << ip << root << "SSL MODE=verify-full"
        << "root certificate file";
    QTest::newRow("client certificate") << "tls" << ip << tlsClient
                                        << "SSL MODE=verify-full;SSL CA={ca};SSL CERT={cert};SSL KEY={key}"
                                        << "encrypted";
    QTest::newRow("client certificate under require")
        << "tls" << ip << tlsClient << "SSL MODE=require;SSL CERT={cert};SSL KEY={key}"
        << "encrypted";
    QTest::newRow("certificate login without the client certificate")
        << "tls" << ip << tlsClient << "SSL MODE=verify-full;SSL CA={ca}"
        << "connection requires a valid client certificate";
    QTest::newRow("parameter names in any case")
        << "tls" << ip << tlsClient << "ssl mode=verify-full;Ssl Ca={ca};ssl cert={cert};SSL key={key}"
        << "encrypted";
    QTest::newRow("a mode outside the list")
        << "tls" << ip << root << "SSL MODE=strict"
        << "SSL MODE \"strict\" is not one of disable, allow, prefer, require, verify-ca, verify-full";
    QTest::newRow("SSL CA missing") << "tls" << ip << root << "SSL MODE=verify-full;SSL CA={home}/none.crt"
                                    << "SSL CA: cannot read the file \"" + m_home.path() + "/none.crt\" (No such file)";
    QTest::newRow("SSL KEY a directory") << "tls" << ip << tlsClient
                                         << "SSL MODE=verify-full;SSL CA={ca};SSL CERT={cert};SSL KEY={home}"
                                         << "SSL KEY: cannot read the file \"" + m_home.path()
                                                + "\" (Not a regular file)";
}

void TestTlsPostgres::connects()
{
    QFETCH(QString, server);
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, sslLines);
    QFETCH(QString, outcome);

    const QByteArray password = testPassword().toUtf8();
    try {
        const auto connection =
            engine::openConnection(QStringLiteral("POSTGRESQL"), params(server, host, user, sslLines), password);
        const auto cursor =
            connection->execute("SELECT ssl::text, current_user FROM pg_stat_ssl WHERE pid = pg_backend_pid()", false);
        engine::RowCache cache(2);
        QVERIFY2(outcome == QLatin1String("encrypted") || outcome == QLatin1String("plain"),
                 "the connection was accepted");
        QCOMPARE(cursor->fetch(cache, 10), 1);
        QCOMPARE(cache.value(0, 1).toByteArray(), user.toUtf8());
        QCOMPARE(cache.value(0, 0).toByteArray(), QByteArray(outcome == QLatin1String("encrypted") ? "true" : "false"));
    } catch (const EngineError &error) {
        checkRefusal(error, outcome, m_certificates);
    }
}

QTEST_GUILESS_MAIN(TestTlsPostgres)
#include "tst_tls_postgres.moc"
