#pragma once

// What the TLS tests of both server drivers share: an alias's parameters with SSL lines that
// name the test's certificates, and the checks on a refused connection.

#include "support/Servers.h"
#include "support/TestCertificates.h"

#include "engine/DriverTable.h"
#include "engine/EngineError.h"

#include <QFile>
#include <QTest>

// The parameters of an alias on host:port for user, database kvelorna. The SSL lines are
// "NAME=value" separated by ';', with {ca}, {other-ca}, {cert} and {key} for the certificates'
// files.
inline engine::ParamList tlsParams(const TestCertificates &certificates, const QString &host, int port,
                                   const QString &user, const QString &sslLines)
{
    engine::ParamList list{{QStringLiteral("SERVER NAME"), host},
                           {QStringLiteral("PORT"), QString::number(port)},
                           {QStringLiteral("DATABASE NAME"), QStringLiteral("kvelorna")},
                           {QStringLiteral("USER NAME"), user}};
    for (const QString &line : sslLines.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        QString value = line.section(QLatin1Char('='), 1);
        value.replace(QLatin1String("{ca}"), certificates.caCert())
            .replace(QLatin1String("{other-ca}"), certificates.otherCaCert())
            .replace(QLatin1String("{cert}"), certificates.clientCert())
            .replace(QLatin1String("{key}"), certificates.clientKey());
        list.append({line.section(QLatin1Char('='), 0, 0), value});
    }
    return list;
}

// A refused connection where the row expected one refused with outcome in its text: a failed
// connection, whose text names neither the password nor a line of the client's key.
inline void checkRefusal(const engine::EngineError &error, const QString &outcome, const TestCertificates &certificates)
{
    qInfo("refused: %s", qPrintable(error.text()));
    QCOMPARE(error.code(), engine::ErrorCode::ConnectFailed);
    QVERIFY2(outcome != QLatin1String("encrypted") && outcome != QLatin1String("plain"), qPrintable(error.text()));
    QVERIFY2(error.text().contains(outcome), qPrintable(error.text()));
    QVERIFY(!error.text().contains(testPassword()));
    QFile key(certificates.clientKey());
    QVERIFY(key.open(QIODevice::ReadOnly));
    const QList<QByteArray> keyLines = key.readAll().split('\n');
    QVERIFY(!error.text().toUtf8().contains(keyLines.value(1)));
}
