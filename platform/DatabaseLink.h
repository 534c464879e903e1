#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

namespace engine {
class Connection;
enum class InterruptResult;
enum class StopProgress;
}  // namespace engine

// One connection of the program to its database, with the thread its calls run on, the requests
// to stop its statements, and its replacement once the link to the server is lost. The query and
// the grid speak to the database through it only.
//
// Who calls what:
// - The GUI thread owns the object: it posts jobs, asks for stops, cuts the link and puts a new
//   connection in place of a lost one.
// - The link's own thread runs the jobs, one after another, each to its end. While a job runs only
//   that thread calls the connection (execute(), a cursor's fetch(), a cursor's end); the GUI
//   thread calls it (isLost(), isInTransaction(), quoteString()) only while no job runs.
// - A stop runs on a thread of its own, since it may wait for a round trip of its own (a MariaDB
//   kill connects first), and so does the watch of what the server makes of it afterwards
//   (stopProgress()). These are the only calls of the connection that may come while a job runs.
// - A stop is for the statement that runs when it is asked for: while one is on its way no job
//   starts, so a stop that arrives late can never reach the next statement. A job posted
//   meanwhile waits (isHeldByStop()) until the stop has been delivered or given up, or the link is
//   cut; then it runs and meets the cut link.
// - cut() may come from the GUI thread at any time: a call blocked in the job returns at once with
//   the lost connection, and the connection runs nothing more.
// - A connection that is replaced, or whose link goes, while a stop still uses it, is freed by
//   that stop's thread when it is over. The process's end waits a few seconds for such threads.
class DatabaseLink
{
public:
    explicit DatabaseLink(std::unique_ptr<engine::Connection> connection);
    // Runs what was posted, ends the thread, then frees the connection (or leaves it to a stop
    // still using it).
    ~DatabaseLink();
    Q_DISABLE_COPY_MOVE(DatabaseLink)

    engine::Connection &connection() const;

    // Runs job on the link's thread, after the jobs posted before it and once no stop is on its
    // way. A job never throws out of itself.
    void post(std::function<void()> job);
    // Whether the posted job waits for the stop of an earlier statement.
    bool isHeldByStop() const;
    // Whether a job runs now.
    bool isJobRunning() const;

    // How one stop goes, as its thread tells it.
    struct Stop
    {
        std::atomic<bool> isDelivered{false};  // interrupt() has returned
        std::atomic<int> result{-1};           // its engine::InterruptResult once delivered
        std::atomic<int> progress{0};          // engine::StopProgress, watched after it was sent
        std::atomic<bool> isWatchOver{false};  // set by the GUI thread when its command is over
    };
    // Asks the database to stop the statement running now, from a thread of its own; nothing is
    // held up meanwhile but the start of the next job. GUI thread.
    std::shared_ptr<Stop> stop();
    // Cuts the link to the server. GUI thread.
    void cut();
    bool isCut() const;

    // GUI thread, while no job runs.
    bool isLost() const;
    // Puts a new connection in place of a lost one; the old one is freed once no stop uses it.
    void replace(std::unique_ptr<engine::Connection> connection);
    // A command has ended on the link: the time it was idle since is counted from now, and
    // whether the user's transaction is open is noted while the link still works.
    void noteCommandEnded();
    qint64 idleMs() const;
    // How many commands have ended on the link: what waits for "the next command's end" compares
    // it, not times, which a busy machine may stretch past any bound.
    quint64 commandsEnded() const { return m_commandsEnded; }
    bool wasInTransaction() const { return m_wasInTransaction; }
    // Whether the user has been told that the link went (a loss met where nothing reports it,
    // such as closing a result, is told by the next command before it connects again).
    bool isLossReported() const { return m_isLossReported; }
    void noteLossReported() { m_isLossReported = true; }

private:
    struct Slot;
    struct Core;
    void serve();

    std::shared_ptr<Core> m_core;
    QElapsedTimer m_sinceCommand;
    bool m_wasInTransaction = false;
    bool m_isLossReported = false;
    quint64 m_commandsEnded = 0;
};
