#pragma once

// The driver interface: what every driver gives for one open database and its results. The
// table of drivers is engine/DriverTable.h.

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <memory>

namespace engine {

class RowCache;

// How a request to stop the running statement went.
enum class InterruptResult {
    Sent,         // the server the session is on has the request, or (where the driver can
                  // tell) runs nothing of the session's any more, so nothing was left to stop
    OtherServer,  // what answers at the server's address is another server (a balancer or a
                  // proxy between): nothing was sent, since it would stop another session's work
    Unreachable,  // the request could not reach the server
};

// What a statement that was asked to stop is doing on the server.
enum class StopProgress {
    Unknown,  // still running, or the database cannot tell
    Undoing,  // it took the stop and is undoing its changes (a long rollback): waiting is right
};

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
    virtual QStringList columnNames() const = 0;        // empty without a result set
    virtual QList<ColumnKind> columnKinds() const = 0;  // one for each column name
    virtual qint64 rowsAffected() const = 0;            // -1 where the driver cannot tell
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
    // ErrorCode::Interrupted. It stops whatever runs when the request arrives: the caller makes
    // sure that is the statement it means (nothing else starts before the call has returned).
    // May come from any thread while another thread is inside execute() or a cursor's fetch() on
    // it; it touches only what those calls do not change, and may take a round trip of its own.
    // The connection must outlive the call. A statement waiting for another connection's lock
    // stops too. Never throws.
    virtual InterruptResult interrupt() = 0;
    // After interrupt() was sent, while the statement has not returned yet: what the server does
    // with it. From any thread, like interrupt(), never at the same time as it; may take a round
    // trip. Never throws.
    virtual StopProgress stopProgress() { return StopProgress::Unknown; }
    // Cuts the link to a server that does not answer, from any thread, so that a call blocked on
    // it returns at once with ErrorCode::ConnectionLost. The connection is of no further use.
    // A database without a server link is interrupted instead.
    virtual void breakConnection() = 0;
    // Whether the link to the server is gone (a call met the loss, or the link was cut): such a
    // connection runs nothing more. Not while another thread is inside a call of it.
    virtual bool isLost() const = 0;
    // Whether a transaction the user began is open (a read-only run's own never counts). Not
    // while another thread is inside a call of it.
    virtual bool isInTransaction() const = 0;
};

}  // namespace engine
