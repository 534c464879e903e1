#include "engine/Alias.h"
#include "engine/EngineError.h"

#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using engine::AliasFile;
using engine::EngineInitError;
using engine::ErrorCode;

namespace {

// One line per alias: "[name] DRIVER a=b|c=d", to compare a whole file at once.
QString dump(const AliasFile &file)
{
    // Aliases and parameters stay in the order the file object lists them, so comparing the result
    // checks the order too.
    QStringList lines;
    for (const engine::Alias &alias : file.aliases()) {
        QStringList params;
        for (const engine::Param &param : alias.params)
            params.append(param.name + u'=' + param.value);
        // One arg() call with three strings fills all the places in a single pass, so a "%1"
        // inside a name or value is not replaced again. An alias with no other parameters leaves a
        // trailing space, as in "[B] SQLITE ".
        lines.append(QStringLiteral("[%1] %2 %3").arg(alias.name, alias.driver, params.join(u'|')));
    }
    return lines.join(u'\n');
}

class EnvironmentGuard
{
public:
    explicit EnvironmentGuard(const char *name)
        : m_name(name), m_old(qgetenv(name)), m_wasSet(qEnvironmentVariableIsSet(name))
    {}
    ~EnvironmentGuard()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used here
    // do.
    const char *m_name;
    QByteArray m_old;
    bool m_wasSet;
};

}  // namespace

class TestAliasFile : public QObject
{
    Q_OBJECT

private:
    // Shared by all slots and removed with the test object. No slot may create "none.ini" here,
    // since one test needs it to be missing.
    QTemporaryDir m_dir;

    // Replaces the file of the previous row. The bytes are on disk for the caller because the
    // QFile closes, and so flushes, when it goes out of scope at the return.
    QString write(const QByteArray &content)
    {
        const QString path = m_dir.filePath(QStringLiteral("aliases.ini"));
        QFile file(path);
        // QVERIFY cannot be used here, as it leaves the function with a plain return and this one
        // returns a string; qFatal ends the whole run instead.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write the alias file");
        file.write(content);
        return path;
    }

private Q_SLOTS:
    void goodFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("aliases");

        QTest::newRow("empty file") << QByteArray() << QString();
        QTest::newRow("comments and blank lines only") << QByteArray("; one\n# two\n\n   \n") << QString();
        QTest::newRow("one alias, DRIVER left out of the parameters")
            << QByteArray("[ZIV]\nDRIVER=SQLITE\nDATABASE NAME=/tmp/a.db\nUSER NAME=root\n")
            << "[ZIV] SQLITE DATABASE NAME=/tmp/a.db|USER NAME=root";
        QTest::newRow("spaces around names and values, '=' inside a value, empty value")
            << QByteArray("  [ ZIV ]  \n  driver  =  postgresql \n HOST = a=b \nPASSWORD=\n")
            << "[ZIV] POSTGRESQL HOST=a=b|PASSWORD=";
        QTest::newRow("CRLF, BOM, comments inside a section, no final newline")
            << QByteArray("\xEF\xBB\xBF[A]\r\n; c\r\nDRIVER=MySQL\r\n# d\r\nHOST=h\r\n\r\n[B]\r\nDRIVER=sqlite")
            << "[A] MYSQL HOST=h\n[B] SQLITE ";
        QTest::newRow("UTF-8 names and values") << QByteArray("[База]\nDRIVER=SQLITE\nDATABASE NAME=/дані/файл.db\n")
                                                << QStringLiteral("[База] SQLITE DATABASE NAME=/дані/файл.db");
    }
    void goodFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, aliases);
        const AliasFile file = AliasFile::load(write(content));
        QCOMPARE(dump(file), aliases);
    }

    void badFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("where");  // ":line: what" after the path

        const int malformed = int(ErrorCode::ConfigMalformed);
        QTest::newRow("text without '=' before any section")
            << QByteArray("; c\nhello\n") << malformed << ":2: line without '='";
        QTest::newRow("text without '=' inside a section")
            << QByteArray("[A]\nDRIVER=SQLITE\nhello\n") << malformed << ":3: line without '='";
        QTest::newRow("parameter before any section")
            << QByteArray("DRIVER=SQLITE\n[A]\n") << malformed << ":1: parameter before any section";
        QTest::newRow("section named twice, other case") << QByteArray("[Ziv]\nDRIVER=SQLITE\n[ZIV]\nDRIVER=SQLITE\n")
                                                         << malformed << ":3: section [ZIV] named twice";
        QTest::newRow("empty section name")
            << QByteArray("[  ]\nDRIVER=SQLITE\n") << malformed << ":1: empty section name";
        QTest::newRow("section without closing bracket")
            << QByteArray("[A\nDRIVER=SQLITE\n") << malformed << ":1: section name without closing ']'";
        QTest::newRow("parameter named twice, other case") << QByteArray("[A]\nDRIVER=SQLITE\nPath=a\nPATH=b\n")
                                                           << malformed << ":4: parameter PATH named twice in [A]";
        QTest::newRow("DRIVER twice") << QByteArray("[A]\nDRIVER=SQLITE\nDriver=SQLITE\n") << malformed
                                      << ":3: parameter Driver named twice in [A]";
        QTest::newRow("parameter without a name")
            << QByteArray("[A]\n=x\n") << malformed << ":2: parameter without a name";
        QTest::newRow("section without DRIVER, reported at its header")
            << QByteArray("[A]\nDRIVER=SQLITE\n\n[B]\nPATH=x\n") << malformed << ":4: section [B] has no DRIVER";
        QTest::newRow("last section without DRIVER")
            << QByteArray("[A]\n") << malformed << ":1: section [A] has no DRIVER";
        QTest::newRow("line over 64 KiB") << QByteArray("[A]\nDRIVER=SQLITE\nX=" + QByteArray(64 * 1024, 'v') + "\n")
                                          << malformed << ":3: line longer than 64 KiB";
        QTest::newRow("invalid UTF-8") << QByteArray("[A]\nDRIVER=SQLITE\nX=\xFF\xFE\n") << malformed
                                       << ":3: not valid UTF-8";
        QTest::newRow("unknown driver") << QByteArray("[A]\nDRIVER=ORACLE\n") << int(ErrorCode::UnknownDriver)
                                        << ":2: unknown driver 'ORACLE'";
        QTest::newRow("empty driver") << QByteArray("[A]\nDRIVER=\n") << int(ErrorCode::UnknownDriver)
                                      << ":2: unknown driver ''";
    }
    void badFiles()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, code);
        QFETCH(QString, where);
        const QString path = write(content);
        try {
            AliasFile::load(path);
            QFAIL("the file was accepted");
        } catch (const EngineInitError &error) {
            QCOMPARE(int(error.code()), code);
            QCOMPARE(error.messages().value(1), path + where);
            QVERIFY(error.messages().value(0).endsWith(QStringLiteral(": $%1").arg(code, 4, 16).toUpper()));
        }
    }

    void missingAndUnreadableFiles()
    {
        const QString missing = m_dir.filePath(QStringLiteral("none.ini"));
        try {
            AliasFile::load(missing);
            QFAIL("a missing file was accepted");
        } catch (const EngineInitError &error) {
            QCOMPARE(error.code(), ErrorCode::ConfigMissing);
            QCOMPARE(error.text(), QStringLiteral("An error occurred while initializing the database engine: $2C01\n")
                                       + missing + QStringLiteral("\nNo such file"));
        }
        // A directory cannot be read as a file, even by root.
        QVERIFY_THROWS_EXCEPTION(EngineInitError, AliasFile::load(m_dir.path()));
        try {
            AliasFile::load(m_dir.path());
        } catch (const EngineInitError &error) {
            QCOMPARE(error.code(), ErrorCode::ConfigUnreadable);
            QVERIFY(error.text().contains(m_dir.path()));
        }
    }

    // Anything but a regular file is refused without being read: a FIFO would block the start-up
    // until someone writes to it, a device like /dev/zero would be read for ever.
    void nonRegularFilesAreNotRead()
    {
        const QString fifo = m_dir.filePath(QStringLiteral("fifo.ini"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Should the load block on the FIFO after all, a writer that comes and goes after a few
        // seconds ends the wait, and the time taken shows it.
        std::mutex mutex;
        std::condition_variable done;
        bool loaded = false;
        // Waits up to five seconds for the loads to finish. After that it opens and closes the
        // FIFO's writing end, so that a reader stuck on it gets an end of file and the test can go
        // on.
        std::thread unblocker([&] {
            std::unique_lock lock(mutex);
            // The flag is tested before waiting, so a load that finishes before this thread gets
            // here is not missed.
            if (!done.wait_for(lock, std::chrono::seconds(5), [&] { return loaded; })) {
                // With O_NONBLOCK the open fails at once when nobody reads the FIFO; otherwise
                // this thread could hang itself, and the join below with it.
                const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
        });
        QElapsedTimer timer;
        timer.start();
        for (const QString &path : {fifo, QStringLiteral("/dev/zero")}) {
            try {
                AliasFile::load(path);
                QFAIL(qPrintable(path + QStringLiteral(" was accepted")));
            } catch (const EngineInitError &error) {
                QCOMPARE(error.code(), ErrorCode::ConfigUnreadable);
                // The first message is left out; the rest must be exactly the path and the reason.
                QCOMPARE(error.messages().mid(1), QStringList({path, QStringLiteral("Not a regular file")}));
            }
        }
        // Taken before the join, so that only the loads are timed.
        const qint64 elapsed = timer.elapsed();
        {
            std::lock_guard lock(mutex);
            loaded = true;
        }
        done.notify_one();
        unblocker.join();
        // The limit lies below the five seconds of the helper thread, so a load that only the
        // helper released cannot pass.
        QVERIFY2(elapsed < 4000, "the load waited on the FIFO");
    }

    void namesCompareWithoutCase()
    {
        const AliasFile file = AliasFile::load(write("[Ziv]\nDRIVER=sqlite\nUser Name=root\nDATABASE NAME=x\n"));
        QCOMPARE(file.aliases().size(), 1);
        QVERIFY(file.find(QStringLiteral("ZIV")).has_value());
        QVERIFY(file.find(QStringLiteral("ziv")).has_value());
        QVERIFY(!file.find(QStringLiteral("ZIV2")).has_value());
        const engine::ParamList params = file.find(QStringLiteral("ZIV"))->params;
        QCOMPARE(engine::findParam(params, QStringLiteral("USER NAME")),
                 std::optional<QString>(QStringLiteral("root")));
        QCOMPARE(engine::findParam(params, QStringLiteral("user name")),
                 std::optional<QString>(QStringLiteral("root")));
        QVERIFY(!engine::findParam(params, QStringLiteral("PASSWORD")).has_value());
        QVERIFY(!engine::findParam(params, QStringLiteral("DRIVER")).has_value());
    }

    void defaultPathRule()
    {
        EnvironmentGuard config("DBENGINE_CONFIG");
        EnvironmentGuard xdg("XDG_CONFIG_HOME");
        EnvironmentGuard home("HOME");
        qputenv("HOME", "/home/someone");

        // With all three variables set, DBENGINE_CONFIG wins and is taken as the whole path of the
        // file, while the other two only name directories.
        qputenv("DBENGINE_CONFIG", "/etc/x/aliases.ini");
        qputenv("XDG_CONFIG_HOME", "/xdg");
        QCOMPARE(AliasFile::defaultPath(), QStringLiteral("/etc/x/aliases.ini"));

        qunsetenv("DBENGINE_CONFIG");
        QCOMPARE(AliasFile::defaultPath(), QStringLiteral("/xdg/dbengine/aliases.ini"));

        // Set but empty counts as unset for both variables, which leaves the path under HOME.
        qputenv("DBENGINE_CONFIG", "");
        qputenv("XDG_CONFIG_HOME", "");
        QCOMPARE(AliasFile::defaultPath(), QStringLiteral("/home/someone/.config/dbengine/aliases.ini"));
    }
};

// Supplies a main() with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(TestAliasFile)
#include "tst_aliasfile.moc"
