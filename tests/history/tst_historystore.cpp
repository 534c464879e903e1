// The history file: its folder's and file's modes, entries kept across runs, two programs
// writing at once, the cap, a damaged or locked file, and the texts never kept.
#include "history/HistoryStore.h"
#include "history/SecretFilter.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <sys/stat.h>

using history::Entry;
using history::Store;

namespace {

Entry entryOf(const QString &text)
{
    Entry entry;
    entry.atMs = QDateTime::currentMSecsSinceEpoch();
    entry.command = QStringLiteral("Execute");
    entry.text = text;
    entry.database = QStringLiteral("/data/demo.db");
    entry.durationMs = 12;
    entry.rowsShown = 3;
    return entry;
}

// Lets the store's answers (the file read, a failure) reach it.
void settle(Store &store)
{
    store.waitIdle();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

int modeOf(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

QStringList textsInFile(const QString &path)
{
    QStringList texts;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT text FROM history ORDER BY id", -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                texts.append(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0))));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return texts;
}

// A second program: records count entries "writer TAG n" and ends.
int writeEntries(const char *path, const char *tag, int count)
{
    Store store(QString::fromLocal8Bit(path));
    for (int i = 0; i < count; ++i)
        store.record(entryOf(QStringLiteral("SELECT 'writer %1 %2'").arg(QLatin1String(tag)).arg(i)));
    settle(store);
    return store.isAvailable() ? 0 : 3;
}

}  // namespace

class TstHistoryStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaultPathFollowsXdgDataHome();
    void folderAndFileAreTheOwnersAlone();
    void entriesComeBackInTheNextRun();
    void removeAndClearReachTheFile();
    void twoProgramsAtOnceLoseNothing();
    void theOldestGoBeyondTenThousand();
    void damagedFileLeavesHistoryOff_data();
    void damagedFileLeavesHistoryOff();
    void lockedFileLeavesHistoryOff();
    void secretsAreNeverKept_data();
    void secretsAreNeverKept();
};

void TstHistoryStore::defaultPathFollowsXdgDataHome()
{
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/srv/data");
    QCOMPARE(Store::defaultPath(), QStringLiteral("/srv/data/kvelorna/history.sqlite3"));
    qputenv("XDG_DATA_HOME", "relative/ignored");
    QCOMPARE(Store::defaultPath(), QDir::homePath() + QStringLiteral("/.local/share/kvelorna/history.sqlite3"));
    qunsetenv("XDG_DATA_HOME");
    QCOMPARE(Store::defaultPath(), QDir::homePath() + QStringLiteral("/.local/share/kvelorna/history.sqlite3"));
    qputenv("XDG_DATA_HOME", saved);
}

void TstHistoryStore::folderAndFileAreTheOwnersAlone()
{
    QTemporaryDir temp;
    const mode_t savedMask = ::umask(0);  // whatever the user's mask, the modes are ours
    // A folder that is there already, open to all, is closed too; missing ones are made closed.
    QVERIFY(QDir(temp.path()).mkpath(QStringLiteral("open/kvelorna")));
    QFile::setPermissions(temp.path() + QStringLiteral("/open/kvelorna"), QFileDevice::Permissions(0x7777));
    const QString paths[] = {temp.path() + QStringLiteral("/open/kvelorna/history.sqlite3"),
                             temp.path() + QStringLiteral("/fresh/share/kvelorna/history.sqlite3")};
    for (const QString &path : paths) {
        {
            Store store(path);
            store.record(entryOf(QStringLiteral("SELECT 1")));
            settle(store);
            QVERIFY2(store.isAvailable(), qPrintable(store.unavailableText()));
            QCOMPARE(modeOf(QFileInfo(path).absolutePath()), 0700);
            QCOMPARE(modeOf(path), 0600);
            // The journal files of WAL mode, while the file is open.
            QCOMPARE(modeOf(path + QStringLiteral("-wal")), 0600);
            QCOMPARE(modeOf(path + QStringLiteral("-shm")), 0600);
        }
        QCOMPARE(modeOf(path), 0600);
    }
    QCOMPARE(modeOf(temp.path() + QStringLiteral("/fresh")), 0700);
    ::umask(savedMask);
}

void TstHistoryStore::entriesComeBackInTheNextRun()
{
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("history.sqlite3"));
    Entry failed = entryOf(QStringLiteral("SELECT *\nFROM missing"));
    failed.outcome = history::Outcome::Failed;
    failed.reason = QStringLiteral("Query1: no such table: missing");
    failed.rowsShown = -1;
    Entry changed = entryOf(QStringLiteral("UPDATE t SET n = 1"));
    changed.rowsShown = -1;
    changed.rowsChanged = 7;
    changed.server = QStringLiteral("db.example:5432");
    Entry cancelled = entryOf(QStringLiteral("SELECT pg_sleep(60) -- довго"));
    cancelled.outcome = history::Outcome::Cancelled;
    {
        Store store(path);
        QVERIFY(store.record(failed));
        QVERIFY(store.record(changed));
        QVERIFY(store.record(cancelled));
        QCOMPARE(store.entries().size(), 3);  // at once, before the file has them
        settle(store);
    }
    Store next(path);
    QSignalSpy read(&next, &Store::entriesChanged);
    QVERIFY(read.wait(5000));
    const QList<Entry> &entries = next.entries();
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries[0].text, failed.text);
    QCOMPARE(entries[0].outcome, history::Outcome::Failed);
    QCOMPARE(entries[0].reason, failed.reason);
    QCOMPARE(entries[0].rowsShown, qint64(-1));
    QCOMPARE(entries[1].rowsChanged, qint64(7));
    QCOMPARE(entries[1].server, changed.server);
    QCOMPARE(entries[2].text, cancelled.text);
    QCOMPARE(entries[2].outcome, history::Outcome::Cancelled);
    QCOMPARE(entries[2].atMs, cancelled.atMs);
    QCOMPARE(entries[2].database, cancelled.database);
    QVERIFY(entries[0].id < entries[1].id && entries[1].id < entries[2].id);
}

void TstHistoryStore::removeAndClearReachTheFile()
{
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("history.sqlite3"));
    Store store(path);
    for (const char *text : {"SELECT 1", "SELECT 2", "SELECT 3"})
        store.record(entryOf(QLatin1String(text)));
    // Removed while still on its way to the file: it goes all the same.
    store.remove(store.entries()[1]);
    settle(store);
    QCOMPARE(textsInFile(path), (QStringList{QStringLiteral("SELECT 1"), QStringLiteral("SELECT 3")}));
    store.remove(store.entries()[0]);  // one read back with its id
    settle(store);
    QCOMPARE(textsInFile(path), QStringList{QStringLiteral("SELECT 3")});
    store.record(entryOf(QStringLiteral("SELECT 4")));
    store.clear();
    settle(store);
    QVERIFY(store.entries().isEmpty());
    QVERIFY(textsInFile(path).isEmpty());
}

void TstHistoryStore::twoProgramsAtOnceLoseNothing()
{
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("history.sqlite3"));
    constexpr int perWriter = 400;
    QProcess first, second;
    const QStringList common{QStringLiteral("--write"), path};
    first.start(QCoreApplication::applicationFilePath(),
                common + QStringList{QStringLiteral("a"), QString::number(perWriter)});
    second.start(QCoreApplication::applicationFilePath(),
                 common + QStringList{QStringLiteral("b"), QString::number(perWriter)});
    // And this program records at the same time.
    Store store(path);
    for (int i = 0; i < perWriter; ++i)
        store.record(entryOf(QStringLiteral("SELECT 'writer c %1'").arg(i)));
    QVERIFY(first.waitForFinished(120000));
    QVERIFY(second.waitForFinished(120000));
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(second.exitCode(), 0);
    settle(store);
    QVERIFY2(store.isAvailable(), qPrintable(store.unavailableText()));
    const QStringList texts = textsInFile(path);
    QCOMPARE(texts.size(), 3 * perWriter);
    for (const char *tag : {"a", "b", "c"}) {
        // Each writer's entries are all there, in the order it recorded them.
        QStringList own;
        for (const QString &text : texts) {
            if (text.startsWith(QStringLiteral("SELECT 'writer %1 ").arg(QLatin1String(tag))))
                own.append(text);
        }
        QCOMPARE(own.size(), perWriter);
        for (int i = 0; i < perWriter; ++i)
            QCOMPARE(own[i], QStringLiteral("SELECT 'writer %1 %2'").arg(QLatin1String(tag)).arg(i));
    }
    // What the others wrote shows here once the file is read again.
    QSignalSpy read(&store, &Store::entriesChanged);
    store.reload();
    QVERIFY(read.wait(5000));
    QCOMPARE(store.entries().size(), 3 * perWriter);
}

void TstHistoryStore::theOldestGoBeyondTenThousand()
{
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("history.sqlite3"));
    constexpr int cap = 10'000;
    {
        Store store(path);
        for (int i = 0; i < cap + 5; ++i)
            store.record(entryOf(QStringLiteral("SELECT %1").arg(i)));
        QCOMPARE(store.entries().size(), cap);
        QCOMPARE(store.entries().front().text, QStringLiteral("SELECT 5"));
        settle(store);
    }
    const QStringList texts = textsInFile(path);
    QCOMPARE(texts.size(), cap);
    QCOMPARE(texts.front(), QStringLiteral("SELECT 5"));
    QCOMPARE(texts.back(), QStringLiteral("SELECT %1").arg(cap + 4));
    Store next(path);
    QSignalSpy read(&next, &Store::entriesChanged);
    QVERIFY(read.wait(5000));
    QCOMPARE(next.entries().size(), cap);
    next.record(entryOf(QStringLiteral("SELECT 'one more'")));
    settle(next);
    QCOMPARE(next.entries().size(), cap);
    QCOMPARE(textsInFile(path).size(), cap);
    QCOMPARE(textsInFile(path).front(), QStringLiteral("SELECT 6"));
}

void TstHistoryStore::damagedFileLeavesHistoryOff_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("not a database at all") << "garbage";
    QTest::newRow("a page of the table overwritten") << "page";
}

void TstHistoryStore::damagedFileLeavesHistoryOff()
{
    QFETCH(QString, damage);
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("history.sqlite3"));
    if (damage == QLatin1String("garbage")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(16384, 'x'));
    } else {
        {
            Store store(path);
            for (int i = 0; i < 2000; ++i)
                store.record(entryOf(QStringLiteral("SELECT %1, '%2'").arg(i).arg(QString(60, QLatin1Char('v')))));
            settle(store);
        }
        // Folded back into the file when the last connection closed; pages 3 on hold the rows.
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal")) || QFileInfo(path + QStringLiteral("-wal")).size() == 0);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.size() > 8 * 4096);
        file.seek(4 * 4096);
        file.write(QByteArray(3 * 4096, '\xA5'));
    }
    QFile original(path);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray before = original.readAll();
    original.close();

    Store store(path);
    QSignalSpy off(&store, &Store::availabilityChanged);
    settle(store);
    QVERIFY(off.wait(5000) || !off.isEmpty());
    QVERIFY(!store.isAvailable());
    QVERIFY2(store.unavailableText().contains(QStringLiteral("пошкоджено")), qPrintable(store.unavailableText()));
    // Said once: nothing more is told however much is recorded.
    QVERIFY(store.record(entryOf(QStringLiteral("SELECT 'still recalled'"))));
    store.reload();
    settle(store);
    QCOMPARE(off.size(), 1);
    QCOMPARE(store.entries().size(), 1);  // this run's entries are still there to recall
    QVERIFY(original.open(QIODevice::ReadOnly));
    QVERIFY2(original.readAll() == before, "the damaged file was changed");
}

void TstHistoryStore::lockedFileLeavesHistoryOff()
{
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("history.sqlite3"));
    // Another program holds the file, in a journal mode where its lock keeps everyone out.
    sqlite3 *holder = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &holder), SQLITE_OK);
    QCOMPARE(sqlite3_exec(holder,
                          "PRAGMA journal_mode=DELETE; CREATE TABLE other(x); BEGIN EXCLUSIVE;"
                          " INSERT INTO other VALUES (1);",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    Store::Options options;
    options.busyTimeoutMs = 300;
    Store store(path, options);
    store.record(entryOf(QStringLiteral("SELECT 1")));
    settle(store);
    QVERIFY(!store.isAvailable());
    QVERIFY2(store.unavailableText().contains(QStringLiteral("зайнятий")), qPrintable(store.unavailableText()));
    QCOMPARE(store.entries().size(), 1);
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
}

void TstHistoryStore::secretsAreNeverKept_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isSecret");
    QTest::newRow("SET PASSWORD") << "SET PASSWORD FOR 'root'@'%' = PASSWORD('s3cret')" << true;
    QTest::newRow("set password, lower case") << "set password = 'x'" << true;
    QTest::newRow("ALTER USER IDENTIFIED BY") << "ALTER USER bob IDENTIFIED BY 'hunter2'" << true;
    QTest::newRow("CREATE USER identified, split lines") << "CREATE USER bob\n  IDENTIFIED\n  BY 'x'" << true;
    QTest::newRow("IDENTIFIED VIA ... USING") << "CREATE USER bob IDENTIFIED VIA ed25519 USING PASSWORD('x')" << true;
    QTest::newRow("IDENTIFIED WITH ... AS") << "CREATE USER b IDENTIFIED WITH mysql_native_password AS '*0D3C'" << true;
    QTest::newRow("PostgreSQL role PASSWORD") << "ALTER ROLE app WITH LOGIN PASSWORD 'x'" << true;
    QTest::newRow("ENCRYPTED PASSWORD") << "CREATE ROLE app ENCRYPTED PASSWORD 'md5abc'" << true;
    QTest::newRow("inside a literal") << "SELECT dblink_connect('host=h user=u password=x')" << true;
    QTest::newRow("mixed case inside quotes") << "SELECT 'PaSsWoRd=x'" << true;
    QTest::newRow("in a comment") << "SELECT 1 /* password x */" << true;
    QTest::newRow("replication source") << "CHANGE MASTER TO MASTER_USER='r', MASTER_PASSWORD='x'" << true;
    QTest::newRow("connection string PWD") << "SELECT * FROM openquery('DSN=x;UID=u;PWD=x')" << true;
    QTest::newRow("an encryption key") << "SELECT AES_ENCRYPT('text', 'the key')" << true;
    QTest::newRow("pgcrypto") << "SELECT pgp_sym_decrypt(data, 'k') FROM t" << true;
    QTest::newRow("SQLCipher key") << "PRAGMA key = 'x'" << true;
    QTest::newRow("SQLCipher rekey on a schema") << "PRAGMA main.rekey = 'x'" << true;
    QTest::newRow("ATTACH with a key") << "ATTACH DATABASE 'b.db' AS b KEY 'x'" << true;
    QTest::newRow("server secret") << "CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET 'x')" << true;
    QTest::newRow("passwd column") << "SELECT usename, passwd FROM pg_shadow" << true;
    QTest::newRow("a plain SELECT") << "SELECT name, city FROM clients WHERE city = 'Львів'" << false;
    QTest::newRow("a word that holds pass") << "SELECT passenger, compass FROM trips" << false;
    QTest::newRow("identity and keys") << "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT) -- keyed" << false;
    QTest::newRow("PRAGMA of something else") << "PRAGMA table_info(t)" << false;
}

void TstHistoryStore::secretsAreNeverKept()
{
    QFETCH(QString, text);
    QFETCH(bool, isSecret);
    QCOMPARE(history::carriesSecret(text), isSecret);
    if (!isSecret)
        return;
    // Nothing of it reaches the file, its journal included, nor the entries to recall.
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("history.sqlite3"));
    Store store(path);
    QVERIFY(!store.record(entryOf(text)));
    store.record(entryOf(QStringLiteral("SELECT 'kept'")));
    settle(store);
    QCOMPARE(store.entries().size(), 1);
    QCOMPARE(textsInFile(path), QStringList{QStringLiteral("SELECT 'kept'")});
    for (const QString &file : {path, path + QStringLiteral("-wal")}) {
        QFile bytes(file);
        if (bytes.open(QIODevice::ReadOnly))
            QVERIFY2(!bytes.readAll().contains(text.toUtf8()), qPrintable(file));
    }
}

int main(int argc, char **argv)
{
    if (argc == 5 && qstrcmp(argv[1], "--write") == 0) {
        QCoreApplication application(argc, argv);
        return writeEntries(argv[2], argv[3], std::atoi(argv[4]));
    }
    QCoreApplication application(argc, argv);
    TstHistoryStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_historystore.moc"
