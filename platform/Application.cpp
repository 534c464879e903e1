#include "platform/Application.h"

#include "platform/Database.h"
#include "platform/Exceptions.h"
#include "platform/Form.h"
#include "platform/Handler.h"
#include "platform/LineEditAccessible.h"
#include "platform/Running.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTranslator>
#include <QWidget>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <typeinfo>

TApplication *Application = nullptr;

namespace {

const QString startupFailureCaption = QStringLiteral("Application Error");

QMessageBox::Icon iconForFlags(int flags)
{
    // The icon bits are a small number, not independent flags: compare the whole field.
    switch (flags & 0xF0) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

// One OK button, application-modal; the owner is given by the caller (none for the start-up
// failure, which comes before any window of the program). Details come under a button that opens
// them; the toolkit's details box takes no focus, so a screen reader's user could not reach it
// with the keyboard: it takes Tab and clicks here, after the buttons.
void runMessageBox(const QString &text, const QString &caption, int flags, QWidget *owner,
                   const QString &details = QString())
{
    QMessageBox box(iconForFlags(flags), caption, text, QMessageBox::Ok, owner);
    box.setWindowModality(Qt::ApplicationModal);
    box.setTextFormat(Qt::PlainText);
    if (!details.isEmpty()) {
        box.setDetailedText(details);
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Ok);
        if (auto *detailsText = box.findChild<QTextEdit *>()) {
            detailsText->setFocusPolicy(Qt::StrongFocus);
            detailsText->setAccessibleName(QStringLiteral("Details"));
        }
    }
    box.exec();
}

// Where the failure was raised is not known once it is caught; the box still names a stable
// place: the failure class's type information, counted from the load address of the module
// that holds it.
quintptr failureAddress(const std::exception &failure)
{
    const void *place = &typeid(failure);
    Dl_info info{};
    if (dladdr(place, &info) != 0 && info.dli_fbase != nullptr)
        return reinterpret_cast<quintptr>(place) - reinterpret_cast<quintptr>(info.dli_fbase);
    return reinterpret_cast<quintptr>(place);
}

// SIGTERM, SIGINT and SIGHUP end the program as closing the main window does: a running
// statement is cancelled on the server first. The handler only writes to a pipe that the message
// loop reads.
int quitSignalPipe[2] = {-1, -1};
constexpr int quitSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void noteQuitSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(quitSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

class QuitSignals
{
public:
    QuitSignals()
    {
        if (::pipe2(quitSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(quitSignalPipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [] {
            char bytes[16];
            while (::read(quitSignalPipe[0], bytes, sizeof bytes) > 0) {
            }
            running::quit();
        });
        struct sigaction action
        {
        };
        action.sa_handler = noteQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : quitSignals)
            ::sigaction(signal, &action, nullptr);
    }
    ~QuitSignals()
    {
        if (!m_notifier)
            return;
        struct sigaction action
        {
        };
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int signal : quitSignals)
            ::sigaction(signal, &action, nullptr);
        m_notifier.reset();
        ::close(quitSignalPipe[0]);
        ::close(quitSignalPipe[1]);
        quitSignalPipe[0] = quitSignalPipe[1] = -1;
    }
    Q_DISABLE_COPY_MOVE(QuitSignals)

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// The program's icon is a PNG of its own. Read as one, it costs a small decode; left to the
// toolkit to tell its format, it would first load every image format plugin installed (and the
// libraries they need) before the main window could show.
QIcon pngIcon(const QString &path)
{
    QImageReader reader(path, QByteArrayLiteral("png"));
    reader.setAutoDetectImageFormat(false);
    const QImage image = reader.read();
    QIcon icon;
    if (!image.isNull())
        icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

}  // namespace

QString applicationTitleFor(const QString &programFilePath)
{
    QString name = programFilePath.mid(programFilePath.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype stop = name.indexOf(QLatin1Char('.'));
    if (stop >= 0)
        name.truncate(stop);
    if (name.isEmpty())
        return name;
    // The first character is the first code point, which may take two UTF-16 units.
    const qsizetype firstLength = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    return name.left(firstLength) + name.mid(firstLength).toLower();
}

QString generalErrorText(const QString &message)
{
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + QLatin1Char('.');
    return message;
}

QString startupFailureText(const QString &className, const QString &moduleName, quintptr address,
                           const QString &message)
{
    const QString hexAddress = QStringLiteral("%1").arg(quint32(address), 8, 16, QLatin1Char('0')).toUpper();
    const QString stop = !message.isEmpty() && !message.endsWith(QLatin1Char('.')) ? QStringLiteral(".") : QString();
    return QStringLiteral("Exception %1 in module %2 at %3.\r\n%4%5\r\n")
        .arg(className, moduleName, hexAddress, message, stop);
}

// Only the texts of the toolkit's windows and controls are translated: the system's reasons
// that failures carry ("Permission denied", "No space left on device") stay as the engine's and
// the driver's texts are, in English.
bool ToolkitTranslator::load()
{
    return m_translation.load(QStringLiteral("qtbase_uk"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

QString ToolkitTranslator::translate(const char *context, const char *sourceText, const char *disambiguation,
                                     int n) const
{
    static const QByteArrayView windowContexts[] = {
        "QMessageBox",      "QPlatformTheme", "QDialogButtonBox",    "QFileDialog",
        "QFileSystemModel", "QSideBar",       "QFileDialogTreeView", "QWidgetTextControl",
        "QLineEdit",        "QScrollBar",     "QInputDialog",        "QUnicodeControlCharacterMenu",
        "QAbstractSpinBox"};
    const QByteArrayView asked(context);
    for (const QByteArrayView window : windowContexts) {
        if (asked == window)
            return m_translation.translate(context, sourceText, disambiguation, n);
    }
    return {};
}

bool ToolkitTranslator::isEmpty() const
{
    return m_translation.isEmpty();
}

TApplication::TApplication(int &argc, char **argv) : m_app(std::make_unique<QApplication>(argc, argv))
{
    // The resources live in the static platform library; nothing would pull them in otherwise.
    Q_INIT_RESOURCE(resources);
    Application = this;
    FormOwner::setCurrent(this);
    m_title = applicationTitleFor(QCoreApplication::applicationFilePath());
    m_icon = pngIcon(QStringLiteral(":/kvelorna/MAINICON.png"));
    m_app->setWindowIcon(m_icon);
    // Closing the main window ends the program, not the last window to disappear: a dialog
    // hidden before the main window is up must not end the loop.
    m_app->setQuitOnLastWindowClosed(false);
    // The toolkit's own texts in the program's windows (the buttons of its boxes, the file
    // dialog) in Ukrainian, as the program's own are. The login dialog and the start-up failure
    // keep their English: their texts are the program's, which the toolkit's translation does not
    // hold.
    m_qtTranslator = std::make_unique<ToolkitTranslator>();
    if (m_qtTranslator->load())
        QCoreApplication::installTranslator(m_qtTranslator.get());
    running::resetQuitting();
    // After the application object, so that it is asked before the toolkit's own factory.
    installLineEditAccessibility();
}

TApplication::~TApplication()
{
    // The last created first: the dialogs, then the main window with its components.
    while (!m_forms.empty()) {
        QPointer<TForm> form = m_forms.back();
        m_forms.pop_back();
        delete form.data();
    }
    m_mainForm = nullptr;
    FreeSession();
    m_qtTranslator.reset();
    m_app.reset();
    if (Application == this)
        Application = nullptr;
    if (FormOwner::current() == this)
        FormOwner::setCurrent(nullptr);
}

void TApplication::Initialize() {}

TForm *TApplication::MainForm() const
{
    return m_mainForm.data();
}

void TApplication::adoptForm(TForm *form)
{
    m_forms.emplace_back(form);
    connect(form, &QObject::destroyed, this,
            [this] { std::erase_if(m_forms, [](const QPointer<TForm> &known) { return known.isNull(); }); });
    if (m_mainForm == nullptr) {
        m_mainForm = form;
        running::setMainWindow(form);  // what a quit during a command closes
        form->winId();                 // the main window's native window exists from now on, still hidden
    }
}

void TApplication::Run()
{
    if (m_mainForm == nullptr || m_isTerminated)
        return;
    // The window system may have asked for a maximised or minimised start (Qt hands such a
    // request to the first window); anything else shows the designed, normal window.
    const Qt::WindowStates state = m_mainForm->windowState();
    if (state & Qt::WindowMinimized)
        m_mainForm->showMinimized();
    else if (state & Qt::WindowFullScreen)
        m_mainForm->showFullScreen();
    else if (state & Qt::WindowMaximized)
        m_mainForm->showMaximized();
    else
        m_mainForm->show();
    m_isRunning = true;
    {
        const QuitSignals quitSignals;
        m_app->exec();
    }
    m_isRunning = false;
}

void TApplication::Terminate()
{
    m_isTerminated = true;
    // Leaves every loop, the modal ones included; outside the loop there is nothing to leave
    // (and exiting there would make the next loop return at once).
    if (m_isRunning)
        QCoreApplication::exit(0);
}

void TApplication::HandleException([[maybe_unused]] QObject *sender, const std::exception &failure)
{
    if (QWidget *grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    if (dynamic_cast<const EAbort *>(&failure) != nullptr)
        return;
    MessageBox(generalErrorText(failureMessage(failure)), Title(), MB_OK | MB_ICONERROR);
}

void TApplication::setMessageBoxHook(MessageBoxHook hook)
{
    m_messageBoxDetailsHook = nullptr;
    if (hook) {
        m_messageBoxDetailsHook = [hook](const QString &text, const QString &caption, int flags, const QString &) {
            return hook(text, caption, flags);
        };
    }
    m_messageBoxHook = std::move(hook);
}

void TApplication::setMessageBoxDetailsHook(MessageBoxDetailsHook hook)
{
    m_messageBoxHook = nullptr;
    if (hook) {
        m_messageBoxHook = [hook](const QString &text, const QString &caption, int flags) {
            return hook(text, caption, flags, QString());
        };
    }
    m_messageBoxDetailsHook = std::move(hook);
}

int TApplication::MessageBox(const QString &text, const QString &caption, int flags, const QString &details)
{
    if (m_messageBoxDetailsHook)
        return m_messageBoxDetailsHook(text, caption, flags, details);
    const QPointer<QWidget> previousWindow = QApplication::activeWindow();
    const QPointer<QWidget> previousFocus = QApplication::focusWidget();
    runMessageBox(text, caption, flags, previousWindow, details);
    if (previousWindow) {
        previousWindow->activateWindow();
        if (previousFocus)
            previousFocus->setFocus(Qt::ActiveWindowFocusReason);
    }
    return 1;
}

int ShowStartupFailure(const std::exception &failure)
{
    const QString moduleName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString text =
        startupFailureText(failureClassName(failure), moduleName, failureAddress(failure), failureMessage(failure));
    const int flags = MB_OK | MB_ICONERROR | MB_TASKMODAL;
    std::fputs(text.toLocal8Bit().constData(), stderr);
    if (Application != nullptr && Application->messageBoxHook()) {
        // The same hook that answers the application's boxes answers this one in tests.
        Application->messageBoxHook()(text, startupFailureCaption, flags);
    } else if (qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr) {
        runMessageBox(text, startupFailureCaption, flags, nullptr);
    }
    return 1;
}

// The handler boundary hands every failure to the general error display. Nothing may leave it:
// it runs where Qt's frames are below.
void handleFailureAt(QObject *catcher, const std::exception &failure)
{
    try {
        if (Application != nullptr)
            Application->HandleException(catcher, failure);
        else
            std::fputs((failureMessage(failure) + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
    } catch (...) {
    }
}

void handleUnknownFailureAt(QObject *catcher)
{
    handleFailureAt(catcher, Exception(QStringLiteral("Unknown failure")));
}
