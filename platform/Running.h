#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QWidget;

namespace engine {
class Connection;
}

// The thread a connection's calls run on, one after another, so that the windows stay alive
// while the database works. The connection is used by one thread at a time: this one while a
// call runs, the GUI thread otherwise (the calls that stop a statement excepted, which any thread
// may make).
class TConnectionThread
{
public:
    TConnectionThread();
    ~TConnectionThread();  // runs what was posted, then ends the thread
    Q_DISABLE_COPY_MOVE(TConnectionThread)

    void post(std::function<void()> job);

private:
    void serve();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_isStopping = false;
    std::thread m_thread;
};

// How a command waits for the database.
struct TRunOptions
{
    // The window the waiting belongs to: the small window that tells of the run is its own.
    QWidget *owner = nullptr;
    // Rows are being read: the small window counts them (rowsRead) instead of telling that a
    // statement runs.
    bool isReadingRows = false;
    std::function<qint64()> rowsRead;
    // What Esc does first, on the GUI thread (a read of many rows stops at its next batch).
    std::function<void()> onCancel;
    // How long after Esc the statement is interrupted on the server: at once for a statement;
    // a read that stops by itself gets a moment first.
    int interruptAfterMs = 0;
    // Cancels by itself after so long (-1: never): a close that should not wait for rows.
    int cancelAfterMs = -1;
};

// The running state: one command at a time works on the database. While it waits, the windows
// keep painting and answering the window system, the wait pointer shows, and whatever input is
// meant for the program's windows is dropped, not kept for later, so no click starts another
// command. After half a second a small window tells that the database works, for how long, and
// that Esc cancels. Closing the main window (or a termination signal) cancels the statement on
// the server, then ends the program.
namespace running {

// Runs work on the connection's thread and waits until it has ended; rethrows what work threw.
// Throws ECancelled when the user cancelled the command or the program is closing (then work's
// own failure, an interruption, is not reported). A statement that does not stop within a few
// seconds of the cancel has its connection cut: work then fails with the lost connection.
// Returns whether the user cancelled a work that ended well all the same (the statement was
// done before the cancel reached it, or the server let it end early without a failure, as
// MariaDB's SLEEP does).
bool run(TConnectionThread &thread, engine::Connection &connection, const std::function<void()> &work,
         const TRunOptions &options);

// The same without the windows: no event is handled meanwhile (for the way out, when the windows
// are going). A call that does not end within a second is interrupted, then its connection cut.
void runQuietly(TConnectionThread &thread, engine::Connection &connection, const std::function<void()> &work);

bool isActive() noexcept;
// The program is ending: no new statement may start.
bool isQuitting() noexcept;
// A new application object starts with nothing pending.
void resetQuitting() noexcept;
// Cancels the running command, as Esc does. Nothing when no command runs.
void cancel();
// The program is to end: cancels the running command, and closes the main window once the
// command has returned. With no command running, closes the main window at once.
void quit();
// Frees a connection that nothing runs on any more: at once, or, while an interrupt of one of its
// commands is still on its way (it returned without it), once that has ended.
void releaseConnection(std::unique_ptr<engine::Connection> connection);
// A control that stays live while a command runs (the Exit button): its clicks get through.
void keepLiveWhileRunning(QWidget *control);

} // namespace running
