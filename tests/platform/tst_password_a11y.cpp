#include "platform/LoginDialog.h"
#include "platform/PasswordEdit.h"

#include <QAccessible>
#include <QLineEdit>
#include <QTest>

// What assistive technology learns of the login's password box. The accessibility bridge sends
// an object's text events only when the object has a text interface, and reads texts only
// through the interface; Qt's line edit puts the typed characters into its events. So the box
// must have no text interface, and no text of it may hold the password. (Events themselves need
// a live accessibility bridge, which the offscreen platform has not: tests/x11/
// test_password_a11y.sh listens to them on a real accessibility bus.)

namespace {

const QString secret = QStringLiteral("Qz7Kx9Jw4");

}  // namespace

class TestPasswordAccessibility : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void accessibleObjectHoldsNoPassword()
    {
        TLoginDialog dialog(QStringLiteral("Baza"), QStringLiteral("root"));
        auto *password = dialog.findChild<PasswordEdit *>(QStringLiteral("passwordEdit"));
        QVERIFY(password);
        password->setText(secret);

        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(password);
        QVERIFY(iface != nullptr);
        QCOMPARE(iface->role(), QAccessible::EditableText);
        QVERIFY(iface->state().passwordEdit);
        QVERIFY(iface->state().focusable);
        QVERIFY(iface->textInterface() == nullptr);
        QVERIFY(iface->editableTextInterface() == nullptr);
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Password:"));
        QCOMPARE(iface->text(QAccessible::Value), QString(secret.size(), QLatin1Char('*')));
        for (const QAccessible::Text kind :
             {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help,
              QAccessible::Accelerator, QAccessible::DebugDescription}) {
            for (qsizetype i = 0; i + 3 <= secret.size(); ++i)
                QVERIFY2(!iface->text(kind).contains(secret.mid(i, 3)), qPrintable(iface->text(kind)));
        }

        // Other line edits keep the toolkit's own accessible object, text and all.
        QAccessibleInterface *user =
            QAccessible::queryAccessibleInterface(dialog.findChild<QLineEdit *>(QStringLiteral("userNameEdit")));
        QVERIFY(user != nullptr && user->textInterface() != nullptr);
        QCOMPARE(user->textInterface()->text(0, 4), QStringLiteral("root"));
    }
};

QTEST_MAIN(TestPasswordAccessibility)
#include "tst_password_a11y.moc"
