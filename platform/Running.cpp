#include "platform/Running.h"

#include "platform/RunningState.h"

#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "platform/Exceptions.h"
#include "platform/Form.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

// How a command waits, cancels and ends; its input gate is in RunningGate.cpp, its small window in
// RunningWindow.cpp.

namespace running {

namespace detail {

Run *current = nullptr;
QPointer<QWidget> mainWindow;

}  // namespace detail

using namespace detail;

namespace {

// The small window shows once the command has taken this long.
constexpr int windowDelayMs = 500;
constexpr int tickMs = 100;
// A statement still running this long after it was interrupted has its connection cut; when the
// program is closing, sooner.
constexpr int cutAfterCancelMs = 3000;
constexpr int cutAfterQuitMs = 1000;

bool isQuitRequested = false;

void closeMainWindow()
{
    if (mainWindow)
        mainWindow->close();
}

void cutLink(Run &run, CutReason reason)
{
    if (run.cutReason != CutReason::None)
        return;
    run.cutReason = reason;
    run.link->cut();
}

// Asks the server to stop the statement, once. A command whose own job has not started is kept
// from starting instead, unless it waits behind the reading of the same statement's rows.
void sendStop(Run &run)
{
    if (run.stop || run.options->isConnecting)
        return;
    if (run.phase.load() == JobWaiting) {
        if (run.link->isHeldByStop()) {
            // Held by the stop of an earlier statement: nothing of this one runs; the link, which
            // that stop holds up, is cut.
            int waiting = JobWaiting;
            if (run.phase.compare_exchange_strong(waiting, JobSkipped))
                cutLink(run, CutReason::WhileHeld);
            return;
        }
        if (!run.link->isJobRunning()) {
            int waiting = JobWaiting;
            if (run.phase.compare_exchange_strong(waiting, JobSkipped))
                return;
        }
    }
    run.stop = run.link->stop();
}

void tick(Run &run)
{
    if (!run.isCancelled && run.options->cancelAfterMs >= 0 && run.elapsed.elapsed() >= run.options->cancelAfterMs)
        cancel();
    if (!run.window && run.elapsed.elapsed() >= windowDelayMs)
        showWindow(run);
    updateWindow(run);
    if (!run.isCancelled)
        return;
    if (!run.stop && run.sinceCancel.elapsed() >= run.options->interruptAfterMs)
        sendStop(run);
    if (run.cutReason != CutReason::None || run.options->isConnecting)
        return;
    if (run.stop && run.stop->isDelivered && run.stop->result.load() == int(engine::InterruptResult::OtherServer)) {
        // Another server answers at the session's address: a stop sent there would stop someone
        // else's work, and none can reach this one's.
        cutLink(run, CutReason::OtherServer);
        return;
    }
    const int cutAfter = (run.isQuitting ? cutAfterQuitMs : cutAfterCancelMs) + run.options->interruptAfterMs;
    if (run.sinceCancel.elapsed() >= cutAfter && (run.isQuitting || !isUndoing(run))) {
        // The server does not act on the stop: the user may always leave.
        cutLink(run, run.isQuitting ? CutReason::Quitting : CutReason::NotObeyed);
    }
}

// The engine's code of a failure, or none.
std::optional<engine::ErrorCode> engineCode(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const engine::EngineError &error) {
        return error.code();
    } catch (...) {
        return std::nullopt;
    }
}

QString seconds(qint64 ms)
{
    return QString::number((ms + 500) / 1000);
}

const QString nextCommandText = QStringLiteral("Наступна команда з'єднається знову.");

QString idleLossText(qint64 idleMs)
{
    return QStringLiteral("З'єднання з сервером бази даних розірвано: його закрив сервер або щось між "
                          "програмою та сервером (з'єднання простоювало %1 с).")
        .arg(seconds(idleMs));
}

const QString lostTransactionText = QStringLiteral("Відкриту транзакцію втрачено: її незбережені зміни скасовано.");

// What the user reads first when a command's link went: why, what of the server's work may go
// on, what comes next.
QStringList lossExplanation(const Run &run, bool wasInTransaction)
{
    QStringList lines;
    switch (run.cutReason) {
    case CutReason::OtherServer:
        lines << QStringLiteral("Запит не вдалося зупинити: на адресі сервера відповідає інший сервер "
                                "(балансувальник чи проксі між програмою та сервером). З'єднання закрито, "
                                "а сервер може виконати запит до кінця.");
        break;
    case CutReason::NotObeyed:
        lines << QStringLiteral("Сервер не зупинив запит за %1 с після скасування. З'єднання закрито, "
                                "а сервер може виконати запит до кінця.")
                     .arg(cutAfterCancelMs / 1000);
        break;
    case CutReason::WhileUndoing:
        lines << QStringLiteral("З'єднання закрито, поки сервер скасовував зміни запиту: скасування він "
                                "завершить сам.");
        break;
    default:
        // A link that went while idle is found before the command sends anything
        // (lossFoundIdle): this one went while the command was at work.
        lines << QStringLiteral("З'єднання з сервером бази даних розірвано: його закрив сервер або щось "
                                "між програмою та сервером (запит виконувався %1 с).")
                     .arg(seconds(run.elapsed.elapsed()));
        break;
    }
    lines << nextCommandText;
    if (wasInTransaction)
        lines << lostTransactionText;
    return lines;
}

// Runs work on the link's thread, unless the command is cancelled first, and handles events
// until it has ended.
void waitFor(Run &state, const std::function<void()> &work, QCoreApplication *application)
{
    Run *const run = &state;
    // Wakes the waiting loop below. Thread-safe, and the worker builds nothing for the GUI thread
    // to take over (a posted call's functor would be made on the connection's thread).
    QAbstractEventDispatcher *const dispatcher =
        application ? QAbstractEventDispatcher::instance(application->thread()) : nullptr;
    state.link->post([run, &work, dispatcher] {
        int waiting = JobWaiting;
        if (run->phase.compare_exchange_strong(waiting, JobStarted)) {
            try {
                work();
            } catch (...) {
                run->failure = std::current_exception();
            }
        }
        run->isDone.store(true);
        if (dispatcher)
            dispatcher->wakeUp();
    });
    while (!state.isDone.load()) {
        if (application)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        else
            std::this_thread::yield();
    }
}

// What the command's wait comes to: cancelled, the link lost (and why), the work's own failure,
// or whether Esc came for a work that ended well all the same.
bool outcome(const Run &state, bool wasInTransaction)
{
    DatabaseLink &link = *state.link;
    if (state.isQuitting) {
        if (mainWindow)
            QMetaObject::invokeMethod(mainWindow, &closeMainWindow, Qt::QueuedConnection);
        throw ECancelled();
    }
    if (state.phase.load() == JobSkipped)
        throw ECancelled();
    if (state.failure) {
        const std::optional<engine::ErrorCode> code = engineCode(state.failure);
        if (state.isCancelled && state.cutReason == CutReason::None && code == engine::ErrorCode::Interrupted)
            throw ECancelled();
        // A server that ends the session says why as a failure of the statement; what counts is
        // that the link is gone.
        if (code == engine::ErrorCode::ConnectionLost || (code && link.isLost())) {
            try {
                std::rethrow_exception(state.failure);
            } catch (const engine::EngineError &cause) {
                link.noteLossReported();
                throw LinkLostError(cause, lossExplanation(state, wasInTransaction));
            }
        }
        std::rethrow_exception(state.failure);
    }
    return state.isCancelled;
}

}  // namespace

LinkLostError::LinkLostError(const engine::EngineError &cause, const QStringList &explanation)
    : engine::EngineError(cause.code(), explanation.value(0), explanation.mid(1) + cause.messages())
{}
bool run(DatabaseLink &link, const std::function<void()> &work, const RunOptions &options)
{
    if (current != nullptr)
        throw EDatabaseError(QStringLiteral("Another command is still running"));
    QCoreApplication *application = QCoreApplication::instance();
    if (application != nullptr && QThread::currentThread() != application->thread())
        throw EDatabaseError(QStringLiteral("A command runs from the GUI thread only"));

    Run state;
    state.link = &link;
    state.options = &options;
    state.elapsed.start();
    const bool wasInTransaction = link.wasInTransaction();
    current = &state;

    const QPointer<QWidget> previousWindow = QApplication::activeWindow();
    const QPointer<QWidget> previousFocus = QApplication::focusWidget();
    const bool isPointerShown = qGuiApp != nullptr;
    if (isPointerShown)
        QGuiApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
    InputGate gate;
    if (application)
        application->installEventFilter(&gate);
    QTimer ticker;
    ticker.setInterval(tickMs);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&state] { tick(state); });
    ticker.start();

    waitFor(state, work, application);

    // A stop still on its way goes on by itself: the link starts nothing before it has arrived.
    if (state.stop)
        state.stop->isWatchOver = true;
    ticker.stop();
    if (application)
        application->removeEventFilter(&gate);
    const bool wasWindowShown = state.window != nullptr;
    delete state.window.data();
    if (isPointerShown)
        QGuiApplication::restoreOverrideCursor();
    current = nullptr;
    link.noteCommandEnded();
    if (wasWindowShown && previousWindow && previousWindow->isVisible()) {
        previousWindow->activateWindow();
        if (previousFocus)
            previousFocus->setFocus(Qt::ActiveWindowFocusReason);
    }

    return outcome(state, wasInTransaction);
}

LinkLostError lossFoundIdle(const DatabaseLink &link)
{
    QStringList lines{idleLossText(link.idleMs()), nextCommandText};
    if (link.wasInTransaction())
        lines << lostTransactionText;
    return LinkLostError(engine::EngineError(engine::ErrorCode::ConnectionLost), lines);
}

void runQuietly(DatabaseLink &link, const std::function<void()> &work)
{
    auto isDone = std::make_shared<std::promise<void>>();
    std::future<void> done = isDone->get_future();
    link.post([&work, isDone] {
        try {
            work();
        } catch (...) {
        }
        isDone->set_value();
    });
    if (done.wait_for(std::chrono::seconds(1)) == std::future_status::ready)
        return;
    // The stop may wait for the server itself (a MariaDB kill goes over a connection of its own):
    // it goes from a thread of its own, so that the cut comes all the same.
    const std::shared_ptr<DatabaseLink::Stop> stop = link.stop();
    if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        link.cut();
        done.wait();
    }
    stop->isWatchOver = true;
}

bool isActive() noexcept
{
    return current != nullptr;
}

bool isQuitting() noexcept
{
    return isQuitRequested;
}

void resetQuitting() noexcept
{
    isQuitRequested = false;
}

void cancel()
{
    if (current == nullptr)
        return;
    if (current->isCancelled) {
        // Esc again while the server undoes the statement: the user does not wait for it.
        if (isUndoing(*current))
            cutLink(*current, CutReason::WhileUndoing);
        return;
    }
    current->isCancelled = true;
    current->sinceCancel.start();
    if (current->options->onCancel)
        current->options->onCancel();
    if (current->options->interruptAfterMs <= 0)
        sendStop(*current);
    updateWindow(*current);
}

void quit()
{
    if (current == nullptr) {
        closeMainWindow();
        return;
    }
    isQuitRequested = true;
    current->isQuitting = true;
    cancel();
    // Closing does not wait for a read of many rows to stop by itself.
    sendStop(*current);
}

void setMainWindow(QWidget *window)
{
    mainWindow = window;
}

}  // namespace running
