// The shapes of SERVER NAME and PORT that a server alias may have (a host list, one port for all
// or one per host), the TARGET SESSION values, and what the start-up failure says when every
// member of a list fails.

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/ServerMembers.h"
#include "support/RefusingPort.h"

#include <QtTest>

using engine::EngineError;
using engine::ErrorCode;
using engine::ParamList;

namespace {

// Builds the parameters of a server alias. A target left out is a null string and adds no TARGET
// SESSION entry at all.
ParamList serverParams(const QString &hosts, const QString &ports, const QString &target = {})
{
    ParamList params{{QStringLiteral("SERVER NAME"), hosts},
                     {QStringLiteral("PORT"), ports},
                     {QStringLiteral("DATABASE NAME"), QStringLiteral("kvelorna")},
                     {QStringLiteral("USER NAME"), QStringLiteral("root")}};
    // Tests for null and not for empty, so that an explicit empty value still reaches the driver
    // as a parameter; targetSession has a row for it.
    if (!target.isNull())
        params.append({QStringLiteral("TARGET SESSION"), target});
    return params;
}

// The first line of the text of a failed opening; the reason follows it.
const QString openFailed = QStringLiteral("Cannot open the database\n");

}  // namespace

class TestHostLists : public QObject
{
    Q_OBJECT

    QByteArray m_ignored;

private Q_SLOTS:
    // Accepted shapes give the members as libpq gets them; the others fail the
    // opening on both drivers with the line that says what is wrong, before any connection.
    void shapes_data()
    {
        QTest::addColumn<QString>("hosts");
        QTest::addColumn<QString>("ports");
        QTest::addColumn<QString>("expected");  // "hosts|ports" as read back, or the refusal
        QTest::newRow("one host, no port") << "db1"
                                           << ""
                                           << "db1|";
        QTest::newRow("one host, one port") << "db1"
                                            << "5432"
                                            << "db1|5432";
        QTest::newRow("no host, one port") << ""
                                           << "5432"
                                           << "|5432";
        QTest::newRow("two hosts, no port") << "db1,db2"
                                            << ""
                                            << "db1,db2|";
        QTest::newRow("two hosts, one port for both") << "db1,db2"
                                                      << "5433"
                                                      << "db1,db2|5433,5433";
        QTest::newRow("two hosts, a port each") << "db1,db2"
                                                << "5433,5434"
                                                << "db1,db2|5433,5434";
        QTest::newRow("spaces around members") << " db1 , db2 "
                                               << " 5433 , 5434 "
                                               << "db1,db2|5433,5434";
        QTest::newRow("a socket directory among hosts") << "/run/pg,db2"
                                                        << "5433,5434"
                                                        << "/run/pg,db2|5433,5434";
        QTest::newRow("host:port members") << "db1:3307,db2:3308"
                                           << ""
                                           << "db1:3307,db2:3308|";
        const QString rule = QStringLiteral("PORT must list one port for all hosts of SERVER NAME or one per host: ");
        QTest::newRow("more ports than hosts") << "db1"
                                               << "5432,5433" << rule + "2 ports for 1 host";
        QTest::newRow("more ports than two hosts") << "db1,db2"
                                                   << "1,2,3" << rule + "3 ports for 2 hosts";
        QTest::newRow("fewer ports than hosts, not one") << "db1,db2,db3"
                                                         << "1,2" << rule + "2 ports for 3 hosts";
        QTest::newRow("a port list without hosts") << ""
                                                   << "1,2" << rule + "2 ports for 1 host";
        QTest::newRow("an empty host") << "db1,,db2"
                                       << ""
                                       << "SERVER NAME must not have an empty member: db1,,db2";
        QTest::newRow("a trailing comma in hosts") << "db1,"
                                                   << ""
                                                   << "SERVER NAME must not have an empty member: db1,";
        QTest::newRow("an empty port") << "db1,db2"
                                       << "5432,"
                                       << "PORT must not have an empty member: 5432,";
        QTest::newRow("a bad port among good") << "db1,db2"
                                               << "5432,abc"
                                               << "PORT must be a whole number from 1 to 65535: abc";
        QTest::newRow("port zero in a list") << "db1,db2"
                                             << "0,5432"
                                             << "PORT must be a whole number from 1 to 65535: 0";
    }
    void shapes()
    {
        QFETCH(QString, hosts);
        QFETCH(QString, ports);
        QFETCH(QString, expected);
        const ParamList params = serverParams(hosts, ports);
        const bool isAccepted = expected.contains(u'|');
        try {
            QByteArray host;
            QByteArray port;
            for (const auto &[keyword, value] : engine::libpqMemberKeywords(params))
                (qstrcmp(keyword, "host") == 0 ? host : qstrcmp(keyword, "port") == 0 ? port : m_ignored) = value;
            QCOMPARE(QString::fromUtf8(host + '|' + port), expected);
        } catch (const EngineError &error) {
            QVERIFY2(!isAccepted, qPrintable(error.text()));
            QCOMPARE(error.text(), openFailed + expected);
        }
        if (isAccepted)
            return;
        for (const char *driver : {"POSTGRESQL", "MYSQL"}) {
            const auto failure = openFailure(QLatin1String(driver), params);
            QVERIFY(failure);
            QCOMPARE(failure->code(), ErrorCode::ConnectFailed);
            QCOMPARE(failure->text(), openFailed + expected);
        }
    }

    void targetSession_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("isValid");
        for (const char *value :
             {"any", "read-write", "read-only", "primary", "standby", "prefer-standby", "READ-WRITE", ""})
            QTest::addRow("%s", *value ? value : "empty") << QString::fromLatin1(value) << true;
        for (const char *value : {"master", "read_write", "readwrite", "any,primary", "stand by"})
            QTest::addRow("%s", value) << QString::fromLatin1(value) << false;
    }
    // A valid value reaches the client (which is refused at a closed port); any other ends the
    // opening with the list of values.
    void targetSession()
    {
        QFETCH(QString, value);
        QFETCH(bool, isValid);
        const RefusingPort refusing;
        QVERIFY(refusing.port() > 0);
        for (const char *driver : {"POSTGRESQL", "MYSQL"}) {
            const auto failure =
                openFailure(QLatin1String(driver),
                            serverParams(QStringLiteral("127.0.0.1"), QString::number(refusing.port()), value));
            QVERIFY(failure);
            QCOMPARE(failure->code(), ErrorCode::ConnectFailed);
            const QString refusal = QStringLiteral("TARGET SESSION must be one of any, read-write, read-only, "
                                                   "primary, standby, prefer-standby: ");
            if (isValid)
                QVERIFY2(!failure->text().contains(refusal), qPrintable(failure->text()));
            else
                QCOMPARE(failure->text(), openFailed + refusal + value.trimmed());
        }
    }

    // Every member of a list is tried, and the failure names each with its reason, one per line.
    void everyMemberFailing()
    {
        const RefusingPort first;
        const RefusingPort second;
        const QString ports = QStringLiteral("%1,%2").arg(first.port()).arg(second.port());
        const auto maria =
            openFailure(QStringLiteral("MYSQL"), serverParams(QStringLiteral("127.0.0.1,127.0.0.1"), ports));
        QVERIFY(maria);
        const QStringList lines = maria->text().split(u'\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), QStringLiteral("Cannot open the database"));
        for (int member = 0; member < 2; ++member) {
            const int port = member == 0 ? first.port() : second.port();
            QVERIFY2(
                lines.at(member + 1).startsWith(QStringLiteral("127.0.0.1:%1: Can't connect to server on").arg(port)),
                qPrintable(maria->text()));
        }
        const auto postgres =
            openFailure(QStringLiteral("POSTGRESQL"), serverParams(QStringLiteral("127.0.0.1,127.0.0.1"), ports));
        QVERIFY(postgres);
        for (const RefusingPort *refusing : {&first, &second})
            QVERIFY2(postgres->text().contains(QStringLiteral("port %1 failed").arg(refusing->port())),
                     qPrintable(postgres->text()));
    }
};

QTEST_GUILESS_MAIN(TestHostLists)
#include "tst_hostlists.moc"
