#pragma once

// The SQLITE driver's parts shared by its own files (SqliteDriver.cpp: the connection;
// SqliteCursor.cpp: the cursor; SqliteValues.cpp: the values' text). Nothing else includes it.

#include "engine/ClientHandle.h"
#include "engine/Driver.h"
#include "engine/EngineError.h"

#include <sqlite3.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace engine::sqlite {

using SqliteDb = std::unique_ptr<sqlite3, FreeWith<sqlite3_close_v2>>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, FreeWith<sqlite3_finalize>>;

QString errorMessage(sqlite3 *db);

// Waiting for another connection's lock. SQLite's own busy handler sleeps through the whole
// BUSY TIMEOUT in steps that sqlite3_interrupt() does not cut short, so ours sleeps in short
// steps and gives up as soon as interrupt() has been called.
struct BusyWait
{
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds step{5};

    std::chrono::milliseconds timeout;
    std::atomic<bool> isInterrupted{false};
    Clock::time_point firstTry;

    // SQLite calls this with count 0 on the first refusal of one wait, then 1, 2...; 0 returned
    // ends the wait with SQLITE_BUSY.
    static int retry(void *self, int count);
};

[[noreturn]] void throwStatementError(int rc, const QString &message, ErrorCode otherwise, bool isReadOnlyRun,
                                      const BusyWait &wait);

// Appends the statement's current row to the cache, each value in SQLite's text form; `buffer`
// is scratch space kept from row to row.
void appendRow(RowCache &into, sqlite3_stmt *statement, int columnCount, std::string &buffer);

class SqliteCursor final : public Cursor
{
public:
    // Made before the run so that it resets query_only whatever way the run ends.
    SqliteCursor(sqlite3 *db, const BusyWait &wait, bool isReadOnlyRun)
        : m_db(db), m_wait(wait), m_isReadOnlyRun(isReadOnlyRun)
    {}
    ~SqliteCursor() override;

    // Takes the last statement of the run and steps it once, so that a failing statement fails
    // here and a change runs exactly once. Without a statement the cursor has no result set.
    void start(SqliteStatement statement);

    bool hasResultSet() const override { return m_columnCount > 0; }
    QStringList columnNames() const override;
    QList<ColumnKind> columnKinds() const override;
    qint64 rowsAffected() const override { return m_rowsAffected; }
    qint64 fetch(RowCache &into, qint64 maxRows) override;
    bool atEnd() const override { return !m_hasRow; }

private:
    void step(ErrorCode failure);

    sqlite3 *m_db;
    const BusyWait &m_wait;
    SqliteStatement m_statement;
    bool m_isReadOnlyRun;
    bool m_hasRow = false;
    int m_columnCount = 0;
    qint64 m_rowsAffected = -1;
    std::string m_buffer;
};

}  // namespace engine::sqlite
