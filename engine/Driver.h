#pragma once

// The driver interface: what every driver gives for one open database and its results. The
// table of drivers is engine/DriverTable.h.

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <memory>

namespace engine {

class RowCache;

// How a column's values are to be taken, as the driver learns it from the result's own types:
// character strings, numbers (integers, decimals, floating point), bytes, or anything else
// (dates, times, booleans, JSON...), whose text form is what the database writes for them.
enum class ColumnKind { Text, Number, Binary, Other };

// A forward cursor over one statement's result. Destroying it discards the rest of the result at
// once (cancel on the server, never by reading the rest) and ends a read-only transaction.
class Cursor
{
public:
    virtual ~Cursor() = default;
    virtual bool hasResultSet() const = 0;
    virtual QStringList columnNames() const = 0;   // empty without a result set
    virtual QList<ColumnKind> columnKinds() const = 0;  // one for each column name
    virtual qint64 rowsAffected() const = 0;       // -1 where the driver cannot tell
    // Appends up to maxRows rows to the cache; returns how many. 0 once the result is exhausted.
    // Throws EngineError.
    virtual qint64 fetch(RowCache &into, qint64 maxRows) = 0;
    virtual bool atEnd() const = 0;
};

// One open database of a driver.
class Connection
{
public:
    virtual ~Connection() = default;
    // Runs the statement text exactly once, as it stands (UTF-8, no placeholder handling of the
    // client library), in auto-commit. With readOnly the database's own read-only mode guards the
    // run, so a statement that would change data fails and changes nothing; nor does the run
    // commit, roll back or end a transaction the user has opened. Where the database cannot keep
    // that transaction and still guard the run, nothing runs (ErrorCode::TransactionOpen).
    // Throws EngineError.
    virtual std::unique_ptr<Cursor> execute(const QByteArray &statement, bool readOnly) = 0;
    // The text written as this database's string literal, quotes included.
    virtual QByteArray quoteString(const QByteArray &text) const = 0;
    // What a LIKE pattern is matched against for a column of this kind, written around the
    // column's expression: the expression itself where the database's LIKE takes such values,
    // its text form where LIKE takes text only.
    virtual QByteArray likeOperand(const QByteArray &column, ColumnKind kind) const = 0;
    // Asks the database to stop the statement that is running; the running call then fails with
    // ErrorCode::Interrupted. The one call of a connection that may come from any thread while
    // another thread is inside execute() or a cursor's fetch() on it (every other call waits for
    // those to return); it touches only what those calls do not change. The connection must
    // outlive the call. A statement waiting for another connection's lock stops too.
    virtual void interrupt() = 0;
    // Cuts the link to a server that does not answer, from any thread, so that a call blocked on
    // it returns at once with ErrorCode::ConnectionLost. The connection is of no further use.
    // A database without a server link is interrupted instead.
    virtual void breakConnection() = 0;
};

} // namespace engine
