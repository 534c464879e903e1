#include "Bench.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <string>

namespace bench {
namespace {

// A small fast generator: the same file for the same row count on every machine.
class Random
{
public:
    // The seed must not be zero: shifting and XORing zero gives zero, so next would return nothing
    // else.
    explicit Random(quint64 seed) : m_state(seed) {}
    quint64 next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }
    // Both ends are included: between(15, 25) adds 0 to 10 to 15. low must not exceed high.
    int between(int low, int high) { return low + int(next() % quint64(high - low + 1)); }

private:
    quint64 m_state;
};

// Words of 15 to 25 characters from syllables, so the text compresses no better than real names.
void makeText(Random &random, std::string &out)
{
    static constexpr std::array<const char *, 16> syllables = {"ka", "lo",  "mir", "ne", "vo",  "sta", "ri", "du",
                                                               "pe", "zan", "ol",  "ty", "gra", "bu",  "se", "ch"};
    const int length = random.between(15, 25);
    out.clear();
    while (int(out.size()) < length) {
        out += syllables[random.next() % syllables.size()];
        if (out.size() > 4 && random.next() % 5 == 0 && int(out.size()) < length - 1)
            out += ' ';
    }
    out.resize(size_t(length));
}

// Has to run before the next call on db, which may replace the message that sqlite3_errmsg
// returns.
bool check(int rc, sqlite3 *db, QString *error)
{
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
        return true;
    *error = QString::fromUtf8(sqlite3_errmsg(db));
    return false;
}

}  // namespace

bool generateSqliteTable(const QString &path, qint64 rows, QString *error)
{
    const QString partial = path + QStringLiteral(".partial");
    QFile::remove(partial);
    QDir().mkpath(QFileInfo(path).absolutePath());
    sqlite3 *db = nullptr;
    if (sqlite3_open(partial.toUtf8().constData(), &db) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return false;
    }
    bool isOk = check(sqlite3_exec(db,
                                   "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                                   "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, city TEXT,"
                                   " email TEXT, qty INTEGER, code INTEGER, price REAL, day TEXT);"
                                   "BEGIN;",
                                   nullptr, nullptr, nullptr),
                      db, error);
    sqlite3_stmt *insert = nullptr;
    if (isOk)
        isOk = check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?,?,?,?)", -1, &insert, nullptr), db, error);
    Random random(0x9E3779B97F4A7C15ULL);
    std::string name, city, email;
    char day[16];
    for (qint64 id = 1; isOk && id <= rows; ++id) {
        makeText(random, name);
        makeText(random, city);
        makeText(random, email);
        std::snprintf(day, sizeof day, "%04d-%02d-%02d", random.between(1990, 2025), random.between(1, 12),
                      random.between(1, 28));
        sqlite3_bind_int64(insert, 1, id);
        sqlite3_bind_text(insert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, city.data(), int(city.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, email.data(), int(email.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 5, random.between(0, 99999));
        sqlite3_bind_int(insert, 6, random.between(100000, 999999));
        sqlite3_bind_double(insert, 7, double(random.between(100, 9999999)) / 100.0);
        sqlite3_bind_text(insert, 8, day, -1, SQLITE_TRANSIENT);
        isOk = check(sqlite3_step(insert), db, error);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (isOk)
        isOk = check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, error);
    sqlite3_close(db);
    if (!isOk) {
        QFile::remove(partial);
        return false;
    }
    QFile::remove(path);
    return QFile::rename(partial, path);
}

bool generateHugeValue(const QString &path, qint64 bytes, QString *error)
{
    const QString partial = path + QStringLiteral(".partial");
    QFile::remove(partial);
    QDir().mkpath(QFileInfo(path).absolutePath());
    sqlite3 *db = nullptr;
    if (sqlite3_open(partial.toUtf8().constData(), &db) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return false;
    }
    bool isOk = check(sqlite3_exec(db,
                                   "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                                   "CREATE TABLE huge(id INTEGER PRIMARY KEY, label TEXT, body TEXT);",
                                   nullptr, nullptr, nullptr),
                      db, error);
    // Words and spaces, as a long text pasted into a cell would be, not one run of a letter.
    std::string body;
    body.reserve(size_t(bytes));
    Random random(0x2545F4914F6CDD1DULL);
    std::string word;
    while (qint64(body.size()) < bytes) {
        makeText(random, word);
        body += word;
        body += ' ';
    }
    body.resize(size_t(bytes));
    sqlite3_stmt *insert = nullptr;
    if (isOk)
        isOk = check(sqlite3_prepare_v2(db, "INSERT INTO huge VALUES(1, 'first', ?), (2, 'second', 'short')", -1,
                                        &insert, nullptr),
                     db, error);
    if (isOk) {
        // SQLITE_STATIC spares a copy of the large text, so body must stay unchanged until the
        // statement is finalized.
        sqlite3_bind_text64(insert, 1, body.data(), body.size(), SQLITE_STATIC, SQLITE_UTF8);
        isOk = check(sqlite3_step(insert), db, error);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    if (!isOk) {
        QFile::remove(partial);
        return false;
    }
    QFile::remove(path);
    return QFile::rename(partial, path);
}

// Reads the file through once and drops the data, so that later reads can come from the page
// cache. A file that cannot be opened is skipped silently.
void warmFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (file.read(buffer.data(), buffer.size()) > 0) {
    }
}

}  // namespace bench
