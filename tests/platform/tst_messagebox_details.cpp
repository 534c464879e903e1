// The application's message box with details: the box as without them (caption, text, icon, OK),
// a button that opens the details, and the details reachable with the keyboard and readable by
// assistive technology. And the messages a box is given for failures caught as `...`.

#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "platform/LoginDialog.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <stdexcept>

// QTest::addColumn and QFETCH carry values through Qt's meta-type system, so the type of the
// "failure" column has to be declared to it.
Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

const QString details = QStringLiteral("Query1: Statement failed\nno such column: region.");
const QString showDetailsText = QStringLiteral("Показати деталі...");
const QString hideDetailsText = QStringLiteral("Приховати деталі...");

// Runs act on the next message box once it is up in its modal loop.
void whenBoxShown(std::function<void(QMessageBox *)> act)
{
    // MessageBox blocks until the box is closed, so the caller sets this timer first and its ticks
    // are served by the box's own modal loop.
    auto *timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, act] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // The box may not be up at the first ticks. The timer keeps running and looks again 5 ms
        // later.
        if (!box || !box->isVisible())
            return;
        // Stopped before act runs, because act may process events and a further tick would then
        // run it a second time. The timer is inside its own signal here, so it is deleted later,
        // not at once.
        timer->stop();
        timer->deleteLater();
        act(box);
    });
    timer->start();
}

// Gives the failure as a caller's catch-all would hold it. Catching everything matters for values
// such as the thrown 7, which has no exception class. If raise throws nothing, the result is a
// null pointer.
std::exception_ptr thrown(const std::function<void()> &raise)
{
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

}  // namespace

class TestMessageBoxDetails : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void detailsOpenAndAreReachable()
    {
        struct Seen
        {
            QString caption, text, detailed, accessibleText, openedButton;
            QMessageBox::Icon icon = QMessageBox::NoIcon;
            QStringList buttons;
            bool isOkDefault = false;
            bool isDetailsReachedByTab = false;
            bool isClosedByEscape = false;
        } seen;
        whenBoxShown([&seen](QMessageBox *box) {
            seen.caption = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            seen.detailed = box->detailedText();
            for (QAbstractButton *button : box->findChildren<QAbstractButton *>())
                seen.buttons << button->text();
            seen.buttons.sort();
            seen.isOkDefault = box->defaultButton() == box->button(QMessageBox::Ok);
            auto *detailsText = box->findChild<QTextEdit *>();
            if (detailsText) {
                if (QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(detailsText)) {
                    if (QAccessibleTextInterface *text = iface->textInterface())
                        seen.accessibleText = text->text(0, text->characterCount());
                }
            }
            // Opened, the details come after the buttons in the Tab order.
            for (QAbstractButton *button : box->findChildren<QAbstractButton *>()) {
                if (box->buttonRole(button) == QMessageBox::ActionRole) {
                    button->click();
                    seen.openedButton = button->text();
                }
            }
            // The box's own focus: the window need not be the active one.
            box->button(QMessageBox::Ok)->setFocus();
            for (int tab = 0; tab < 4 && detailsText && !seen.isDetailsReachedByTab && box->focusWidget(); ++tab) {
                QTest::keyClick(box->focusWidget(), Qt::Key_Tab);
                seen.isDetailsReachedByTab = box->focusWidget() == detailsText;
            }
            QPointer<QMessageBox> guard(box);
            QTest::keyClick(box->focusWidget() ? box->focusWidget() : static_cast<QWidget *>(box), Qt::Key_Escape);
            seen.isClosedByEscape = !guard || !guard->isVisible();
            if (guard && guard->isVisible())
                guard->done(QMessageBox::Ok);
        });
        const int answer = Application->MessageBox(QStringLiteral("Невірний запит, або помилка підключення до БД"),
                                                   QStringLiteral("Помилка!!!"), MB_OK | MB_ICONERROR, details);
        QCOMPARE(answer, 1);
        QCOMPARE(seen.caption, QStringLiteral("Помилка!!!"));
        QCOMPARE(seen.text, QStringLiteral("Невірний запит, або помилка підключення до БД"));
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QCOMPARE(seen.detailed, details);
        // The toolkit's own button speaks Ukrainian, as the program's texts do.
        QCOMPARE(seen.buttons, (QStringList{QStringLiteral("OK"), showDetailsText}));
        QCOMPARE(seen.openedButton, hideDetailsText);
        QVERIFY(seen.isOkDefault);
        QCOMPARE(seen.accessibleText, details);
        QVERIFY(seen.isDetailsReachedByTab);
        QVERIFY(seen.isClosedByEscape);
    }

    // With the toolkit's Ukrainian in place, the texts that are the program's own stay as they
    // are: the login dialog's English, the start-up failure's caption, the system's reasons in
    // failures; the file dialog that the CSV save opens speaks Ukrainian.
    void programsOwnTextsStayWithTheToolkitsUkrainian()
    {
        TLoginDialog login(QStringLiteral("Baza"), QStringLiteral("root"));
        QCOMPARE(login.windowTitle(), QStringLiteral("Database Login"));
        QCOMPARE(login.findChild<QLabel *>(QStringLiteral("userNameLabel"))->text(), QStringLiteral("&User Name:"));
        QCOMPARE(login.findChild<QLabel *>(QStringLiteral("passwordLabel"))->text(), QStringLiteral("&Password:"));
        QCOMPARE(login.findChild<QPushButton *>(QStringLiteral("okButton"))->text(), QStringLiteral("&OK"));
        QCOMPARE(login.findChild<QPushButton *>(QStringLiteral("cancelButton"))->text(), QStringLiteral("Cancel"));

        QString caption;
        whenBoxShown([&caption](QMessageBox *box) {
            caption = box->windowTitle();
            box->done(QMessageBox::Ok);
        });
        ShowStartupFailure(EDatabaseError(QStringLiteral("Cannot connect to database 'Baza'")));
        QCOMPARE(caption, QStringLiteral("Application Error"));

        // The system's reasons that failures carry stay in English, as the engine's texts are.
        QFile missing(QStringLiteral("/nonexistent-directory/file.csv"));
        QVERIFY(!missing.open(QIODevice::WriteOnly));
        QCOMPARE(missing.errorString(), QStringLiteral("No such file or directory"));

        QFileDialog dialog(nullptr, QStringLiteral("Зберегти як CSV"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        QStringList buttons;
        for (const QPushButton *button : dialog.findChildren<QPushButton *>())
            buttons << button->text();
        QVERIFY2(buttons.contains(QStringLiteral("&Зберегти")), qPrintable(buttons.join(u'|')));
        QVERIFY2(buttons.contains(QStringLiteral("Скасувати")), qPrintable(buttons.join(u'|')));
        QCOMPARE(dialog.labelText(QFileDialog::FileName), QStringLiteral("&Ім'я файлу:"));
    }

    void withoutDetailsTheBoxIsAsBefore()
    {
        QStringList buttons;
        // Starts as true, so the check below passes only if the callback really looked and found
        // no text edit.
        bool hasDetailsText = true;
        whenBoxShown([&](QMessageBox *box) {
            for (QAbstractButton *button : box->findChildren<QAbstractButton *>())
                buttons << button->text();
            hasDetailsText = box->findChild<QTextEdit *>() != nullptr;
            box->button(QMessageBox::Ok)->click();
        });
        Application->MessageBox(QStringLiteral("Запит виконано."), QStringLiteral("Квелорна"),
                                MB_OK | MB_ICONINFORMATION);
        QCOMPARE(buttons, QStringList{QStringLiteral("OK")});
        QVERIFY(!hasDetailsText);
    }

    void hooksSeeWhatTheyAskFor()
    {
        QString seenDetails = QStringLiteral("unset");
        // The hook answers in place of a box. No whenBoxShown is set up here, so a box that did
        // appear would wait for someone to close it.
        Application->setMessageBoxDetailsHook([&](const QString &, const QString &, int, const QString &given) {
            seenDetails = given;
            return 1;
        });
        Application->MessageBox(QStringLiteral("t"), QStringLiteral("c"), MB_OK, details);
        QCOMPARE(seenDetails, details);
        // The hook of three arguments still answers every box, and is the one the getter gives.
        int plainCalls = 0;
        // Returns 1 only on its first call, so the answer 1 below shows both that this hook gave
        // it and that it ran once.
        Application->setMessageBoxHook([&](const QString &, const QString &, int) { return ++plainCalls; });
        QCOMPARE(Application->MessageBox(QStringLiteral("t"), QStringLiteral("c"), MB_OK, details), 1);
        QVERIFY(bool(Application->messageBoxHook()));
        // An empty details hook takes the plain hook away as well. It also leaves the shared
        // Application without a hook for whatever runs next.
        Application->setMessageBoxDetailsHook({});
        QVERIFY(!Application->messageBoxHook());
    }

    void messagesOfCaughtFailures_data()
    {
        QTest::addColumn<std::exception_ptr>("failure");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("isAbort");
        QTest::newRow("engine") << thrown([] { throw EDBEngineError(1, QStringLiteral("Statement failed\nlocked")); })
                                << QStringLiteral("Statement failed\nlocked") << false;
        // Cyrillic text, so that a wrong decoding of the bytes from what() would show.
        QTest::newRow("library") << thrown([] { throw std::runtime_error("схема"); }) << QStringLiteral("схема")
                                 << false;
        QTest::newRow("not an exception") << thrown([] { throw 7; }) << QStringLiteral("Unknown failure") << false;
        QTest::newRow("cancel") << thrown([] { throw EAbort(QStringLiteral("Operation aborted")); })
                                << QStringLiteral("Operation aborted") << true;
        // A null pointer stands for no failure: it gives an empty message and is no abort.
        QTest::newRow("none") << std::exception_ptr() << QString() << false;
    }
    void messagesOfCaughtFailures()
    {
        QFETCH(std::exception_ptr, failure);
        QFETCH(QString, message);
        QFETCH(bool, isAbort);
        QCOMPARE(failureMessage(failure), message);
        // The local isAbort made by QFETCH hides the function, hence the leading colons.
        QCOMPARE(::isAbort(failure), isAbort);
    }
};

int main(int argc, char **argv)
{
    // QTEST_MAIN would create a plain Qt application object, while these tests go through
    // TApplication, so main is written out.
    TApplication application(argc, argv);
    TestMessageBoxDetails test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_messagebox_details.moc"
