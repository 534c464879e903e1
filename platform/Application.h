#pragma once

#include "platform/FormOwner.h"

#include <QApplication>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include <QTranslator>

class TForm;

// Message box flags, as the windows ask for them.
enum MessageBoxFlags : int {
    MB_OK = 0x0,
    MB_ICONERROR = 0x10,
    MB_ICONINFORMATION = 0x40,
    MB_TASKMODAL = 0x2000,
};

// The title rule: the program file's name after its last path separator, cut before its first
// full stop, every character after the first in lower case.
QString applicationTitleFor(const QString &programFilePath);
// The general error display's text: a full stop appended when the last UTF-16 unit is above '.'.
QString generalErrorText(const QString &message);
// The start-up failure display's text:
// "Exception %s in module %s at %p.\r\n%s%s\r\n" ("." when the message does not end with one).
QString startupFailureText(const QString &className, const QString &moduleName, quintptr address,
                           const QString &message);

// The toolkit's own texts in the program's windows (the buttons of its boxes, the file dialog)
// in Ukrainian, from the toolkit's translation.
class ToolkitTranslator final : public QTranslator
{
    Q_OBJECT
public:
    bool load();
    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override;

private:
    QTranslator m_translation;
};

// The application object: the forms it owns, the message loop, message boxes and the display of
// failures that no command handles.
class TApplication : public QObject, public FormOwner
{
    Q_OBJECT
public:
    TApplication(int &argc, char **argv);
    ~TApplication() override;  // destroys the forms, the last created first

    // Kept so that the program's entry reads as it always has: the toolkit's application object is
    // ready once the constructor returns, so there is nothing left to set up here.
    void Initialize();
    // Set by the entry as it always was; every top-level window has its own task bar button under
    // the window managers Qt runs on, so nothing reads it.
    bool MainFormOnTaskBar = false;

    // Makes a form owned by the application: the reference is set before the constructor runs;
    // a failing constructor leaves it null and passes the failure on; the first form becomes
    // the main window. The form stays hidden.
    template <class T> void CreateForm(T *&reference);

    // Shows the main window and runs the message loop until the main window is closed.
    void Run();
    void Terminate() override;

    // The general error display: shows the failure's message with the application's title as
    // caption, except for EAbort; the program goes on.
    void HandleException(QObject *sender, const std::exception &failure);
    // Every message box of the program goes through here; returns the button chosen (1 for OK).
    // Details, when given, are the box's part the user may open under its text ("Show Details...").
    int MessageBox(const QString &text, const QString &caption, int flags, const QString &details = QString());

    QString Title() const { return m_title; }
    QIcon Icon() const { return m_icon; }
    TForm *MainForm() const override;
    QApplication *qApplication() const { return m_app.get(); }

    // Tests answer message boxes without a real click. Either hook replaces the other; the first
    // does not see the details.
    using MessageBoxHook = std::function<int(const QString &text, const QString &caption, int flags)>;
    using MessageBoxDetailsHook =
        std::function<int(const QString &text, const QString &caption, int flags, const QString &details)>;
    void setMessageBoxHook(MessageBoxHook hook);
    void setMessageBoxDetailsHook(MessageBoxDetailsHook hook);
    const MessageBoxHook &messageBoxHook() const { return m_messageBoxHook; }

    // True while Run's message loop runs.
    bool isRunning() const noexcept override { return m_isRunning; }

private:
    // The application watches the forms it owns: one that goes away leaves the list by itself.
    void adoptForm(TForm *form);

    std::unique_ptr<QApplication> m_app;
    std::unique_ptr<ToolkitTranslator> m_qtTranslator;
    QString m_title;
    QIcon m_icon;
    QPointer<TForm> m_mainForm;
    std::vector<QPointer<TForm>> m_forms;
    MessageBoxHook m_messageBoxHook;
    MessageBoxDetailsHook m_messageBoxDetailsHook;
    bool m_isTerminated = false;
    bool m_isRunning = false;
};

extern TApplication *Application;

// The start-up failure display: "Application Error" box, then exit code 1.
int ShowStartupFailure(const std::exception &failure);

template <class T> void TApplication::CreateForm(T *&reference)
{
    void *memory = ::operator new(sizeof(T));
    reference = static_cast<T *>(memory);
    try {
        new (memory) T(nullptr);
    } catch (...) {
        ::operator delete(memory);
        reference = nullptr;
        throw;
    }
    adoptForm(reference);
}
