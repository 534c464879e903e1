#pragma once

#include <QtGlobal>

#include "engine/EngineError.h"

#include <functional>

class QWidget;
class DatabaseLink;

// How a command waits for the database.
struct RunOptions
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
    // A new connection is being made: there is no statement to stop, Esc cancels the command
    // once the connection is made.
    bool isConnecting = false;
};

// The running state: one command at a time works on the database. While it waits, the windows
// keep painting and answering the window system, the wait pointer shows, and whatever input is
// meant for the program's windows is dropped, not kept for later, so no click starts another
// command. After half a second a small window tells that the database works, for how long, and
// that Esc cancels. Closing the main window (or a termination signal) cancels the statement on
// the server, then ends the program.
namespace running {

// A command's link to the server has gone: what happened and what comes next, before the
// engine's own text of the loss.
class LinkLostError : public engine::EngineError
{
public:
    LinkLostError(const engine::EngineError &cause, const QStringList &explanation);
};

// Runs work on the link's thread and waits until it has ended; rethrows what work threw. GUI
// thread only, one command at a time.
// Cancelled or done is decided by the statement's own outcome: Throws ECancelled when the user
// cancelled the command and the statement failed with the database's interruption (or had not
// started yet), or the program is closing. A statement that does not stop within a few seconds of
// the cancel, or whose stop cannot reach its server, has its link cut: work then fails with the
// lost connection, which is thrown as LinkLostError saying why. A server that is undoing the
// statement is waited for (Esc again cuts).
// Returns whether the user asked to cancel a work that ended well all the same (the statement was
// done before the stop reached it): its outcome stands.
bool run(DatabaseLink &link, const std::function<void()> &work, const RunOptions &options);

// The failure of a command that finds its link gone before it runs anything, the loss having been
// met where nothing reported it: the same words as for a loss the command met itself.
LinkLostError lossFoundIdle(const DatabaseLink &link);

// The same without the windows: no event is handled meanwhile (for the way out, when the windows
// are going). A call that does not end within a second is interrupted, then its link cut.
void runQuietly(DatabaseLink &link, const std::function<void()> &work);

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
// The window whose closing ends the program: closing it during a command cancels the command
// first; a quit closes it once the command has returned. Held weakly.
void setMainWindow(QWidget *window);
// A control that stays live while a command runs (the Exit button): its clicks get through.
void keepLiveWhileRunning(QWidget *control);

}  // namespace running
