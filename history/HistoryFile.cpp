#include "history/HistoryWorker.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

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

}  // namespace history
