#pragma once

// What the running state's files share: the command being waited for, and the main window. The
// input gate (RunningGate.cpp) and the small window (RunningWindow.cpp) read them; Running.cpp
// owns them. Private to the platform.

#include "engine/Driver.h"
#include "platform/DatabaseLink.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>

#include <atomic>
#include <exception>
#include <memory>

struct RunOptions;

namespace running::detail {

// Why a command's link was cut.
enum class CutReason {
    None,
    OtherServer,   // the stop could not reach the session's server
    NotObeyed,     // the server did not stop the statement in time
    WhileUndoing,  // Esc again while the server undid the statement
    WhileHeld,     // Esc while the command waited for an earlier statement's stop
    Quitting,      // the program is closing
};

// Where a command's job is: it starts only if it has not been cancelled first.
enum JobPhase { JobWaiting, JobStarted, JobSkipped };

// One command's wait.
struct Run
{
    DatabaseLink *link = nullptr;
    const RunOptions *options = nullptr;

    std::atomic<bool> isDone{false};
    std::atomic<int> phase{JobWaiting};
    std::exception_ptr failure;

    QElapsedTimer elapsed;
    QElapsedTimer sinceCancel;
    bool isCancelled = false;
    bool isQuitting = false;
    CutReason cutReason = CutReason::None;
    std::shared_ptr<DatabaseLink::Stop> stop;
    QPointer<QProgressDialog> window;
    QElapsedTimer sinceBell;
};

// The command being waited for; null between commands.
extern Run *current;
extern QPointer<QWidget> mainWindow;

inline bool isUndoing(const Run &run)
{
    return run.stop && run.stop->progress.load() == int(engine::StopProgress::Undoing);
}

// Input for the program's windows while a command runs: dropped, Esc cancels, closing the main
// window ends the program once the command has stopped.
class InputGate : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// The small window that tells of the command, shown once it has taken a moment.
void showWindow(Run &run);
void updateWindow(Run &run);

}  // namespace running::detail
