#pragma once

// One statement at a time on a connection of a server driver, and the one order in which it ends.
// Used by the PostgreSQL and MariaDB drivers: both stream a statement's rows over the connection
// while its cursor reads them, so no other statement can go until it has ended, and both may wrap
// a read-only run in a transaction of their own that must end with the statement. How the server
// is told differs (a libpq pipeline that already holds the COMMIT, a ROLLBACK after a transaction
// MariaDB started by itself); the order is the same, and written here once.
//
// All of it belongs to the thread that runs the connection's statements: interrupt() and
// breakConnection() from another thread touch none of it.

#include "engine/EngineError.h"

#include <QString>

#include <utility>

namespace engine {

// What a driver does when its statement ends, called by RunningStatement only.
class StatementEnding
{
public:
    // The cursor goes before the statement has ended: stops the statement on the server and drops
    // whatever it still sends. Never throws.
    virtual void discardRest() noexcept = 0;
    // The statement has produced everything: reads whatever still follows its last result and
    // ends the transaction the driver began for it, if any (it commits, or ends as the driver
    // ends a read-only transaction). Never touches the user's transaction. Throws EngineError.
    virtual void endAfterSuccess() = 0;
    // The statement has failed, or is being dropped: ends the transaction the driver began for
    // it, if any, rolling it back, as far as the connection still allows. Never throws.
    virtual void endAfterFailure() noexcept = 0;

protected:
    ~StatementEnding() = default;
};

// Whether a statement is running on one connection; kept by what the connection and its cursors
// share, so that either may go first.
class StatementSlot
{
public:
    bool isTaken() const { return m_isTaken; }

private:
    friend class RunningStatement;
    bool m_isTaken = false;
};

// The claim of one statement on its connection, from execute() to the statement's end: held by
// the statement's cursor, given up at the end, after a failure, or at the latest when it goes.
class RunningStatement
{
public:
    // Throws ErrorCode::Busy while another statement is running on the connection.
    explicit RunningStatement(StatementSlot &slot) : m_slot(&slot)
    {
        if (slot.m_isTaken) {
            m_slot = nullptr;
            throw EngineError(ErrorCode::Busy,
                              {QStringLiteral("The rows of the previous statement are still being read")});
        }
        slot.m_isTaken = true;
    }
    RunningStatement(RunningStatement &&other) noexcept : m_slot(std::exchange(other.m_slot, nullptr)) {}
    RunningStatement(const RunningStatement &) = delete;
    RunningStatement &operator=(const RunningStatement &) = delete;
    RunningStatement &operator=(RunningStatement &&) = delete;
    // Frees the connection only: a cursor calls drop() first, while it can still end the run.
    ~RunningStatement() { release(); }

    bool isRunning() const { return m_slot != nullptr; }

    // The statement has produced everything. A failure while ending it is ended as a failure,
    // then thrown; the connection is free either way.
    void end(StatementEnding &ending)
    {
        if (!isRunning())
            return;
        try {
            ending.endAfterSuccess();
        } catch (...) {
            ending.endAfterFailure();
            release();
            throw;
        }
        release();
    }

    // The statement has failed and ended on the server: the connection is free for the next one.
    void fail(StatementEnding &ending) noexcept
    {
        if (!isRunning())
            return;
        ending.endAfterFailure();
        release();
    }

    // The cursor goes: a statement that has not ended yet is stopped and ended as a failure.
    void drop(StatementEnding &ending) noexcept
    {
        if (!isRunning())
            return;
        ending.discardRest();
        fail(ending);
    }

private:
    void release() noexcept
    {
        if (m_slot)
            std::exchange(m_slot, nullptr)->m_isTaken = false;
    }

    StatementSlot *m_slot;
};

}  // namespace engine
