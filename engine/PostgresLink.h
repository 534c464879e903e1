#pragma once

// What the files of the POSTGRESQL driver share: the connection's link (the session, the
// statement running on it, its cancel request) and how a read-only run is guarded. Private to
// the driver's module.

#include "engine/ClientHandle.h"
#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "engine/RunningStatement.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace engine::postgres {

inline QString trimmed(const char *message)
{
    return QString::fromUtf8(message ? message : "").trimmed();
}

// How a read-only run is kept from writing, and how it ends.
enum class Guard {
    None,            // a read-write run
    OwnTransaction,  // BEGIN READ ONLY ... COMMIT
    Savepoint,       // inside the user's transaction: back to a savepoint afterwards
};

using PgResult = std::unique_ptr<PGresult, FreeWith<PQclear>>;
using PgCancel = std::unique_ptr<PGcancel, FreeWith<PQfreeCancel>>;
using PgBuffer = std::unique_ptr<char, FreeWith<PQfreemem>>;

// The connection and the statement running on it, shared by the connection and its cursor, so
// either may go first.
struct PgLink
{
    PGconn *conn = nullptr;
    PgCancel cancel;
    StatementSlot statement;
    // A second descriptor of the connection's socket, taken when it opened, for cutting it from
    // another thread: the one libpq keeps belongs to the thread inside the connection.
    int cutSocket = -1;
    std::atomic<bool> isCut{false};
    // The transaction's state at the connection's last rest (between statements): libpq knows it
    // only then, and no longer once the connection has gone.
    PGTransactionStatusType restingStatus = PQTRANS_IDLE;

    // The connection stays a plain pointer: it is made where the connection opens.
    ~PgLink()
    {
        if (conn)
            PQfinish(conn);
        if (cutSocket >= 0)
            ::close(cutSocket);
    }

    void keepCutSocket()
    {
        if (const int socket = PQsocket(conn); socket >= 0)
            cutSocket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    }

    // Shuts the socket down, from any thread: a call blocked on it returns at once.
    void cut()
    {
        isCut = true;
        if (cutSocket >= 0)
            ::shutdown(cutSocket, SHUT_RDWR);
    }

    // Keeps the transaction's state while libpq knows it.
    PGTransactionStatusType transactionStatus()
    {
        const PGTransactionStatusType status = PQtransactionStatus(conn);
        if (status == PQTRANS_IDLE || status == PQTRANS_INTRANS || status == PQTRANS_INERROR)
            restingStatus = status;
        return restingStatus;
    }

    // The next result of the running statement; null at the end of a statement's results.
    PgResult nextResult() const { return PgResult(PQgetResult(conn)); }

    // Runs one of the driver's own statements to its end; what it gives is not needed.
    void execQuietly(const char *statement) const { const PgResult dropped(PQexec(conn, statement)); }

    InterruptResult sendCancel() const
    {
        if (!cancel)
            return InterruptResult::Unreachable;
        char reason[256];
        return PQcancel(cancel.get(), reason, sizeof reason) == 1 ? InterruptResult::Sent
                                                                  : InterruptResult::Unreachable;
    }

    // Reads and drops the rows of a COPY TO STDOUT up to its end.
    void dropCopyData() const
    {
        for (char *row = nullptr; PQgetCopyData(conn, &row, 0) > 0; row = nullptr) {
            const PgBuffer dropped(row);
        }
    }

    bool isLost() const { return isCut || PQstatus(conn) == CONNECTION_BAD; }

    EngineError lostError() const
    {
        QString message = trimmed(PQerrorMessage(conn));
        if (message.isEmpty())
            message = QStringLiteral("The connection was cut");
        return EngineError(ErrorCode::ConnectionLost, {message});
    }

    // The failure a failed result stands for: the server's message, under the code that its
    // SQLSTATE calls for.
    EngineError resultError(const PGresult *result) const
    {
        if (isLost())
            return lostError();
        QString message = trimmed(PQresultErrorMessage(result));
        if (message.isEmpty())
            message = trimmed(PQerrorMessage(conn));
        const QByteArray state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        // A FATAL or PANIC error ends the session (the server closes it right after), though the
        // end of the stream may not have been read yet: the connection is lost.
        const QByteArray severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity == "FATAL" || severity == "PANIC")
            return EngineError(ErrorCode::ConnectionLost, {message});
        ErrorCode code = ErrorCode::StatementFailed;
        if (state == "25006")
            code = ErrorCode::ReadOnlyViolation;
        else if (state == "57014")
            code = ErrorCode::Interrupted;
        return EngineError(code, {message});
    }
};

// Sends the statement, guarded as the run asks, and returns its cursor once its first result
// has come (engine/PostgresCursor.cpp).
std::unique_ptr<Cursor> startStatement(std::shared_ptr<PgLink> link, RunningStatement run, Guard guard,
                                       const QByteArray &statement);

}  // namespace engine::postgres
