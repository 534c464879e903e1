#include "history/HistoryStore.h"

#include "history/SecretFilter.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace history {

namespace {

QString outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Done:
        return QStringLiteral("done");
    case Outcome::Failed:
        return QStringLiteral("failed");
    case Outcome::Cancelled:
        return QStringLiteral("cancelled");
    }
    return QStringLiteral("done");
}

Outcome outcomeOf(const QString &name)
{
    if (name == QLatin1String("failed"))
        return Outcome::Failed;
    if (name == QLatin1String("cancelled"))
        return Outcome::Cancelled;
    return Outcome::Done;
}

// Every missing folder of the path is made for its owner alone; the last one is set so even
// when it was there before.
bool makePrivateFolder(const QString &path)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
    for (qsizetype slash = native.indexOf('/', 1);; slash = native.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? native : native.left(slash);
        if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash < 0)
            break;
    }
    struct stat info
    {
    };
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return ::chmod(native.constData(), 0700) == 0;
}

// The file and the journal files beside it are readable and writable by their owner alone.
// SQLite gives its journal files the database file's modes.
bool makePrivateFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool isSet = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    for (const char *suffix : {"-wal", "-shm"}) {
        const QByteArray journal = native + suffix;
        if (::access(journal.constData(), F_OK) == 0)
            ::chmod(journal.constData(), 0600);
    }
    return isSet;
}

}  // namespace

// The file's side: the connection, the jobs in their order, the ids of this run's entries.
class Store::Worker
{
public:
    Worker(Store *store, QString path, Options options) : m_store(store), m_path(std::move(path)), m_options(options)
    {
        m_thread = std::thread([this] { loop(); });
    }

    ~Worker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_isEnding = true;
        }
        m_wake.notify_all();
        m_thread.join();
        if (m_db)
            sqlite3_close_v2(m_db);
    }

    void post(std::function<void(Worker &)> job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_all();
    }

    void waitIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_jobs.empty() && !m_isBusy; });
    }

    // --- the jobs, on the file's thread ------------------------------------------------------
    void open();
    void insert(const Entry &entry);
    void load(qint64 upToSequence, qint64 changes);
    void remove(qint64 id, qint64 sequence);
    void clear();

private:
    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_isEnding || !m_jobs.empty(); });
            if (m_jobs.empty()) {
                if (m_isEnding)
                    return;
                continue;
            }
            std::function<void(Worker &)> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_isBusy = true;
            lock.unlock();
            job(*this);
            lock.lock();
            m_isBusy = false;
            if (m_jobs.empty())
                m_idle.notify_all();
        }
    }

    bool exec(const char *sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // The file is given up: the reason goes to the store, which tells it once.
    void fail(int code = 0);  // SQLite's primary code; 0: the connection's last
    void toStore(std::function<void(Store &)> call) { m_store->handBack(std::move(call)); }

    Store *m_store;
    QString m_path;
    Options m_options;
    sqlite3 *m_db = nullptr;
    bool m_isOff = false;
    std::unordered_map<qint64, qint64> m_idOfSequence;

    std::thread m_thread;
    std::mutex m_mutex;  // guards what follows
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void(Worker &)>> m_jobs;
    bool m_isBusy = false;
    bool m_isEnding = false;
};

void Store::Worker::fail(int code)
{
    if (code == 0)
        code = m_db ? (sqlite3_extended_errcode(m_db) & 0xff) : SQLITE_CANTOPEN;
    QString text;
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)
        text = QStringLiteral("Історія не зберігається: файл історії пошкоджено (%1).");
    else if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        text = QStringLiteral("Історія не зберігається: файл історії зайнятий іншою програмою (%1).");
    else
        text = QStringLiteral("Історія не зберігається: файл історії не вдалося відкрити (%1).");
    text = text.arg(QDir::toNativeSeparators(m_path));
    if (m_db) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
    m_isOff = true;
    toStore([text](Store &store) { store.switchOff(text); });
}

void Store::Worker::open()
{
    const QFileInfo file(m_path);
    if (!makePrivateFolder(file.absolutePath()) || !makePrivateFile(m_path)) {
        fail();
        return;
    }
    const QByteArray native = QFile::encodeName(m_path);
    if (sqlite3_open_v2(native.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr)
        != SQLITE_OK) {
        fail();
        return;
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, m_options.busyTimeoutMs);
    // WAL: a reader never waits for a writer, and a writer only for the other's short INSERT.
    // The check reads every page of the file: a damaged one is found now, not mid-run.
    sqlite3_stmt *mode = nullptr;
    bool isOpen = sqlite3_prepare_v2(m_db, "PRAGMA journal_mode=WAL", -1, &mode, nullptr) == SQLITE_OK
                  && sqlite3_step(mode) == SQLITE_ROW;
    sqlite3_finalize(mode);
    isOpen = isOpen && exec("PRAGMA synchronous=NORMAL")
             && exec("CREATE TABLE IF NOT EXISTS history ("
                     " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                     " at_ms INTEGER NOT NULL,"
                     " command TEXT NOT NULL,"
                     " text TEXT NOT NULL,"
                     " database TEXT,"
                     " server TEXT,"
                     " duration_ms INTEGER NOT NULL,"
                     " rows_shown INTEGER,"
                     " rows_changed INTEGER,"
                     " outcome TEXT NOT NULL,"
                     " reason TEXT)");
    if (isOpen) {
        sqlite3_stmt *check = nullptr;
        isOpen = sqlite3_prepare_v2(m_db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK
                 && sqlite3_step(check) == SQLITE_ROW;
        // The check answers in rows of its own ("ok", or what it found) for a file it can read.
        const bool isDamaged =
            isOpen && qstrcmp(reinterpret_cast<const char *>(sqlite3_column_text(check, 0)), "ok") != 0;
        sqlite3_finalize(check);
        if (isDamaged) {
            fail(SQLITE_CORRUPT);
            return;
        }
    }
    if (!isOpen)
        fail();
}

void Store::Worker::insert(const Entry &entry)
{
    if (m_isOff)
        return;
    if (!exec("BEGIN IMMEDIATE")) {
        fail();
        return;
    }
    sqlite3_stmt *statement = nullptr;
    bool isDone =
        sqlite3_prepare_v2(m_db,
                           "INSERT INTO history (at_ms, command, text, database, server, duration_ms, rows_shown,"
                           " rows_changed, outcome, reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &statement, nullptr)
        == SQLITE_OK;
    if (isDone) {
        const auto bindText = [statement](int index, const QString &text) {
            const QByteArray bytes = text.toUtf8();
            sqlite3_bind_text(statement, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        };
        const auto bindCount = [statement](int index, qint64 count) {
            if (count < 0)
                sqlite3_bind_null(statement, index);
            else
                sqlite3_bind_int64(statement, index, count);
        };
        sqlite3_bind_int64(statement, 1, entry.atMs);
        bindText(2, entry.command);
        bindText(3, entry.text);
        bindText(4, entry.database);
        bindText(5, entry.server);
        sqlite3_bind_int64(statement, 6, entry.durationMs);
        bindCount(7, entry.rowsShown);
        bindCount(8, entry.rowsChanged);
        bindText(9, outcomeName(entry.outcome));
        bindText(10, entry.reason);
        isDone = sqlite3_step(statement) == SQLITE_DONE;
    }
    sqlite3_finalize(statement);
    const qint64 id = sqlite3_last_insert_rowid(m_db);
    // The oldest go beyond the cap.
    sqlite3_stmt *trim = nullptr;
    isDone = isDone
             && sqlite3_prepare_v2(
                    m_db, "DELETE FROM history WHERE id <= (SELECT id FROM history ORDER BY id DESC LIMIT 1 OFFSET ?)",
                    -1, &trim, nullptr)
                    == SQLITE_OK;
    if (isDone) {
        sqlite3_bind_int(trim, 1, m_options.maxEntries);
        isDone = sqlite3_step(trim) == SQLITE_DONE;
    }
    sqlite3_finalize(trim);
    if (!isDone || !exec("COMMIT")) {
        fail();
        return;
    }
    m_idOfSequence[entry.sequence] = id;
    const qint64 sequence = entry.sequence;
    toStore([sequence, id](Store &store) { store.takeWritten(sequence, id); });
}

void Store::Worker::load(qint64 upToSequence, qint64 changes)
{
    if (m_isOff)
        return;
    sqlite3_stmt *statement = nullptr;
    QList<Entry> loaded;
    bool isDone =
        sqlite3_prepare_v2(m_db,
                           "SELECT id, at_ms, command, text, database, server, duration_ms, rows_shown, rows_changed,"
                           " outcome, reason FROM history ORDER BY id DESC LIMIT ?",
                           -1, &statement, nullptr)
        == SQLITE_OK;
    if (isDone) {
        sqlite3_bind_int(statement, 1, m_options.maxEntries);
        const auto text = [statement](int column) {
            return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, column)),
                                     sqlite3_column_bytes(statement, column));
        };
        const auto count = [statement](int column) -> qint64 {
            return sqlite3_column_type(statement, column) == SQLITE_NULL ? -1 : sqlite3_column_int64(statement, column);
        };
        loaded.reserve(m_options.maxEntries);
        int step;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            Entry entry;
            entry.id = sqlite3_column_int64(statement, 0);
            entry.atMs = sqlite3_column_int64(statement, 1);
            entry.command = text(2);
            entry.text = text(3);
            entry.database = text(4);
            entry.server = text(5);
            entry.durationMs = sqlite3_column_int64(statement, 6);
            entry.rowsShown = count(7);
            entry.rowsChanged = count(8);
            entry.outcome = outcomeOf(text(9));
            entry.reason = text(10);
            loaded.append(std::move(entry));
        }
        isDone = step == SQLITE_DONE;
    }
    sqlite3_finalize(statement);
    if (!isDone) {
        fail();
        return;
    }
    std::reverse(loaded.begin(), loaded.end());
    toStore([loaded = std::move(loaded), upToSequence, changes](Store &store) mutable {
        store.takeLoaded(std::move(loaded), upToSequence, changes);
    });
}

void Store::Worker::remove(qint64 id, qint64 sequence)
{
    if (m_isOff)
        return;
    if (id == 0) {
        const auto found = m_idOfSequence.find(sequence);
        if (found == m_idOfSequence.end())
            return;
        id = found->second;
    }
    sqlite3_stmt *statement = nullptr;
    bool isDone = sqlite3_prepare_v2(m_db, "DELETE FROM history WHERE id = ?", -1, &statement, nullptr) == SQLITE_OK;
    if (isDone) {
        sqlite3_bind_int64(statement, 1, id);
        isDone = sqlite3_step(statement) == SQLITE_DONE;
    }
    sqlite3_finalize(statement);
    if (!isDone)
        fail();
}

void Store::Worker::clear()
{
    if (m_isOff)
        return;
    if (!exec("DELETE FROM history"))
        fail();
}

// --- the store -------------------------------------------------------------------------------

Store::Store(QString filePath, QObject *parent) : Store(std::move(filePath), Options{}, parent) {}

Store::Store(QString filePath, Options options, QObject *parent)
    : QObject(parent), m_path(std::move(filePath)), m_options(options)
{
    m_worker = std::make_unique<Worker>(this, m_path, m_options);
    post([](Worker &worker) { worker.open(); });
    post([](Worker &worker) { worker.load(0, 0); });
}

Store::~Store()
{
    m_worker.reset();  // does what is on its way first
}

void Store::handBack(std::function<void(Store &)> call)
{
    bool isFirst = false;
    {
        std::lock_guard lock(m_handedBackMutex);
        isFirst = m_handedBack.empty();
        m_handedBack.push_back(std::move(call));
    }
    if (isFirst)
        QMetaObject::invokeMethod(this, "takeHandedBack", Qt::QueuedConnection);
}

void Store::takeHandedBack()
{
    std::deque<std::function<void(Store &)>> calls;
    {
        std::lock_guard lock(m_handedBackMutex);
        calls.swap(m_handedBack);
    }
    for (std::function<void(Store &)> &call : calls)
        call(*this);
}

QString Store::defaultPath()
{
    // A relative XDG_DATA_HOME is to be ignored.
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/kvelorna/history.sqlite3");
}

void Store::post(std::function<void(Worker &)> job)
{
    m_worker->post(std::move(job));
}

bool Store::record(Entry entry)
{
    if (entry.text.trimmed().isEmpty() || carriesSecret(entry.text))
        return false;
    entry.id = 0;
    entry.sequence = ++m_lastSequence;
    m_entries.append(entry);
    trimMemory();
    if (isAvailable())
        post([entry = std::move(entry)](Worker &worker) { worker.insert(entry); });
    Q_EMIT entriesChanged();
    return true;
}

void Store::reload()
{
    if (!isAvailable())
        return;
    const qint64 upTo = m_lastSequence;
    const qint64 changes = m_removals;
    post([upTo, changes](Worker &worker) { worker.load(upTo, changes); });
}

void Store::remove(const Entry &entry)
{
    // The entry may be one of those held here: its keys are taken before the list changes.
    const qint64 id = entry.id;
    const qint64 sequence = entry.sequence;
    ++m_removals;
    m_entries.removeIf([id, sequence](const Entry &kept) {
        return (id != 0 && kept.id == id) || (sequence != 0 && kept.sequence == sequence);
    });
    if (isAvailable())
        post([id, sequence](Worker &worker) { worker.remove(id, sequence); });
    Q_EMIT entriesChanged();
}

void Store::clear()
{
    ++m_removals;
    m_entries.clear();
    if (isAvailable())
        post([](Worker &worker) { worker.clear(); });
    Q_EMIT entriesChanged();
}

void Store::waitIdle()
{
    m_worker->waitIdle();
}

void Store::takeLoaded(QList<Entry> loaded, qint64 upToSequence, qint64 removals)
{
    // Read before an entry was removed here: it would come back. The next reading will do.
    if (removals != m_removals)
        return;
    // Entries recorded after the reading was asked for are not in it yet.
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.sequence > upToSequence)
            loaded.append(entry);
    }
    m_entries = std::move(loaded);
    trimMemory();
    Q_EMIT entriesChanged();
}

void Store::takeWritten(qint64 sequence, qint64 id)
{
    for (Entry &entry : m_entries) {
        if (entry.sequence == sequence) {
            entry.id = id;
            break;
        }
    }
}

void Store::switchOff(const QString &text)
{
    if (!m_unavailableText.isEmpty())
        return;
    m_unavailableText = text;
    Q_EMIT availabilityChanged();
}

void Store::trimMemory()
{
    if (m_entries.size() > m_options.maxEntries)
        m_entries.remove(0, m_entries.size() - m_options.maxEntries);
}

}  // namespace history
