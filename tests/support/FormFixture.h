#pragma once

// For the tests that drive the real windows into faults: logins answered, steps bounded in time,
// and the database's state read from outside the program.

#include "support/FormDriving.h"

#include "platform/Database.h"
#include "platform/LoginDialog.h"
#include "support/Servers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

// Answers every login dialog that comes up with the given user name and password, or cancels it
// once told to, as long as it lives; keeps the dialogs' captions.
class LoginAnswerer : public QObject
{
public:
    LoginAnswerer(QString userName, QString password) : m_userName(std::move(userName)), m_password(std::move(password))
    {
        m_poll.setInterval(10);
        QObject::connect(&m_poll, &QTimer::timeout, this, [this] {
            auto *dialog = qobject_cast<TLoginDialog *>(QApplication::activeModalWidget());
            if (!dialog || dialog == m_last)
                return;
            m_last = dialog;
            captions << dialog->windowTitle();
            if (m_cancels) {
                dialog->findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
                return;
            }
            dialog->findChild<QLineEdit *>(QStringLiteral("userNameEdit"))->setText(m_userName);
            dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(m_password);
            dialog->findChild<QPushButton *>(QStringLiteral("okButton"))->click();
        });
        m_poll.start();
    }
    // The next dialogs are confirmed with this password.
    void answerWith(const QString &password)
    {
        m_password = password;
        m_cancels = false;
    }
    // The next dialogs are cancelled.
    void cancel() { m_cancels = true; }
    // How many login dialogs came up so far, confirmed or cancelled.
    int answered() const { return int(captions.size()); }

    QStringList captions;

private:
    QString m_userName;
    QString m_password;
    bool m_cancels = false;
    QTimer m_poll;
    QPointer<TLoginDialog> m_last;
};

// Ends the whole test executable, naming the step, when the step is still running after its
// bound: a step that hangs inside a client library would otherwise only end at the test runner's
// timeout, without a word on where it hung.
class StepBound
{
public:
    StepBound(std::string what, std::chrono::milliseconds bound) : m_what(std::move(what))
    {
        m_thread = std::thread([this, bound] {
            std::unique_lock lock(m_mutex);
            if (!m_done.wait_for(lock, bound, [this] { return m_isDone; })) {
                std::fprintf(stderr, "HANG: step '%s' still running after %lld ms\n", m_what.c_str(),
                             static_cast<long long>(bound.count()));
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
        m_clock.start();
    }
    ~StepBound()
    {
        {
            std::lock_guard lock(m_mutex);
            m_isDone = true;
        }
        m_done.notify_one();
        m_thread.join();
    }
    qint64 elapsedMs() const { return m_clock.elapsed(); }
    StepBound(const StepBound &) = delete;
    StepBound &operator=(const StepBound &) = delete;

private:
    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_isDone = false;
    std::thread m_thread;
    QElapsedTimer m_clock;
};

// The small window of a running statement, once it is on the screen.
inline QProgressDialog *runningWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<QProgressDialog *>(widget);
            window && window->objectName() == QLatin1String("runningWindow") && window->isVisible())
            return window;
    }
    return nullptr;
}

// Presses Esc in the small window of a running statement as soon as it shows, once, as long as it
// lives or until stop(): looks every 50 ms. onShown, if given, sees the window first.
class EscWhenRunning : public QObject
{
public:
    explicit EscWhenRunning(std::function<void(QProgressDialog *)> onShown = {}) : m_onShown(std::move(onShown))
    {
        m_poll.setInterval(50);
        QObject::connect(&m_poll, &QTimer::timeout, this, [this] {
            ++m_ticks;
            if (QProgressDialog *window = runningWindow(); window && !m_wasShown) {
                m_wasShown = true;
                if (m_onShown)
                    m_onShown(window);
                m_sinceEsc.start();
                QTest::keyClick(window, Qt::Key_Escape);
            }
        });
        m_poll.start();
    }
    void stop() { m_poll.stop(); }
    bool wasWindowShown() const { return m_wasShown; }
    qint64 msSinceEsc() const { return m_sinceEsc.elapsed(); }
    // How often it looked: the event loop ran all along.
    int ticks() const { return m_ticks; }

private:
    std::function<void(QProgressDialog *)> m_onShown;
    QTimer m_poll;
    bool m_wasShown = false;
    int m_ticks = 0;
    QElapsedTimer m_sinceEsc;
};

// The three windows opened over the alias file in use, the recorder taking their message boxes.
inline void openRecordedWindows(BoxRecorder &recorder)
{
    recorder.install();
    QString error;
    QVERIFY2(createWindows(&error), qPrintable(error));
}

// The windows closed, and the engine with them: it reads the alias file when it starts, so that
// the next opening starts it anew over its own alias.
inline void closeRecordedWindows(BoxRecorder &recorder)
{
    destroyWindows();
    FreeSession();
    recorder.uninstall();
}

// The two throwaway servers started; the calling test fails, naming why, when one does not start.
inline void startServers(PostgresServer &postgres, MariaDbServer &mariaDb)
{
    QString error;
    QVERIFY2(postgres.start(&error), qPrintable(error));
    QVERIFY2(mariaDb.start(&error), qPrintable(error));
}
