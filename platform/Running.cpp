#include "platform/Running.h"

#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "platform/Form.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <exception>
#include <memory>
#include <vector>

TConnectionThread::TConnectionThread() : m_thread([this] { serve(); }) {}

TConnectionThread::~TConnectionThread()
{
    {
        std::lock_guard lock(m_mutex);
        m_isStopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void TConnectionThread::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void TConnectionThread::serve()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_isStopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

namespace running {

namespace {

// The small window shows once the command has taken this long.
constexpr int windowDelayMs = 500;
constexpr int tickMs = 100;
// A statement still running this long after it was interrupted has its connection cut; when the
// program is closing, sooner.
constexpr int cutAfterCancelMs = 3000;
constexpr int cutAfterQuitMs = 1000;

const char *const liveProperty = "kvelorna_liveWhileRunning";

// One command's wait.
struct Run
{
    TConnectionThread *thread = nullptr;
    engine::Connection *connection = nullptr;
    const TRunOptions *options = nullptr;

    std::atomic<bool> isDone{false};
    std::exception_ptr failure;

    QElapsedTimer elapsed;
    QElapsedTimer sinceCancel;
    bool isCancelled = false;
    bool isQuitting = false;
    bool isInterruptSent = false;
    bool isCut = false;
    std::shared_ptr<std::atomic<bool>> isInterruptDone = std::make_shared<std::atomic<bool>>(false);
    // Interrupting may take a round trip of its own (a MariaDB kill connects first), so it is
    // sent from a thread of its own while the window goes on.
    std::thread interrupter;
    QPointer<QProgressDialog> window;
};

Run *current = nullptr;
bool isQuitRequested = false;

// Interrupts still on their way when their command returned (a kill that waits for a server that
// does not answer). Each points to its connection, which must not go before it has ended: a
// connection closed meanwhile is kept until then. The GUI thread's.
struct PendingInterrupt
{
    engine::Connection *connection = nullptr;
    std::shared_ptr<std::atomic<bool>> isDone;
    std::thread thread;
};

struct PendingInterrupts
{
    std::vector<PendingInterrupt> list;
    std::vector<std::unique_ptr<engine::Connection>> closed;  // waiting for their interrupts
    bool isSweepDue = false;
    // At the very end nothing holds the program back: an interrupt still on its way is left to
    // the process's end, and so is its connection.
    ~PendingInterrupts()
    {
        for (PendingInterrupt &pending : list)
            pending.thread.detach();
        for (std::unique_ptr<engine::Connection> &connection : closed)
            static_cast<void>(connection.release());
    }
};

PendingInterrupts pendingInterrupts;

bool isInterruptPending(const engine::Connection *connection)
{
    return std::any_of(pendingInterrupts.list.begin(), pendingInterrupts.list.end(),
                       [connection](const PendingInterrupt &pending) { return pending.connection == connection; });
}

// Joins the interrupts that have ended, and frees the closed connections no interrupt uses now.
void sweepPendingInterrupts()
{
    std::vector<PendingInterrupt> &list = pendingInterrupts.list;
    for (auto at = list.begin(); at != list.end();) {
        if (at->isDone->load()) {
            at->thread.join();
            at = list.erase(at);
        } else {
            ++at;
        }
    }
    std::vector<std::unique_ptr<engine::Connection>> &closed = pendingInterrupts.closed;
    closed.erase(std::remove_if(closed.begin(), closed.end(),
                                [](const std::unique_ptr<engine::Connection> &connection) {
                                    return !isInterruptPending(connection.get());
                                }),
                 closed.end());
    // A closed connection is looked at again after a while, whether or not a command runs.
    if (!closed.empty() && !pendingInterrupts.isSweepDue && QCoreApplication::instance() != nullptr) {
        pendingInterrupts.isSweepDue = true;
        QTimer::singleShot(500, QCoreApplication::instance(), [] {
            pendingInterrupts.isSweepDue = false;
            sweepPendingInterrupts();
        });
    }
}

bool isInsideWindow(const QObject *object, const QWidget *window)
{
    const auto *widget = qobject_cast<const QWidget *>(object);
    return window != nullptr && widget != nullptr && widget->window() == window;
}

bool isLive(const QObject *object)
{
    if (current != nullptr && isInsideWindow(object, current->window))
        return true;
    for (const QObject *at = object; at != nullptr; at = at->parent()) {
        if (at->property(liveProperty).toBool())
            return true;
        if (const auto *widget = qobject_cast<const QWidget *>(at); widget && widget->isWindow())
            break;
    }
    return false;
}

void sendInterrupt(Run &run)
{
    if (run.isInterruptSent)
        return;
    run.isInterruptSent = true;
    engine::Connection *connection = run.connection;
    std::shared_ptr<std::atomic<bool>> isDone = run.isInterruptDone;
    run.interrupter = std::thread([connection, isDone] {
        connection->interrupt();
        isDone->store(true);
    });
}

// Input for the program's windows while a command runs: dropped, Esc cancels, closing the main
// window ends the program once the command has stopped.
class InputGate : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride:
            if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
                cancel();
                return true;
            }
            break;
        default:
            break;
        }
        // The window system's input reaches a window first, which hands it on to the widget
        // under the pointer (or with the focus); that widget's turn comes through here again.
        // Dropped at the window, a click would never reach a live control.
        if (watched->isWindowType())
            return false;
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride:
            return !isLive(watched);
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::InputMethod:
        case QEvent::Drop:
            return !isLive(watched);
        case QEvent::Close: {
            auto *widget = qobject_cast<QWidget *>(watched);
            if (widget == nullptr || !widget->isWindow())
                return false;
            if (current != nullptr && widget == current->window)
                cancel();
            else if (Application != nullptr && widget == Application->MainForm())
                quit();
            event->ignore();
            return true;
        }
        default:
            return false;
        }
    }
};

QString elapsedText(const QElapsedTimer &elapsed)
{
    return QString::number(elapsed.elapsed() / 1000);
}

void updateWindow(Run &run)
{
    if (!run.window)
        return;
    QString text;
    if (run.isCancelled) {
        text = run.options->isReadingRows ? QStringLiteral("Читання рядків зупиняється…")
                                          : QStringLiteral("Запит скасовується…");
    } else if (run.options->isReadingRows) {
        const qint64 rows = run.options->rowsRead ? run.options->rowsRead() : 0;
        text = QStringLiteral("Отримано рядків: %1 (%2 с).\nEsc — зупинити.").arg(rows).arg(elapsedText(run.elapsed));
    } else {
        text = QStringLiteral("Запит виконується: %1 с.\nEsc — скасувати.").arg(elapsedText(run.elapsed));
    }
    run.window->setLabelText(text);
}

void showWindow(Run &run)
{
    QWidget *owner = run.options->owner ? run.options->owner->window() : nullptr;
    auto *window = new QProgressDialog(owner);
    window->setObjectName(QStringLiteral("runningWindow"));
    window->setWindowTitle(run.options->isReadingRows ? QStringLiteral("Читання рядків")
                                                       : QStringLiteral("Виконання запиту"));
    window->setCancelButtonText(run.options->isReadingRows ? QStringLiteral("Зупинити")
                                                            : QStringLiteral("Скасувати"));
    window->setRange(0, 0);  // how long it takes is not known
    window->setAutoClose(false);
    window->setAutoReset(false);
    window->setMinimumDuration(0);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    QObject::connect(window, &QProgressDialog::canceled, window, [] { cancel(); });
    run.window = window;
    updateWindow(run);
    window->show();
    window->raise();
    window->activateWindow();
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
    if (!run.isInterruptSent && run.sinceCancel.elapsed() >= run.options->interruptAfterMs)
        sendInterrupt(run);
    const int cutAfter = (run.isQuitting ? cutAfterQuitMs : cutAfterCancelMs) + run.options->interruptAfterMs;
    if (!run.isCut && run.sinceCancel.elapsed() >= cutAfter) {
        // The server does not answer, not even the cancel: the user may always leave.
        run.isCut = true;
        run.connection->breakConnection();
    }
}

bool isInterruption(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const engine::EngineError &error) {
        return error.code() == engine::ErrorCode::Interrupted;
    } catch (...) {
        return false;
    }
}

} // namespace

bool run(TConnectionThread &thread, engine::Connection &connection, const std::function<void()> &work,
         const TRunOptions &options)
{
    if (current != nullptr)
        throw EDatabaseError(QStringLiteral("Another command is still running"));
    QCoreApplication *application = QCoreApplication::instance();

    Run state;
    state.thread = &thread;
    state.connection = &connection;
    state.options = &options;
    state.elapsed.start();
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

    Run *const run = &state;
    // Wakes the waiting loop below. Thread-safe, and the worker builds nothing for the GUI thread
    // to take over (a posted call's functor would be made on the connection's thread).
    QAbstractEventDispatcher *const dispatcher =
        application ? QAbstractEventDispatcher::instance(application->thread()) : nullptr;
    thread.post([run, &work, dispatcher] {
        try {
            work();
        } catch (...) {
            run->failure = std::current_exception();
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

    // An interrupt still on its way (a kill that is connecting) is waited for a moment with the
    // windows alive; past that it is left to finish by itself, and joined at the latest before
    // its connection goes (releaseConnection).
    QElapsedTimer interrupterWait;
    interrupterWait.start();
    while (state.interrupter.joinable() && !state.isInterruptDone->load() && interrupterWait.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (state.interrupter.joinable()) {
        if (state.isInterruptDone->load())
            state.interrupter.join();
        else
            pendingInterrupts.list.push_back({&connection, state.isInterruptDone, std::move(state.interrupter)});
    }
    sweepPendingInterrupts();
    ticker.stop();
    if (application)
        application->removeEventFilter(&gate);
    const bool wasWindowShown = state.window != nullptr;
    delete state.window.data();
    if (isPointerShown)
        QGuiApplication::restoreOverrideCursor();
    current = nullptr;
    if (wasWindowShown && previousWindow && previousWindow->isVisible()) {
        previousWindow->activateWindow();
        if (previousFocus)
            previousFocus->setFocus(Qt::ActiveWindowFocusReason);
    }

    if (state.isQuitting) {
        if (Application != nullptr && Application->MainForm() != nullptr)
            QMetaObject::invokeMethod(Application->MainForm(), [] {
                if (Application != nullptr && Application->MainForm() != nullptr)
                    Application->MainForm()->close();
            }, Qt::QueuedConnection);
        throw ECancelled();
    }
    if (state.failure) {
        if (state.isCancelled && !state.isCut && isInterruption(state.failure))
            throw ECancelled();
        std::rethrow_exception(state.failure);
    }
    return state.isCancelled;
}

void runQuietly(TConnectionThread &thread, engine::Connection &connection, const std::function<void()> &work)
{
    auto isDone = std::make_shared<std::promise<void>>();
    std::future<void> done = isDone->get_future();
    thread.post([&work, isDone] {
        try {
            work();
        } catch (...) {
        }
        isDone->set_value();
    });
    if (done.wait_for(std::chrono::seconds(1)) == std::future_status::ready)
        return;
    // The interrupt may wait for the server itself (a MariaDB kill goes over a connection of its
    // own): it is sent from a thread of its own, so that the cut comes all the same.
    auto isInterruptDone = std::make_shared<std::atomic<bool>>(false);
    engine::Connection *target = &connection;
    std::thread interrupter([target, isInterruptDone] {
        target->interrupt();
        isInterruptDone->store(true);
    });
    const bool isCut = done.wait_for(std::chrono::seconds(1)) != std::future_status::ready;
    if (isCut) {
        connection.breakConnection();
        done.wait();
    }
    // As after a command, the interrupt is given a moment to arrive before anything else runs on
    // the connection; a cut connection runs nothing more.
    for (int waited = 0; !isCut && !isInterruptDone->load() && waited < 1000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (isInterruptDone->load())
        interrupter.join();
    else
        pendingInterrupts.list.push_back({&connection, isInterruptDone, std::move(interrupter)});
    sweepPendingInterrupts();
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
    if (current == nullptr || current->isCancelled)
        return;
    current->isCancelled = true;
    current->sinceCancel.start();
    if (current->options->onCancel)
        current->options->onCancel();
    if (current->options->interruptAfterMs <= 0)
        sendInterrupt(*current);
    updateWindow(*current);
}

void quit()
{
    if (current == nullptr) {
        if (Application != nullptr && Application->MainForm() != nullptr)
            Application->MainForm()->close();
        return;
    }
    isQuitRequested = true;
    current->isQuitting = true;
    cancel();
    // Closing does not wait for a read of many rows to stop by itself.
    sendInterrupt(*current);
}

void releaseConnection(std::unique_ptr<engine::Connection> connection)
{
    sweepPendingInterrupts();
    if (connection && isInterruptPending(connection.get())) {
        pendingInterrupts.closed.push_back(std::move(connection));
        sweepPendingInterrupts();
    }
}

void keepLiveWhileRunning(QWidget *control)
{
    control->setProperty(liveProperty, true);
}

} // namespace running
