// The search and filter dialogs: their designs, how a showing starts, how the user ends them and
// what they hand back.

#include "support/FormDriving.h"

#include <QtTest>

namespace {

// The two dialogs share one layout; the tests run on either through this view.
struct DialogView
{
    TForm *form;
    QLabel *label;
    QLineEdit *edit;
    TButton *confirm;
    TButton *cancel;
};

// Reads the global form pointers, so it can only be called once initTestCase has created both
// forms. Any name other than "search" gives the filter dialog, so a misspelt row would quietly
// test that one.
DialogView view(const QString &which)
{
    // The values follow the field order of DialogView. Button1 confirms and Button2 cancels; both
    // have the same type, so swapping them would still compile.
    if (which == QLatin1String("search"))
        return {Form2, Form2->Label1, Form2->Edit1, Form2->Button1, Form2->Button2};
    return {Form3, Form3->Label1, Form3->Edit1, Form3->Button1, Form3->Button2};
}

}  // namespace

// Both dialogs are created once and reused by every row, so edit text, focus and modal result
// carry over from one row to the next. Qt Test runs the slots in declaration order:
// keyboardInsideTheDialog expects the focus to start in the edit box, so it has to stay ahead of
// the tests that leave it on a button.
class TestDialogs : public QObject
{
    Q_OBJECT

private:
    TForm *m_mainWindow = nullptr;

    // Gives a test one row per dialog, so its body runs twice.
    static void addDialogColumn()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("search") << "search";
        QTest::newRow("filter") << "filter";
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A stand-in main window, so that the dialogs belong to it as they do in the program.
        Application->CreateForm(m_mainWindow);
        Application->CreateForm(Form2);
        Application->CreateForm(Form3);
        m_mainWindow->resize(300, 200);
        m_mainWindow->show();
        // Keyboard focus exists only in an active window; going on earlier could make the focus
        // checks see a null widget.
        QVERIFY(QTest::qWaitForWindowActive(m_mainWindow));
    }

    void design_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("confirmText");
        // The captions are compared exactly: the search one ends in a space, the filter one does
        // not, and the heights differ by one pixel.
        QTest::newRow("search") << "search" << QStringLiteral("Пошук по полю: ") << QSize(292, 89)
                                << QStringLiteral("Пошук");
        QTest::newRow("filter") << "filter" << QStringLiteral("Фільтр по полю:") << QSize(292, 88)
                                << QStringLiteral("Фільтр");
    }
    void design()
    {
        QFETCH(QString, which);
        QFETCH(QString, caption);
        QFETCH(QSize, size);
        QFETCH(QString, confirmText);
        const DialogView dialog = view(which);

        QCOMPARE(dialog.form->windowTitle(), caption);
        QCOMPARE(dialog.form->size(), size);
        // QFontInfo reports the font really in use; QFont itself would return -1 here if its size
        // had been set in points.
        QCOMPARE(QFontInfo(dialog.form->font()).pixelSize(), 11);
        QVERIFY(!dialog.form->isVisible());
        QCOMPARE(dialog.label->text(), QStringLiteral("Що шукаємо"));
        QCOMPARE(dialog.label->geometry(), QRect(16, 11, 63, 13));
        QCOMPARE(dialog.edit->geometry(), QRect(96, 8, 177, 21));
        QCOMPARE(dialog.confirm->geometry(), QRect(16, 48, 75, 25));
        // The right edges line up: 198 + 75 = 273 here and 96 + 177 = 273 for the edit box.
        QCOMPARE(dialog.cancel->geometry(), QRect(198, 48, 75, 25));
        QCOMPARE(dialog.confirm->text(), confirmText);
        QCOMPARE(dialog.cancel->text(), QStringLiteral("Відмінити"));
        QCOMPARE(dialog.confirm->ModalResult(), int(mrOk));
        QCOMPARE(dialog.cancel->ModalResult(), int(mrCancel));
        QCOMPARE(dialog.edit->maxLength(), QLineEdit().maxLength());  // no limit of its own
    }

    // Tab order, first focus, Enter in the edit box and Esc, all in one showing.
    void keyboardInsideTheDialog_data() { addDialogColumn(); }
    // ShowModal blocks until the dialog ends, so the keys are sent from a callback registered
    // beforehand. The callback only records what it sees and the checks come after ShowModal: a
    // failing check inside the lambda would return from the lambda alone, skip the closing click
    // and leave the dialog open.
    void keyboardInsideTheDialog()
    {
        QFETCH(QString, which);
        const DialogView dialog = view(which);
        QList<QWidget *> focusPath;
        bool isStillShownAfterKeys = false;
        bool isMainWindowBlocked = false;

        whenShown(dialog.form, [&] {
            focusPath << QApplication::focusWidget();
            // Three Tabs after the starting widget give four entries, the last one proving that
            // the order wraps round to the edit box.
            for (int step = 0; step < 3; ++step) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                focusPath << QApplication::focusWidget();
            }
            // Return and the keypad's Enter are different key codes in Qt, so both are tried. None
            // of these four keys may end the dialog.
            QTest::keyClick(dialog.edit, Qt::Key_Return);
            QTest::keyClick(dialog.edit, Qt::Key_Enter, Qt::KeypadModifier);
            QTest::keyClick(dialog.edit, Qt::Key_Escape);
            QTest::keyClick(dialog.confirm, Qt::Key_Escape);
            // Lets a close that was only queued take effect before visibility is read; otherwise
            // it would go unnoticed.
            QCoreApplication::processEvents();
            isStillShownAfterKeys = dialog.form->isVisible() && dialog.form->ModalResult() == mrNone;
            isMainWindowBlocked = QApplication::activeModalWidget() == dialog.form;
            dialog.cancel->click();
        });
        const int result = dialog.form->ShowModal();

        QCOMPARE(focusPath, (QList<QWidget *>{dialog.edit, dialog.confirm, dialog.cancel, dialog.edit}));
        QVERIFY(isStillShownAfterKeys);
        QVERIFY(isMainWindowBlocked);
        QCOMPARE(result, int(mrCancel));
        QVERIFY(!dialog.form->isVisible());
    }

    // How each way of ending the dialog sets the modal result, and that it stays until the
    // next showing.
    void endingTheDialog_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("expected");
        // Five ways for each of two dialogs make ten rows. The test compares the way strings
        // literally, and one it doesn't know falls through to closing the form.
        for (const char *which : {"search", "filter"}) {
            QTest::addRow("%s, click Button1", which) << which << "click confirm" << int(mrOk);
            QTest::addRow("%s, click Button2", which) << which << "click cancel" << int(mrCancel);
            QTest::addRow("%s, Enter on Button1", which) << which << "enter confirm" << int(mrOk);
            QTest::addRow("%s, Enter on Button2", which) << which << "enter cancel" << int(mrCancel);
            QTest::addRow("%s, close box", which) << which << "close box" << int(mrCancel);
        }
    }
    void endingTheDialog()
    {
        QFETCH(QString, which);
        QFETCH(QString, way);
        QFETCH(int, expected);
        const DialogView dialog = view(which);

        whenShown(dialog.form, [&] {
            // Text is left in the box so that the check after the showing can tell whether ending
            // it, by confirming or cancelling, wiped the text.
            dialog.edit->setText(QStringLiteral("x"));
            if (way == QLatin1String("click confirm"))
                QTest::mouseClick(dialog.confirm, Qt::LeftButton);
            else if (way == QLatin1String("click cancel"))
                QTest::mouseClick(dialog.cancel, Qt::LeftButton);
            else if (way == QLatin1String("enter confirm"))
                QTest::keyClick(dialog.confirm, Qt::Key_Return);
            else if (way == QLatin1String("enter cancel"))
                QTest::keyClick(dialog.cancel, Qt::Key_Return);
            else
                dialog.form->close();
        });
        QCOMPARE(dialog.form->ShowModal(), expected);
        QCOMPARE(dialog.form->ModalResult(), expected);
        QVERIFY(!dialog.form->isVisible());
        QCOMPARE(dialog.edit->text(), QStringLiteral("x"));  // kept while hidden
        // Ending a dialog must not take its owner window away with it.
        QVERIFY(m_mainWindow->isVisible());
    }

    // Each showing empties the edit box, also after a cancelled one with text left in it; after
    // confirming with Button1 the focus comes back to Button1, so Enter confirms at once.
    void showingsStartEmptyAndRememberTheFocus_data() { addDialogColumn(); }
    // The four showings depend on each other in this order: the first leaves text behind, the
    // second must find it gone and moves the focus by clicking Button1, the third uses that focus,
    // and the last resets it.
    void showingsStartEmptyAndRememberTheFocus()
    {
        QFETCH(QString, which);
        const DialogView dialog = view(which);

        whenShown(dialog.form, [&] {
            typeText(dialog.edit, QStringLiteral("Львів"));
            dialog.cancel->click();
        });
        QCOMPARE(dialog.form->ShowModal(), int(mrCancel));
        QCOMPARE(dialog.edit->text(), QStringLiteral("Львів"));

        // A non-empty start value makes the check fail if the callback never ran; a default
        // QString would equal the expected empty text.
        QString textAtShowing = QStringLiteral("not seen");
        whenShown(dialog.form, [&] {
            textAtShowing = dialog.edit->text();
            QTest::mouseClick(dialog.confirm, Qt::LeftButton);
        });
        QCOMPARE(dialog.form->ShowModal(), int(mrOk));
        QCOMPARE(textAtShowing, QString());

        QWidget *focusAtShowing = nullptr;
        whenShown(dialog.form, [&] {
            focusAtShowing = QApplication::focusWidget();
            // The key goes to whatever has the focus, not to Button1 by name, so mrOk shows that a
            // user pressing Enter straight away would confirm.
            QTest::keyClick(focusAtShowing, Qt::Key_Return);
        });
        QCOMPARE(dialog.form->ShowModal(), int(mrOk));
        QCOMPARE(focusAtShowing, dialog.confirm);
        QCOMPARE(dialog.edit->text(), QString());

        // Back to the edit box for the tests that follow.
        whenShown(dialog.form, [&] {
            // The dialog remembers its focus, so it has to be moved by hand. The click() call that
            // follows triggers the button without taking the focus, unlike a simulated mouse
            // click.
            dialog.edit->setFocus();
            dialog.cancel->click();
        });
        dialog.form->ShowModal();
    }

    void typedTextComesBackExactly_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("typed");
        for (const char *which : {"search", "filter"}) {
            // Nothing may be trimmed or escaped: two spaces, seven characters with the quotes and
            // one more space must come back as the same ten characters.
            QTest::addRow("%s, spaces around", which) << which << QStringLiteral("  'Львів' ");
            QTest::addRow("%s, quotes", which) << which << QStringLiteral("м'ясо \"x\" `y`");
        }
    }
    void typedTextComesBackExactly()
    {
        QFETCH(QString, which);
        QFETCH(QString, typed);
        const DialogView dialog = view(which);

        whenShown(dialog.form, [&] {
            // An earlier row confirmed with Button1, so this showing may open with the focus there
            // instead of in the edit box.
            dialog.edit->setFocus();
            typeText(dialog.edit, typed);
            QTest::mouseClick(dialog.confirm, Qt::LeftButton);
        });
        QCOMPARE(dialog.form->ShowModal(), int(mrOk));
        // Read after the dialog has closed, which is when a caller would pick the text up; the
        // next showing empties it.
        QCOMPARE(dialog.edit->text(), typed);
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestDialogs)

#include "tst_dialogs.moc"
