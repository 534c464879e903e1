#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "support/EngineCalls.h"
#include "support/RefusingPort.h"

#include <QtTest>

using engine::EngineError;
using engine::ErrorCode;
using engine::ParamList;

namespace {

// Must be absent from the error when the port is valid, and stand right before the port as typed
// when it is not.
const QString portRule = QStringLiteral("PORT must be a whole number from 1 to 65535: ");

}  // namespace

// The values of an alias that the drivers check before they connect: a PORT that is no port, an
// SQLite DATABASE NAME that names no file. Each fails the opening as "Cannot open the database"
// with a line that says what is wrong, which is what the start-up failure display shows.
class TestAliasValues : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void portMustBeAPortNumber_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("isValid");
        // "*" stands for a port of 127.0.0.1 that refuses connections.
        const struct
        {
            const char *name;
            // 124247 cut to 16 bits would be 58711, a usable port, and 65536 would be 0. The
            // Arabic-Indic digits spell 5432, which a reader that takes any Unicode digit would
            // accept.
            const char *port;
            bool isValid;
        } rows[] = {
            {"a refusing port", "*", true},
            {"leading zeros", "0*", true},
            {"not a number", "abc", false},
            {"past 16 bits, would wrap", "124247", false},
            {"65536", "65536", false},
            {"zero", "0", false},
            {"negative", "-1", false},
            {"a sign", "+80", false},
            {"a fraction", "80.5", false},
            {"digits then letters", "5432abc", false},
            {"past 64 bits", "99999999999999999999999", false},
            {"Arabic-Indic digits", "\u0665\u0664\u0663\u0662", false},
        };
        // Twelve rows for each of two drivers make 24 cases; the driver is part of the row's name
        // to keep the names apart.
        for (const char *driver : {"POSTGRESQL", "MYSQL"}) {
            for (const auto &row : rows)
                QTest::addRow("%s, %s", driver, row.name)
                    << QString::fromLatin1(driver) << QString::fromUtf8(row.port) << row.isValid;
        }
    }

    void portMustBeAPortNumber()
    {
        QFETCH(QString, driver);
        QFETCH(QString, port);
        QFETCH(bool, isValid);
        const RefusingPort refusing;
        QVERIFY(refusing.port() > 0);
        port.replace(u'*', QString::number(refusing.port()));
        const ParamList params = serverParams(QStringLiteral("127.0.0.1"), port);
        const auto failure = openFailure(driver, params);
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::ConnectFailed);
        if (isValid) {
            // The client tried to connect; libpq names the port it tried.
            QVERIFY2(!failure->text().contains(portRule), qPrintable(failure->text()));
            if (driver == u"POSTGRESQL")
                QVERIFY2(failure->text().contains(QStringLiteral("port %1 failed").arg(port.toUInt())),
                         qPrintable(failure->text()));
        } else {
            QCOMPARE(failure->text(), QStringLiteral("Cannot open the database\n") + portRule + port);
        }
    }

    void sqliteNeedsADatabaseFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        const QString rule = QStringLiteral("DATABASE NAME must be the path of a database file: ");
        QTest::newRow("in memory") << ":memory:" << rule + ":memory:";
        QTest::newRow("a URI") << "file:shop.db" << rule + "file:shop.db";
        QTest::newRow("a URI of memory") << "file::memory:?cache=shared" << rule + "file::memory:?cache=shared";
        QTest::newRow("a URI with options") << "file:/tmp/shop.db?mode=rwc" << rule + "file:/tmp/shop.db?mode=rwc";
        QTest::newRow("empty") << ""
                               << "The alias names no DATABASE NAME";
    }

    void sqliteNeedsADatabaseFile()
    {
        QFETCH(QString, name);
        QFETCH(QString, message);
        const QTemporaryDir dir;
        // A relative name such as "file:shop.db", if it were opened after all, would leave its
        // file in this empty directory, where the last check looks.
        QVERIFY(QDir::setCurrent(dir.path()));
        const auto failure = openFailure(QStringLiteral("SQLITE"), {{QStringLiteral("DATABASE NAME"), name}});
        QVERIFY(failure);
        QCOMPARE(failure->code(), ErrorCode::ConnectFailed);
        QCOMPARE(failure->text(), QStringLiteral("Cannot open the database\n") + message);
        // Nothing was made in place of the database.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // A file whose name only looks like those opens as the file it is.
    void sqliteOpensFilesWithSuchNames()
    {
        const QTemporaryDir dir;
        QVERIFY(QDir::setCurrent(dir.path()));
        for (const QString &name : {QStringLiteral("./file:shop.db"), QStringLiteral("memory.db")}) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            try {
                auto connection =
                    engine::openConnection(QStringLiteral("SQLITE"), {{QStringLiteral("DATABASE NAME"), name}}, {});
                connection->execute("CREATE TABLE t(x)", false);
            } catch (const EngineError &error) {
                QFAIL(qPrintable(name + u'\n' + error.text()));
            }
            QVERIFY(QFileInfo(file).size() > 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestAliasValues)
#include "tst_aliasvalues.moc"
