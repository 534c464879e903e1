#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/Module.h"
#include "engine/RowCache.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>

using engine::EngineError;
using engine::ErrorCode;

// The PostgreSQL and MariaDB drivers are modules the engine opens on demand: a start over SQLite
// loads neither client library, a module that is missing or broken is a clear failure at opening,
// and the real modules are found next to the engine library.
class TestDriverModules : public QObject
{
    Q_OBJECT

private:
    static bool clientLibraryLoaded()
    {
        QFile maps(QStringLiteral("/proc/self/maps"));
        if (!maps.open(QIODevice::ReadOnly))
            qFatal("cannot read /proc/self/maps");
        const QByteArray text = maps.readAll();
        return text.contains("/libpq.so") || text.contains("/libmariadb.so");
    }

    // Parameters that reach each driver's client library and fail there at once: a socket in an
    // empty folder.
    engine::ParamList unreachable(const QString &driver) const
    {
        if (driver == QLatin1String("POSTGRESQL"))
            return {{QStringLiteral("SERVER NAME"), m_empty.path()},
                    {QStringLiteral("DATABASE NAME"), QStringLiteral("kvelorna")}};
        return {{QStringLiteral("SOCKET"), m_empty.filePath(QStringLiteral("mysqld.sock"))},
                {QStringLiteral("DATABASE NAME"), QStringLiteral("kvelorna")}};
    }

    QTemporaryDir m_empty;

private Q_SLOTS:
    // Runs first: nothing has asked for a server driver yet.
    void sqliteLoadsNoClientLibrary()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("empty.db"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));  // an empty file is an empty database
        file.close();
        auto connection =
            engine::openConnection(QStringLiteral("sqlite"), {{QStringLiteral("DATABASE NAME"), path}}, {});
        engine::RowCache rows(1);
        QCOMPARE(connection->execute("SELECT 1", true)->fetch(rows, 10), 1);
        QVERIFY2(!clientLibraryLoaded(), "libpq or libmariadb is in the process before any server alias");
    }

    void brokenModuleFailsAtOpening_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>(
            "content");  // "" none, "text" a text file, "library" a library without the entry point
        QTest::addColumn<QString>("loaderSays");
        for (const char *driver : {"POSTGRESQL", "MYSQL"}) {
            QTest::addRow("%s: missing", driver) << driver << ""
                                                 << "No such file or directory";
            QTest::addRow("%s: not a library", driver) << driver << "text"
                                                       << "invalid ELF header";
            QTest::addRow("%s: no entry point", driver) << driver << "library"
                                                        << "undefined symbol: kvelorna_open_connection";
        }
    }
    void brokenModuleFailsAtOpening()
    {
        QFETCH(QString, driver);
        QFETCH(QString, content);
        QFETCH(QString, loaderSays);
        QTemporaryDir modules;
        const QString file = modules.filePath(
            QStringLiteral("kvelorna-driver-%1.so").arg(driver == QLatin1String("MYSQL") ? "mysql" : "postgresql"));
        if (content == QLatin1String("text")) {
            QFile text(file);
            QVERIFY(text.open(QIODevice::WriteOnly));
            text.write(QByteArray(4096, 'x'));
        } else if (content == QLatin1String("library")) {
            // Qt's own core library, loaded already, under the module's name.
            Dl_info info{};
            QVERIFY(dladdr(reinterpret_cast<const void *>(&qVersion), &info) != 0);
            QVERIFY(QFile::link(QFile::decodeName(info.dli_fname), file));
        }
        engine::setDriverModuleDirectory(modules.path());
        const auto backToOwn = qScopeGuard([] { engine::setDriverModuleDirectory({}); });
        try {
            engine::openConnection(driver, unreachable(driver), "secret");
            QFAIL("the connection opened");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::DriverNotLoaded);
            QCOMPARE(error.messages().value(0), QStringLiteral("Driver library cannot be loaded"));
            QVERIFY2(error.text().contains(loaderSays), qPrintable(error.text()));
            QVERIFY2(error.text().contains(file), qPrintable(error.text()));
            QVERIFY(!error.text().contains(QLatin1String("secret")));
        }
        QVERIFY(!clientLibraryLoaded());
    }

    // The modules of the build are found beside the engine library; a failure thrown inside a
    // module is caught here as the engine's own type.
    void realModulesLoadAndTheirFailuresAreEngineErrors_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("clientSays");
        QTest::newRow("POSTGRESQL") << "POSTGRESQL" << m_empty.filePath(QStringLiteral(".s.PGSQL.5432"));
        QTest::newRow("MYSQL") << "MYSQL" << m_empty.filePath(QStringLiteral("mysqld.sock"));
    }
    void realModulesLoadAndTheirFailuresAreEngineErrors()
    {
        QFETCH(QString, driver);
        QFETCH(QString, clientSays);
        try {
            engine::openConnection(driver, unreachable(driver), "secret");
            QFAIL("the connection opened");
        } catch (const EngineError &error) {
            QCOMPARE(error.code(), ErrorCode::ConnectFailed);
            QVERIFY2(error.text().contains(clientSays), qPrintable(error.text()));
        }
        QVERIFY(clientLibraryLoaded());
        QVERIFY(QFile::exists(engine::driverModuleDirectory()));
    }
};

QTEST_GUILESS_MAIN(TestDriverModules)
#include "tst_drivermodules.moc"
