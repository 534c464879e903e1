#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "platform/Form.h"
#include "platform/Handler.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <stdexcept>

namespace {

// The fields stand in the order of the hook's arguments, because BoxRecorder fills them by
// position.
struct ShownBox
{
    QString text;
    QString caption;
    int flags = 0;
};

// Answers every box with OK and keeps what it showed.
class BoxRecorder
{
public:
    BoxRecorder()
    {
        // The hook keeps this recorder's address, so the recorder must not be copied or moved
        // while it is set. Use one at a time: the destructor sets an empty hook and does not bring
        // back an earlier one.
        Application->setMessageBoxHook([this](const QString &text, const QString &caption, int flags) {
            boxes.push_back({text, caption, flags});
            return 1;
        });
    }
    // Without this the hook would point to a dead recorder, and
    // messageBoxRestoresActiveWindowAndFocus would get no real box.
    ~BoxRecorder() { Application->setMessageBoxHook({}); }
    QList<ShownBox> boxes;
};

// Runs act once a modal loop has started (the next time the event queue is read).
void whenModal(std::function<void()> act)
{
    // The timer fires when events are next processed, so whenModal has to come before the blocking
    // call. The lambdas may capture locals by reference because that call returns only after the
    // loop has ended, within the same function.
    QTimer::singleShot(0, qApp, std::move(act));
}

class MainTestForm : public TForm
{
public:
    explicit MainTestForm(QWidget *owner) : TForm(owner)
    {
        edit = new QLineEdit(this);
        edit->setObjectName(QStringLiteral("mainEdit"));
        resize(300, 200);
    }
    QLineEdit *edit;
};
// Filled by CreateForm in initTestCase; the tests after it use it without a null check.
MainTestForm *MainWindow = nullptr;

// A dialog like the program's value dialogs: an edit box and two buttons with modal results.
class DialogTestForm : public TForm
{
public:
    // Even without an owner the dialog gets the main window as its parent, as
    // dialogsBelongToTheMainWindow checks.
    explicit DialogTestForm(QWidget *owner = nullptr) : TForm(owner)
    {
        // Made before the buttons, so it comes first in Qt's tab order, which is the order of
        // creation. focusOnFirstAndLaterShowings relies on Edit1, Button1, Button2.
        Edit1 = new QLineEdit(this);
        Edit1->setObjectName(QStringLiteral("Edit1"));
        Button1 = new TButton(this);
        Button1->setModalResult(mrOk);
        Button1->move(0, 40);
        Button2 = new TButton(this);
        Button2->setModalResult(mrCancel);
        Button2->move(100, 40);
        setOnShow(this, &DialogTestForm::FormShow);
        resize(292, 89);
    }
    // Records what a handler sees just before the dialog appears. The throw comes last, so the
    // records and the emptied edit box are there even when onShowFails is set.
    void FormShow(QObject *)
    {
        ++showCount;
        // isVisible() can be true before anything is on the screen, so the window must also be
        // exposed. windowHandle() is null until the native window exists and is tested before it
        // is used.
        wasVisibleInOnShow = isVisible() && windowHandle() && windowHandle()->isExposed();
        resultInOnShow = ModalResult();
        Edit1->clear();
        if (onShowFails)
            throw EDatabaseError(QStringLiteral("OnShow failed"));
    }
    QLineEdit *Edit1;
    TButton *Button1;
    TButton *Button2;
    int showCount = 0;
    // Starts as true, so that a check for false passes only if FormShow has run.
    bool wasVisibleInOnShow = true;
    // -1 is none of the results the tests use (0, 1 and 2), so it shows that FormShow has not run
    // yet.
    int resultInOnShow = -1;
    bool onShowFails = false;
};

// Its constructor fails halfway, with a child widget already made. C++ then destroys the TForm
// part, which takes the child with it.
class FailingForm : public TForm
{
public:
    explicit FailingForm(QWidget *owner) : TForm(owner)
    {
        // Keeps what the reference held while the constructor ran, for
        // failingConstructorLeavesReferenceNull to look at after CreateForm has set it to null.
        seenReference = reference;
        new QLineEdit(this);
        throw EDatabaseError(QStringLiteral("Cannot connect to database 'Baza'"));
    }
    static inline FailingForm *reference = nullptr;
    static inline FailingForm *seenReference = nullptr;
};

// Emits a signal whose handler fails, as a command button's click does.
class CommandForm : public TForm
{
public:
    explicit CommandForm(std::function<void()> body) : m_body(std::move(body))
    {
        button = new QPushButton(this);
        // The handler is joined through connectHandler and not plain connect(), because a failure
        // must not travel through Qt's signal code; handlerBoundaryCatchesAndSkipsTheRest checks
        // that it ends in a box.
        connectHandler(button, &QPushButton::clicked, this, &CommandForm::ButtonClick);
    }
    // Notes the sender before the body runs, so it is known even if the body throws; reachedEnd
    // stays false in that case.
    void ButtonClick(QObject *sender)
    {
        seenSender = sender;
        m_body();
        reachedEnd = true;
    }
    QPushButton *button;
    QObject *seenSender = nullptr;
    bool reachedEnd = false;

private:
    std::function<void()> m_body;
};

// Stands for a class the failure functions do not know by name: it must be named as EAbort and be
// as silent as EAbort.
class SilentFailure : public EAbort
{
public:
    using EAbort::EAbort;
};

}  // namespace

class TestApplication : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void titleRule_data();
    void titleRule();
    void titleOfThisProgram();
    void generalFullStop_data();
    void generalFullStop();
    void startupFailureFormat_data();
    void startupFailureFormat();
    void failureNamesAndMessages();

    void generalDisplayShowsMessageUnderTitle();
    void silentAbortShowsNothing();
    void handlerBoundaryCatchesAndSkipsTheRest();
    void startupFailureDisplay();
    void messageBoxRestoresActiveWindowAndFocus();

    void failingConstructorLeavesReferenceNull();
    void dialogsBelongToTheMainWindow();

    void modalResultFromButtons();
    void closeBoxCancelsAndKeepsTheForm();
    void enterPressesFocusedButtonOnly();
    void showingIsModalAndRunsOnShowFirst();
    void failingOnShowStillShows();
    void focusOnFirstAndLaterShowings();

    void shutDownOrderAndExitCode();
    void applicationEndingCancelsDialog();
};

void TestApplication::initTestCase()
{
    QVERIFY(Application != nullptr);
    // The first form created becomes the main form. CreateForm does not show it, hence the show()
    // further down.
    Application->CreateForm(MainWindow);
    QCOMPARE(Application->MainForm(), MainWindow);
    QVERIFY(!MainWindow->isVisible());
    // internalWinId() only reports an existing window, where winId() would create one and make the
    // check pass by itself.
    QVERIFY(MainWindow->internalWinId() != 0);  // the main window's window exists at once
    MainWindow->show();
    MainWindow->activateWindow();
    // Focus checks in later tests need a window that is active, and activation comes from the
    // window system with some delay.
    QVERIFY(QTest::qWaitForWindowActive(MainWindow));
}

void TestApplication::titleRule_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("two full stops") << "DATA.VIEW.EXE"
                                    << "Data";
    QTest::newRow("upper case") << "ABC.EXE"
                                << "Abc";
    QTest::newRow("no full stop") << "KVELORNA"
                                  << "Kvelorna";
    QTest::newRow("first kept lower") << "kvelorna"
                                      << "kvelorna";
    QTest::newRow("folders") << "/usr/local/bin/Kvelorna"
                             << "Kvelorna";
    QTest::newRow("full stop in a folder") << "/opt/sql.tools/MyConsole"
                                           << "Myconsole";
    QTest::newRow("first kept, rest lowered") << "/bin/sQL.x"
                                              << "sql";
    QTest::newRow("cyrillic") << "/usr/bin/КВЕЛОРНА.bin"
                              << "Квелорна";
    QTest::newRow("leading full stop") << "/tmp/.hidden"
                                       << "";
    QTest::newRow("one letter") << "/a/Z"
                                << "Z";
    QTest::newRow("digits") << "/x/1ABC"
                            << "1abc";
}

void TestApplication::titleRule()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(applicationTitleFor(path), title);
}

void TestApplication::titleOfThisProgram()
{
    // The caption follows the program file's name.
    QCOMPARE(Application->Title(), QStringLiteral("tst_application"));
    QVERIFY(!Application->Icon().isNull());
    QVERIFY(!qApp->windowIcon().isNull());
    // value(0) gives an invalid size when the icon has none, so the comparison fails instead of
    // reading past the list.
    QCOMPARE(Application->Icon().availableSizes().value(0), QSize(32, 32));
}

void TestApplication::generalFullStop_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Field not found"
                            << "Field not found.";
    QTest::newRow("digit") << "Error 42"
                           << "Error 42.";
    QTest::newRow("colon") << "Query1:"
                           << "Query1:.";
    QTest::newRow("question mark") << "Why?"
                                   << "Why?.";
    QTest::newRow("cyrillic") << "Помилка"
                              << "Помилка.";
    QTest::newRow("slash, just above") << "a/"
                                       << "a/.";
    QTest::newRow("full stop") << "Done."
                               << "Done.";
    QTest::newRow("exclamation mark") << "Stop!"
                                      << "Stop!";
    QTest::newRow("closing parenthesis") << "List index out of bounds (5)"
                                         << "List index out of bounds (5)";
    QTest::newRow("apostrophe") << "Cannot connect to database 'Baza'"
                                << "Cannot connect to database 'Baza'";
    QTest::newRow("hyphen") << "a-"
                            << "a-";
    QTest::newRow("line break") << "line\n"
                                << "line\n";
    QTest::newRow("space") << "trailing "
                           << "trailing ";
    QTest::newRow("empty") << ""
                           << "";
}

void TestApplication::generalFullStop()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(generalErrorText(message), shown);
}

// Differs from the rule in generalFullStop_data: only a message that is empty or already ends in a
// full stop goes without one. "Stop!" stays as it is there but becomes "Stop!." here.
void TestApplication::startupFailureFormat_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    const QString head = QStringLiteral("Exception EDatabaseError in module kvelorna at 0001A2F0.\r\n");
    QTest::newRow("apostrophe gets a full stop")
        << "Cannot connect to database 'Baza'" << head + "Cannot connect to database 'Baza'.\r\n";
    QTest::newRow("exclamation mark too") << "Stop!" << head + "Stop!.\r\n";
    QTest::newRow("line break too") << "a\n" << head + "a\n.\r\n";
    QTest::newRow("full stop") << "Done." << head + "Done.\r\n";
    QTest::newRow("empty") << "" << head + "\r\n";
}

void TestApplication::startupFailureFormat()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(startupFailureText(QStringLiteral("EDatabaseError"), QStringLiteral("kvelorna"), 0x1a2f0, message), text);
}

void TestApplication::failureNamesAndMessages()
{
    QCOMPARE(failureClassName(EDatabaseError(QString())), QStringLiteral("EDatabaseError"));
    QCOMPARE(failureClassName(EDBEngineError(1, QString())), QStringLiteral("EDBEngineError"));
    QCOMPARE(failureClassName(std::runtime_error("x")), QStringLiteral("std::runtime_error"));
    QCOMPARE(failureClassName(SilentFailure(QString())), QStringLiteral("EAbort"));

    const EDatabaseError named(
        EDatabaseError::withComponent(QStringLiteral("Query1"), QStringLiteral("Поле не знайдено")));
    QCOMPARE(named.message(), QStringLiteral("Query1: Поле не знайдено"));
    QCOMPARE(QByteArray(named.what()), QStringLiteral("Query1: Поле не знайдено").toUtf8());
    QCOMPARE(failureMessage(named), named.message());
    QCOMPARE(failureMessage(std::runtime_error("Ключ")), QStringLiteral("Ключ"));
    QCOMPARE(EDBEngineError(0x2a04, QStringLiteral("m")).errorCode(), quint16(0x2a04));
}

void TestApplication::generalDisplayShowsMessageUnderTitle()
{
    BoxRecorder recorder;
    Application->HandleException(MainWindow, EDatabaseError(QStringLiteral("Query1: Field 'X' not found")));
    Application->HandleException(MainWindow, std::runtime_error("plain"));
    // An empty message still brings up a box, with no full stop added; only EAbort and its
    // descendants are silent.
    Application->HandleException(MainWindow, Exception(QString()));
    QCOMPARE(recorder.boxes.size(), 3);
    QCOMPARE(recorder.boxes[0].text, QStringLiteral("Query1: Field 'X' not found."));
    QCOMPARE(recorder.boxes[0].caption, Application->Title());
    // 16 is MB_OK | MB_ICONERROR, as handlerBoundaryCatchesAndSkipsTheRest writes it.
    QCOMPARE(recorder.boxes[0].flags, 16);
    QCOMPARE(recorder.boxes[1].text, QStringLiteral("plain."));
    QCOMPARE(recorder.boxes[2].text, QString());
}

void TestApplication::silentAbortShowsNothing()
{
    BoxRecorder recorder;
    Application->HandleException(MainWindow, EAbort(QStringLiteral("Operation aborted")));
    Application->HandleException(MainWindow, SilentFailure(QStringLiteral("derived")));
    QCOMPARE(recorder.boxes.size(), 0);
}

void TestApplication::handlerBoundaryCatchesAndSkipsTheRest()
{
    BoxRecorder recorder;
    CommandForm failing([] { throw EDatabaseError(QStringLiteral("Query1: bad")); });
    // click() runs the handler before it returns, so reaching the next line shows that the
    // exception was stopped on the way.
    failing.button->click();
    QCOMPARE(failing.seenSender, failing.button);
    QVERIFY(!failing.reachedEnd);
    // An int is no exception class and has no message, so the boundary needs a catch for anything
    // and a fixed text.
    CommandForm unknown([] { throw 42; });
    unknown.button->click();
    CommandForm aborting([] { throw EAbort(QString()); });
    aborting.button->click();
    CommandForm fine([] {});
    fine.button->click();
    QVERIFY(fine.reachedEnd);

    // Four clicks leave two boxes: the EAbort and the handler that succeeds add none.
    QCOMPARE(recorder.boxes.size(), 2);
    QCOMPARE(recorder.boxes[0].text, QStringLiteral("Query1: bad."));
    QCOMPARE(recorder.boxes[0].flags, MB_OK | MB_ICONERROR);
    QCOMPARE(recorder.boxes[1].text, QStringLiteral("Unknown failure."));
}

void TestApplication::startupFailureDisplay()
{
    BoxRecorder recorder;
    const int exitCode = ShowStartupFailure(EDatabaseError(QStringLiteral("Cannot connect to database 'Baza'")));
    QCOMPARE(exitCode, 1);
    QCOMPARE(recorder.boxes.size(), 1);
    QCOMPARE(recorder.boxes[0].caption, QStringLiteral("Application Error"));
    QCOMPARE(recorder.boxes[0].flags, 8208);
    const QRegularExpression format(QStringLiteral("^Exception EDatabaseError in module tst_application at "
                                                   "[0-9A-F]{8}\\.\r\nCannot connect to database 'Baza'\\.\r\n$"));
    QVERIFY2(format.match(recorder.boxes[0].text).hasMatch(), qPrintable(recorder.boxes[0].text));

    // The same class gives the same address; another class another one.
    ShowStartupFailure(EDatabaseError(QStringLiteral("x")));
    ShowStartupFailure(EDBEngineError(1, QStringLiteral("x")));
    const auto address = [&](int index) {
        return recorder.boxes[index].text.mid(recorder.boxes[index].text.indexOf(QStringLiteral(" at ")) + 4, 8);
    };
    QCOMPARE(address(1), address(0));
    QVERIFY(address(2) != address(0));
    QVERIFY(recorder.boxes[2].text.startsWith(QStringLiteral("Exception EDBEngineError ")));
}

void TestApplication::messageBoxRestoresActiveWindowAndFocus()
{
    MainWindow->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(MainWindow));
    MainWindow->edit->setFocus();
    QVERIFY(MainWindow->edit->hasFocus());

    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString caption;
    bool wasMainBlocked = false;
    whenModal([&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box != nullptr);
        icon = box->icon();
        caption = box->windowTitle();
        wasMainBlocked = !MainWindow->isActiveWindow() || QApplication::activeModalWidget() == box;
        QCOMPARE(box->buttons().size(), 1);
        box->buttons().first()->click();
    });
    const int answer =
        Application->MessageBox(QStringLiteral("Невірний запит"), QStringLiteral("Помилка!!!"), MB_OK | MB_ICONERROR);
    QCOMPARE(answer, 1);
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(caption, QStringLiteral("Помилка!!!"));
    QVERIFY(wasMainBlocked);
    QTRY_VERIFY(MainWindow->isActiveWindow());
    QTRY_VERIFY(MainWindow->edit->hasFocus());

    whenModal([&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box != nullptr);
        icon = box->icon();
        box->buttons().first()->click();
    });
    Application->MessageBox(QStringLiteral("i"), QStringLiteral("c"), MB_OK | MB_ICONINFORMATION);
    QCOMPARE(icon, QMessageBox::Information);
}

void TestApplication::failingConstructorLeavesReferenceNull()
{
    // A made-up address that is not null, so that a null afterwards must come from CreateForm. It
    // is only compared, not followed.
    FailingForm::reference = reinterpret_cast<FailingForm *>(0x1);
    bool hasPassedOn = false;
    try {
        Application->CreateForm(FailingForm::reference);
    } catch (const EDatabaseError &failure) {
        hasPassedOn = failure.message() == QStringLiteral("Cannot connect to database 'Baza'");
    }
    QVERIFY(hasPassedOn);
    QCOMPARE(FailingForm::reference, nullptr);
    // The reference was set before the constructor ran.
    QVERIFY(FailingForm::seenReference != nullptr);
    QVERIFY(FailingForm::seenReference != reinterpret_cast<FailingForm *>(0x1));
    // The failed form has neither replaced the main form nor stayed behind among its children.
    QCOMPARE(Application->MainForm(), MainWindow);
    QCOMPARE(MainWindow->findChildren<FailingForm *>().size(), 0);
}

void TestApplication::dialogsBelongToTheMainWindow()
{
    // Lives on the stack although the main window is its parent. That works because it is
    // destroyed first, and Qt then takes it off the parent's list.
    DialogTestForm dialog;
    QCOMPARE(dialog.parentWidget(), MainWindow);
    QVERIFY(dialog.isWindow());
    QCOMPARE(dialog.windowType(), Qt::Dialog);
    QVERIFY(dialog.windowFlags() & Qt::WindowMinMaxButtonsHint);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(MainWindow->parentWidget(), nullptr);
}

void TestApplication::modalResultFromButtons()
{
    DialogTestForm dialog;
    whenModal([&] {
        QCOMPARE(QApplication::activeModalWidget(), &dialog);
        // ShowModal sets the result to 0 before its loop starts, so an old result cannot end a new
        // showing.
        QCOMPARE(dialog.ModalResult(), 0);
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);
    });
    QCOMPARE(dialog.ShowModal(), 1);
    QCOMPARE(dialog.ModalResult(), 1);
    QVERIFY(!dialog.isVisible());

    // The same dialog is shown again on purpose: a result left from the first showing must not
    // leak into the second.
    whenModal([&] { QTest::mouseClick(dialog.Button2, Qt::LeftButton); });
    QCOMPARE(dialog.ShowModal(), 2);
    QCOMPARE(dialog.ModalResult(), 2);
    QCOMPARE(dialog.resultInOnShow, 1);  // OnShow sees the last result: 0 comes after it
    QTRY_VERIFY(MainWindow->isActiveWindow());
}

void TestApplication::closeBoxCancelsAndKeepsTheForm()
{
    DialogTestForm dialog;
    // Turns null if the dialog is destroyed, so the check after ShowModal shows that closing only
    // hid it.
    QPointer<DialogTestForm> guard(&dialog);
    dialog.Edit1->setAttribute(Qt::WA_DeleteOnClose, false);
    whenModal([&] {
        dialog.Edit1->setText(QStringLiteral("typed"));
        // close() returns false because the form refuses the close event; it sets the cancel
        // result, and ShowModal returns 2.
        QVERIFY(!dialog.close());  // the close only ends the loop
    });
    QCOMPARE(dialog.ShowModal(), 2);
    QVERIFY(guard);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.Edit1->text(), QStringLiteral("typed"));

    // The next showing empties the edit box again through OnShow.
    whenModal([&] {
        QCOMPARE(dialog.Edit1->text(), QString());
        dialog.Close();
    });
    QCOMPARE(dialog.ShowModal(), 2);
    QCOMPARE(dialog.showCount, 2);
}

void TestApplication::enterPressesFocusedButtonOnly()
{
    DialogTestForm dialog;
    // -1 can only change inside the queued action, so the 0 checked below proves that the action
    // ran.
    int enterInEditResult = -1;
    whenModal([&] {
        dialog.Edit1->setFocus();
        QTest::keyClick(dialog.Edit1, Qt::Key_Return);
        QTest::keyClick(dialog.Edit1, Qt::Key_Escape);
        enterInEditResult = dialog.ModalResult();
        dialog.Button2->setFocus();
        // Key_Enter with the keypad modifier is the numeric pad's key; the second showing presses
        // the main Return key. Both have to press the focused button.
        QTest::keyClick(dialog.Button2, Qt::Key_Enter, Qt::KeypadModifier);
    });
    QCOMPARE(dialog.ShowModal(), 2);
    QCOMPARE(enterInEditResult, 0);  // neither Enter nor Esc in the edit box ends the dialog

    whenModal([&] {
        dialog.Button1->setFocus();
        QTest::keyClick(dialog.Button1, Qt::Key_Return);
    });
    QCOMPARE(dialog.ShowModal(), 1);
}

void TestApplication::showingIsModalAndRunsOnShowFirst()
{
    DialogTestForm dialog;
    bool isMainBlocked = false;
    whenModal([&] {
        QVERIFY(dialog.isShowingModal());
        isMainBlocked = MainWindow->windowHandle() && QGuiApplication::modalWindow() == dialog.windowHandle();
        QTest::keyClick(dialog.Edit1, Qt::Key_A);
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);
    });
    QCOMPARE(dialog.ShowModal(), 1);
    QVERIFY(isMainBlocked);
    QCOMPARE(dialog.showCount, 1);
    QVERIFY(!dialog.wasVisibleInOnShow);
    QVERIFY(!dialog.isShowingModal());
    QCOMPARE(dialog.windowModality(), Qt::NonModal);
    QTRY_VERIFY(MainWindow->isActiveWindow());
}

void TestApplication::failingOnShowStillShows()
{
    // The recorder is needed for more than the text: a real box would open a loop of its own
    // inside OnShow, and the queued action would run there before the dialog is visible.
    BoxRecorder recorder;
    DialogTestForm dialog;
    dialog.onShowFails = true;
    bool wasShown = false;
    whenModal([&] {
        wasShown = dialog.isVisible();
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);
    });
    QCOMPARE(dialog.ShowModal(), 1);
    QVERIFY(wasShown);
    QCOMPARE(recorder.boxes.size(), 1);
    QCOMPARE(recorder.boxes[0].text, QStringLiteral("OnShow failed."));
}

void TestApplication::focusOnFirstAndLaterShowings()
{
    DialogTestForm dialog;
    QWidget *focusFirst = nullptr;
    whenModal([&] {
        // Keeps handling events within the dialog's loop until the window is active, because
        // focusWidget() tells nothing useful before that.
        QTRY_COMPARE(QApplication::activeWindow(), &dialog);
        focusFirst = QApplication::focusWidget();
        QTest::mouseClick(dialog.Button1, Qt::LeftButton);
    });
    dialog.ShowModal();
    QCOMPARE(focusFirst, dialog.Edit1);

    // The button that ended the dialog has the focus next time: Enter at once confirms.
    QWidget *focusSecond = nullptr;
    whenModal([&] {
        QTRY_COMPARE(QApplication::activeWindow(), &dialog);
        focusSecond = QApplication::focusWidget();
        // Sends Return to whichever widget has the focus, so a result of 1 already means it was
        // Button1.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    QCOMPARE(dialog.ShowModal(), 1);
    QCOMPARE(focusSecond, dialog.Button1);

    QWidget *focusThird = nullptr;
    whenModal([&] {
        QTRY_COMPARE(QApplication::activeWindow(), &dialog);
        // The second showing ended through Button1 as well, so the focus starts there again, and
        // Tab moves it to Button2.
        focusThird = QApplication::focusWidget();
        QTest::keyClick(focusThird, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), dialog.Button2);
        QTest::mouseClick(dialog.Button2, Qt::LeftButton);
    });
    QCOMPARE(dialog.ShowModal(), 2);
    QCOMPARE(focusThird, dialog.Button1);
}

// The run and the shut-down happen once per process: a child process of this program does them.
static QString runChild(const QString &mode, int *exitCode)
{
    QProcess child;
    // The mode is the only argument, which main() requires to take the child's path.
    child.start(QCoreApplication::applicationFilePath(), {mode});
    // On a timeout *exitCode is left alone, so the callers' starting value of -1 makes their check
    // fail. A crash gives -1 as well.
    if (!child.waitForFinished(60000))
        return QStringLiteral("<timeout>");
    *exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return QString::fromUtf8(child.readAllStandardOutput());
}

void TestApplication::shutDownOrderAndExitCode()
{
    int exitCode = -1;
    const QString output = runChild(QStringLiteral("--run-and-close"), &exitCode);
    QCOMPARE(exitCode, 0);
    // The forms go in reverse order of creation, after Run() has returned and before the
    // application object is gone, which "end" marks.
    QCOMPARE(output, QStringLiteral("shown Form1\nrun returned\n~Form3\n~Form2\n~Form1\nend\n"));
}

void TestApplication::applicationEndingCancelsDialog()
{
    int exitCode = -1;
    const QString output = runChild(QStringLiteral("--end-during-dialog"), &exitCode);
    QCOMPARE(exitCode, 0);
    // "dialog 2" stands before "run returned": closing the main form cancels the open dialog, its
    // ShowModal returns 2, and only then does Run() end.
    QCOMPARE(output, QStringLiteral("shown Form1\ndialog 2\nrun returned\n~Form3\n~Form2\n~Form1\nend\n"));
}

namespace {

// Flushed line by line, so that what was printed before a crash still reaches the parent process.
void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

template <int Number> class NumberedForm : public TForm
{
public:
    explicit NumberedForm(QWidget *owner) : TForm(owner) {}
    ~NumberedForm() override { say(Number == 1 ? "~Form1" : Number == 2 ? "~Form2" : "~Form3"); }

protected:
    void showEvent(QShowEvent *event) override
    {
        TForm::showEvent(event);
        // Only form 1 reports its showing. Form 2 is shown as a dialog in one mode and would
        // otherwise add a line that the expected output lacks.
        if (Number == 1)
            say("shown Form1");
    }
};
NumberedForm<1> *Form1 = nullptr;
NumberedForm<2> *Form2 = nullptr;
NumberedForm<3> *Form3 = nullptr;

int runChildMode(int argc, char **argv, const QByteArray &mode)
{
    {
        // The inner block ends this object's life before "end" is printed; the forms' destructor
        // lines fall between "run returned" and "end".
        TApplication application(argc, argv);
        Application->Initialize();
        Application->MainFormOnTaskBar = true;
        // Form1 has to be created first: it becomes the main form, whose closing ends Run().
        Application->CreateForm(Form1);
        Application->CreateForm(Form2);
        Application->CreateForm(Form3);
        if (mode == "--run-and-close") {
            // Queued before Run(), so the close happens as soon as its event loop starts.
            QTimer::singleShot(0, Form1, [] { Form1->Close(); });
        } else {
            // Two steps are needed because ShowModal blocks. The outer timer fires in the loop of
            // Run(); it queues the close and then opens the dialog, so the inner timer fires in
            // the dialog's own loop, while Form2 is showing.
            QTimer::singleShot(0, Form1, [] {
                QTimer::singleShot(0, Form1, [] { Form1->Close(); });
                const int result = Form2->ShowModal();
                say(result == 2 ? "dialog 2" : "dialog other");
            });
        }
        Application->Run();
        say("run returned");
    }
    say("end");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Decided before any application object exists, since Qt allows one at a time and runChildMode
    // makes its own. Other arguments fall through to Qt Test.
    if (argc == 2 && (qstrcmp(argv[1], "--run-and-close") == 0 || qstrcmp(argv[1], "--end-during-dialog") == 0))
        return runChildMode(argc, argv, argv[1]);
    TApplication application(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
