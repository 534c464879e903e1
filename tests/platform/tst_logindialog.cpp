#include "platform/LoginDialog.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

template <class Widget> Widget *child(QWidget *dialog, const char *name)
{
    auto *widget = dialog->findChild<Widget *>(QLatin1String(name));
    if (widget == nullptr)
        qFatal("no %s in the login dialog", name);
    return widget;
}

// Types text one key event per character, as a keyboard would, for any script.
void typeText(QWidget *widget, const QString &text)
{
    for (const QChar character : text) {
        // The key code is 0 and only the text is set, so letters without a key code of their own
        // on the test machine's keyboard can be typed too. Each QChar gets its own pair of events,
        // so a character outside the basic plane would arrive in two halves.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(character));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(character));
        // sendEvent delivers at once, so the widget has handled all the text when typeText
        // returns.
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

// Runs act on the login dialog once it is up in its modal loop.
void whenLoginShown(std::function<void(QDialog *)> act)
{
    // A zero timer fires when an event loop next runs, and here that is the modal loop the caller
    // is about to enter. act is captured by value because the parameter is gone by then.
    QTimer::singleShot(0, qApp, [act] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            qFatal("the login dialog is not up");
        // Focus and shortcuts work only in an active window, so act must not run before this. The
        // wait processes events itself, inside the modal loop.
        if (!QTest::qWaitForWindowActive(dialog))
            qFatal("the login dialog did not become active");
        act(dialog);
    });
}

// What one run of the dialog gave back: the function's result and the two strings it was handed to
// work on.
struct Login
{
    bool isConfirmed = false;
    QString userName;
    QString password;
};

// Runs the dialog once, with act as its user. The action must be queued before the blocking call,
// since nothing after that call runs until the dialog has ended. Lambdas passed here may capture
// the caller's locals by reference, because they finish before this returns.
Login runLogin(const QString &offeredUser, std::function<void(QDialog *)> act)
{
    Login login;
    login.userName = offeredUser;
    // A marker that no test types. If it is still there afterwards, the dialog left the password
    // alone; a confirmed empty password replaces it with an empty string.
    login.password = QStringLiteral("untouched");
    whenLoginShown(std::move(act));
    login.isConfirmed = LoginDialog(QStringLiteral("Baza"), login.userName, login.password);
    return login;
}

}  // namespace

// Each test builds its own dialog, so none depends on what another one typed or on the order they
// run in.
class TestLoginDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textsAndFrame();
    void longConnectionNameIsCutAtTheRight();
    void passwordIsMaskedAndHiddenFromAccessibility();
    void thirtyOneCharactersAtMost();
    void focusInPasswordOrInEmptyUserName();
    void tabOrder();
    void enterFromAnEditConfirmsWithExactTexts();
    void cyrillicTextsComeBackExactly();
    void endingsThatCancel_data();
    void endingsThatCancel();
    void acceleratorsMoveToTheEdits();
};

void TestLoginDialog::textsAndFrame()
{
    TLoginDialog dialog(QStringLiteral("Baza"), QStringLiteral("root"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Database Login"));
    QCOMPARE(child<QLabel>(&dialog, "databaseLabel")->text(), QStringLiteral("Database:"));
    QCOMPARE(child<QLabel>(&dialog, "databaseNameLabel")->text(), QStringLiteral("Baza"));
    QCOMPARE(child<QLabel>(&dialog, "userNameLabel")->text(), QStringLiteral("&User Name:"));
    QCOMPARE(child<QLabel>(&dialog, "passwordLabel")->text(), QStringLiteral("&Password:"));
    QCOMPARE(child<QLineEdit>(&dialog, "userNameEdit")->text(), QStringLiteral("root"));
    QCOMPARE(child<QLineEdit>(&dialog, "passwordEdit")->text(), QString());
    auto *ok = child<QPushButton>(&dialog, "okButton");
    QCOMPARE(ok->text(), QStringLiteral("&OK"));
    QVERIFY(ok->isDefault());
    QCOMPARE(child<QPushButton>(&dialog, "cancelButton")->text(), QStringLiteral("Cancel"));

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QVERIFY(!(dialog.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    const QPoint screenCentre = dialog.screen()->availableGeometry().center();
    QVERIFY2(
        (dialog.frameGeometry().center() - screenCentre).manhattanLength() <= 2,
        qPrintable(
            QStringLiteral("%1,%2").arg(dialog.frameGeometry().center().x()).arg(dialog.frameGeometry().center().y())));
}

void TestLoginDialog::longConnectionNameIsCutAtTheRight()
{
    // The name is 209 characters long with a recognisable start and end, so the test can tell
    // which side was cut.
    const QString longName = QStringLiteral("Baza_") + QString(200, QLatin1Char('x')) + QStringLiteral("_END");
    TLoginDialog dialog(longName, QStringLiteral("root"));
    auto *label = child<QLabel>(&dialog, "databaseNameLabel");
    QVERIFY(label->text().startsWith(QStringLiteral("Baza_")));
    QVERIFY(!label->text().contains(QStringLiteral("_END")));
    // The cut is checked in pixels against the label's own limit, not by a number of characters,
    // so it holds with whatever font the machine has.
    QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= label->maximumWidth());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.width() < 600);  // the dialog did not grow with the name
}

void TestLoginDialog::passwordIsMaskedAndHiddenFromAccessibility()
{
    TLoginDialog dialog(QStringLiteral("Baza"), QStringLiteral("root"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *password = child<QLineEdit>(&dialog, "passwordEdit");
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    typeText(password, QStringLiteral("s3cr"));
    QCOMPARE(password->text(), QStringLiteral("s3cr"));
    // One asterisk for each typed character. Qt takes the mask character from the style and styles
    // differ, so this also pins which one the dialog shows.
    QCOMPARE(password->displayText(), QStringLiteral("****"));

    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(password);
    QVERIFY(accessible != nullptr);
    QVERIFY(!accessible->text(QAccessible::Value).contains(QStringLiteral("s3cr")));
    QVERIFY(!accessible->text(QAccessible::Name).contains(QStringLiteral("s3cr")));
    // Having no text interface at all is fine too, as then nothing can be read through one. If
    // there is one, its whole range must not give the password away.
    if (QAccessibleTextInterface *text = accessible->textInterface())
        QVERIFY(!text->text(0, text->characterCount()).contains(QStringLiteral("s3cr")));
}

void TestLoginDialog::thirtyOneCharactersAtMost()
{
    TLoginDialog dialog(QStringLiteral("Baza"), QString(40, QLatin1Char('u')));
    auto *user = child<QLineEdit>(&dialog, "userNameEdit");
    auto *password = child<QLineEdit>(&dialog, "passwordEdit");
    QCOMPARE(user->text().size(), 31);  // a longer offered name is cut too
    // The edit is full at 31 characters and would refuse anything typed, so it is emptied before
    // the typing limit is tried.
    user->clear();
    typeText(user, QString(35, QLatin1Char('n')));
    typeText(password, QString(35, QChar(u'ж')));
    QCOMPARE(user->text(), QString(31, QLatin1Char('n')));
    // The limit counts characters, not encoded bytes: 31 of these letters take 62 bytes in UTF-8
    // and still fit.
    QCOMPARE(password->text(), QString(31, QChar(u'ж')));
}

void TestLoginDialog::focusInPasswordOrInEmptyUserName()
{
    QString focusWithUser;
    // Focus is read inside the modal loop, because once the dialog closes its widgets no longer
    // hold it. reject() then ends the loop so that runLogin can return.
    runLogin(QStringLiteral("root"), [&](QDialog *dialog) {
        focusWithUser = QApplication::focusWidget()->objectName();
        dialog->reject();
    });
    QCOMPARE(focusWithUser, QStringLiteral("passwordEdit"));

    QString focusWithoutUser;
    runLogin(QString(), [&](QDialog *dialog) {
        focusWithoutUser = QApplication::focusWidget()->objectName();
        dialog->reject();
    });
    QCOMPARE(focusWithoutUser, QStringLiteral("userNameEdit"));
}

void TestLoginDialog::tabOrder()
{
    QStringList order;
    runLogin(QStringLiteral("root"), [&](QDialog *dialog) {
        // With a user name offered, the focus starts in the password edit. Four steps go round the
        // ring and the fifth shows that it closes, back at okButton.
        for (int step = 0; step < 5; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << QApplication::focusWidget()->objectName();
        }
        dialog->reject();
    });
    QCOMPARE(order, (QStringList{"okButton", "cancelButton", "userNameEdit", "passwordEdit", "okButton"}));
}

void TestLoginDialog::enterFromAnEditConfirmsWithExactTexts()
{
    // The spaces at both ends, the one inside and the quote must come back as typed, so the dialog
    // may neither trim nor escape the text.
    const Login fromPassword = runLogin(QStringLiteral("root"), [](QDialog *dialog) {
        auto *password = child<QLineEdit>(dialog, "passwordEdit");
        QTest::keyClicks(password, QStringLiteral(" pa ss' "));
        QTest::keyClick(password, Qt::Key_Return);
    });
    QVERIFY(fromPassword.isConfirmed);
    QCOMPARE(fromPassword.userName, QStringLiteral("root"));
    QCOMPARE(fromPassword.password, QStringLiteral(" pa ss' "));

    const Login fromUser = runLogin(QString(), [](QDialog *dialog) {
        auto *user = child<QLineEdit>(dialog, "userNameEdit");
        QTest::keyClicks(user, QStringLiteral(" admin "));
        // The keypad's Enter is a key of its own in Qt, separate from Return, and must confirm as
        // well.
        QTest::keyClick(user, Qt::Key_Enter, Qt::KeypadModifier);
    });
    QVERIFY(fromUser.isConfirmed);
    QCOMPARE(fromUser.userName, QStringLiteral(" admin "));
    // Empty, not "untouched": confirming writes the password back even when nothing was typed.
    QCOMPARE(fromUser.password, QString());

    const Login byClick = runLogin(QStringLiteral("root"), [](QDialog *dialog) {
        QTest::mouseClick(child<QPushButton>(dialog, "okButton"), Qt::LeftButton);
    });
    QVERIFY(byClick.isConfirmed);
    QCOMPARE(byClick.password, QString());
}

void TestLoginDialog::cyrillicTextsComeBackExactly()
{
    const Login login = runLogin(QStringLiteral("root"), [](QDialog *dialog) {
        auto *user = child<QLineEdit>(dialog, "userNameEdit");
        // The edit holds the offered "root", and without clearing it the typed name would be mixed
        // with that.
        user->clear();
        typeText(user, QStringLiteral("Оксана"));
        typeText(child<QLineEdit>(dialog, "passwordEdit"), QStringLiteral("пароль№1"));
        QTest::keyClick(child<QLineEdit>(dialog, "passwordEdit"), Qt::Key_Return);
    });
    QVERIFY(login.isConfirmed);
    QCOMPARE(login.userName, QStringLiteral("Оксана"));
    QCOMPARE(login.password, QStringLiteral("пароль№1"));
}

// The strings choose the branch in endingsThatCancel. Any value other than "esc", "click" or
// "enter" takes the last branch and closes the window.
void TestLoginDialog::endingsThatCancel_data()
{
    QTest::addColumn<QString>("ending");
    QTest::newRow("Esc") << "esc";
    QTest::newRow("Cancel clicked") << "click";
    QTest::newRow("Enter on Cancel") << "enter";
    QTest::newRow("close box") << "close";
}

void TestLoginDialog::endingsThatCancel()
{
    QFETCH(QString, ending);
    // A code the dialog is not expected to give, so a finished signal that never came shows up as
    // -1.
    int result = -1;
    // A QPointer turns null by itself when its object is destroyed, so it can be asked about the
    // dialog after the dialog is gone.
    QPointer<QDialog> shown;
    const Login login = runLogin(QStringLiteral("root"), [&](QDialog *dialog) {
        shown = dialog;
        // Something has to be typed first. Otherwise an unchanged password at the end would not
        // show that the typed text was thrown away.
        typeText(child<QLineEdit>(dialog, "passwordEdit"), QStringLiteral("typed"));
        auto *cancel = child<QPushButton>(dialog, "cancelButton");
        connect(dialog, &QDialog::finished, dialog, [&result](int code) { result = code; });
        if (ending == QLatin1String("esc")) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else if (ending == QLatin1String("click")) {
            QTest::mouseClick(cancel, Qt::LeftButton);
        } else if (ending == QLatin1String("enter")) {
            // Return pressed in an edit confirms the dialog. The focus must be on Cancel for the
            // same key to cancel.
            cancel->setFocus();
            QTest::keyClick(cancel, Qt::Key_Return);
        } else {
            dialog->close();
        }
    });
    QVERIFY(!login.isConfirmed);
    // All four endings must finish with code 2. QDialog's own Rejected is 0, so a plain reject
    // that passes QDialog's code through would fail here.
    QCOMPARE(result, 2);
    QCOMPARE(login.userName, QStringLiteral("root"));
    QCOMPARE(login.password, QStringLiteral("untouched"));
    QVERIFY(shown.isNull());  // destroyed once it closed
}

void TestLoginDialog::acceleratorsMoveToTheEdits()
{
    QStringList reached;
    runLogin(QStringLiteral("root"), [&](QDialog *dialog) {
        // The dialog opens with the focus in the password edit, so Alt+U goes first and has to
        // move it. Starting with Alt+P would pass even if that accelerator did nothing.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_U, Qt::AltModifier);
        reached << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_P, Qt::AltModifier);
        reached << QApplication::focusWidget()->objectName();
        dialog->reject();
    });
    QCOMPARE(reached, (QStringList{"userNameEdit", "passwordEdit"}));
}

QTEST_MAIN(TestLoginDialog)
#include "tst_logindialog.moc"
