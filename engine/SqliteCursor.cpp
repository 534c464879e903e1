#include "engine/SqliteCursor.h"

#include "engine/RowCache.h"

namespace engine::sqlite {

QString errorMessage(sqlite3 *db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

void throwStatementError(int rc, const QString &message, ErrorCode otherwise, bool isReadOnlyRun, const BusyWait &wait)
{
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        // A wait for a lock that interrupt() has cut short.
        if (wait.isInterrupted.load())
            throw EngineError(ErrorCode::Interrupted, {message});
        throw EngineError(ErrorCode::Busy, {message});
    case SQLITE_INTERRUPT:
        throw EngineError(ErrorCode::Interrupted, {message});
    case SQLITE_READONLY:
        if (isReadOnlyRun)
            throw EngineError(ErrorCode::ReadOnlyViolation, {message});
        break;
    default:
        break;
    }
    throw EngineError(otherwise, {message});
}

namespace {

// A declared column type as SQLite's affinity reads it: "INT" anywhere makes an integer,
// "CHAR", "CLOB" or "TEXT" a text, "BLOB" bytes, "REAL", "FLOA" or "DOUB" a floating point number.
// What is left has numeric affinity; of it, only NUMERIC and DECIMAL name numbers (a DATE or a
// BOOLEAN column holds whatever was written to it).
ColumnKind kindOfDeclared(const char *declared)
{
    if (declared == nullptr)
        return ColumnKind::Other;
    const QByteArray type = QByteArray(declared).toUpper();
    if (type.contains("INT"))
        return ColumnKind::Number;
    if (type.contains("CHAR") || type.contains("CLOB") || type.contains("TEXT"))
        return ColumnKind::Text;
    if (type.contains("BLOB"))
        return ColumnKind::Binary;
    if (type.contains("REAL") || type.contains("FLOA") || type.contains("DOUB") || type.contains("NUMERIC")
        || type.contains("DECIMAL"))
        return ColumnKind::Number;
    return ColumnKind::Other;
}

}  // namespace

SqliteCursor::~SqliteCursor()
{
    // Finalized first: the pragma never runs while the cursor's statement is still active.
    m_statement.reset();
    if (m_isReadOnlyRun)
        sqlite3_exec(m_db, "PRAGMA query_only=0", nullptr, nullptr, nullptr);
}

void SqliteCursor::start(SqliteStatement statement)
{
    m_statement = std::move(statement);
    m_columnCount = m_statement ? sqlite3_column_count(m_statement.get()) : 0;
    if (!m_statement) {
        m_rowsAffected = sqlite3_changes64(m_db);
        return;
    }
    step(ErrorCode::StatementFailed);
    if (m_columnCount == 0)
        m_rowsAffected = sqlite3_changes64(m_db);
}

QStringList SqliteCursor::columnNames() const
{
    QStringList names;
    for (int column = 0; column < m_columnCount; ++column)
        names.append(QString::fromUtf8(sqlite3_column_name(m_statement.get(), column)));
    return names;
}

// From the declared type, by SQLite's own affinity rules; an expression has none.
QList<ColumnKind> SqliteCursor::columnKinds() const
{
    QList<ColumnKind> kinds;
    for (int column = 0; column < m_columnCount; ++column)
        kinds.append(kindOfDeclared(sqlite3_column_decltype(m_statement.get(), column)));
    return kinds;
}

qint64 SqliteCursor::fetch(RowCache &into, qint64 maxRows)
{
    Q_ASSERT(!m_hasRow || into.columnCount() == m_columnCount);
    qint64 fetched = 0;
    while (fetched < maxRows && m_hasRow) {
        appendRow(into, m_statement.get(), m_columnCount, m_buffer);
        ++fetched;
        step(ErrorCode::FetchFailed);
    }
    return fetched;
}

void SqliteCursor::step(ErrorCode failure)
{
    const int rc = sqlite3_step(m_statement.get());
    m_hasRow = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throwStatementError(rc, errorMessage(m_db), failure, m_isReadOnlyRun, m_wait);
}

}  // namespace engine::sqlite
