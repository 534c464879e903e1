#pragma once

// Driving the program's windows in GUI tests: message boxes answered and recorded, modal dialogs
// answered from inside their loop, the grid and the editor read back.

#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"
#include "platform/Application.h"
#include "platform/DBGrid.h"
#include "platform/Memo.h"
#include "platform/Query.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

inline const QString errorBoxText = QStringLiteral("Невірний запит, або помилка підключення до БД");
inline const QString errorBoxCaption = QStringLiteral("Помилка!!!");

struct RecordedBox
{
    QString text;
    QString caption;
    int flags = 0;
    QString details;  // what «Show Details...» shows; empty for a box without
};

// Answers every message box of the application with OK and keeps what it showed.
class BoxRecorder
{
public:
    void install()
    {
        boxes.clear();
        Application->setMessageBoxDetailsHook(
            [this](const QString &text, const QString &caption, int flags, const QString &details) {
                boxes.push_back({text, caption, flags, details});
                return 1;
            });
    }
    void uninstall() { Application->setMessageBoxHook({}); }

    // Every box, for a failure's message.
    QString describe() const
    {
        if (boxes.isEmpty())
            return QStringLiteral("(no box)");
        QStringList lines;
        for (const RecordedBox &box : boxes)
            lines << QStringLiteral("[%1] %2 | %3").arg(box.caption, box.text, box.details);
        return lines.join(QLatin1Char('\n'));
    }

    QList<RecordedBox> boxes;
};

// A BoxRecorder installed for as long as it lives.
class ScopedBoxRecorder : public BoxRecorder
{
public:
    ScopedBoxRecorder() { install(); }
    ~ScopedBoxRecorder() { uninstall(); }
    ScopedBoxRecorder(const ScopedBoxRecorder &) = delete;
    ScopedBoxRecorder &operator=(const ScopedBoxRecorder &) = delete;
};

// Runs act once the dialog is up in its modal loop and is the active window, as for a user who
// sees it. The timer belongs to the dialog, so a dialog that never comes up takes it along when
// it is destroyed.
inline void whenShown(TForm *dialog, std::function<void()> act)
{
    auto *timer = new QTimer(dialog);
    timer->setInterval(5);
    auto ticks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, dialog, [dialog, timer, act, ticks] {
        if (!dialog->isShowingModal() || !dialog->isVisible())
            return;
        // A window system that never activates it must make the test fail, not hang.
        if (!dialog->isActiveWindow() && ++*ticks < 400)
            return;
        timer->stop();
        timer->deleteLater();
        act();
    });
    timer->start();
}

// Types text into a widget one key event per character: QTest::keyClicks only knows ASCII. A
// character beyond the BMP (an emoji) comes as one key with both halves of its surrogate pair,
// as a keyboard sends it.
inline void typeText(QWidget *widget, const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype length =
            text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
        const QString character = text.mid(i, length);
        i += length - 1;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
        QApplication::sendEvent(widget, &release);
    }
}

enum class DialogAnswer { Confirm, CancelButton, CloseBox };

// Answers the next showing of a value dialog: the text set into Edit1, then the answer.
template <class Dialog>
void answerDialog(Dialog *dialog, const QString &text, DialogAnswer answer = DialogAnswer::Confirm)
{
    whenShown(dialog, [dialog, text, answer] {
        dialog->Edit1->setText(text);
        switch (answer) {
        case DialogAnswer::Confirm:
            dialog->Button1->click();
            break;
        case DialogAnswer::CancelButton:
            dialog->Button2->click();
            break;
        case DialogAnswer::CloseBox:
            dialog->close();
            break;
        }
    });
}

inline QStringList gridTitles(const TDBGrid *grid)
{
    QStringList titles;
    const QAbstractItemModel *model = grid->model();
    for (int column = 0; column < model->columnCount(); ++column)
        titles << model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    return titles;
}

// Every row of one column, fetching what the grid has not fetched yet.
inline QStringList gridColumn(const TDBGrid *grid, int column)
{
    QAbstractItemModel *model = grid->model();
    // Rows read ahead come by themselves; the rest the grid asks for.
    if (const auto *gridModel = qobject_cast<const DBGridModel *>(model); gridModel && gridModel->query()) {
        while (gridModel->query()->isReadingAhead())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    while (model->canFetchMore({}))
        model->fetchMore({});
    QStringList values;
    for (int row = 0; row < model->rowCount(); ++row)
        values << model->data(model->index(row, column), Qt::DisplayRole).toString();
    return values;
}

// The grid of a closed query: one blank column under a blank title over one blank row.
inline bool isGridBlank(const TDBGrid *grid)
{
    return grid->model()->columnCount() == 1 && gridTitles(grid) == QStringList{QString()}
           && gridColumn(grid, 0) == QStringList{QString()} && grid->SelectedField() == nullptr;
}

inline QStringList queryText(const TQuery *query)
{
    QStringList lines;
    for (const std::string &line : query->SQL().lines())
        lines << QString::fromStdString(line);
    return lines;
}

inline QStringList editorLines(const TMemo *memo)
{
    QStringList lines;
    for (int index = 0; index < memo->Lines().count(); ++index)
        lines << QString::fromStdString(memo->Lines().line(index));
    return lines;
}

// The three windows as start-up makes them, the main window shown.
inline bool createWindows(QString *error)
{
    try {
        Application->CreateForm(Form1);
        Application->CreateForm(Form2);
        Application->CreateForm(Form3);
    } catch (const std::exception &failure) {
        *error = QString::fromUtf8(failure.what());
        return false;
    }
    Form1->show();
    Form1->activateWindow();
    return QTest::qWaitForWindowActive(Form1);
}

// As shut-down does it: the last created first.
inline void destroyWindows()
{
    delete Form3;
    Form3 = nullptr;
    delete Form2;
    Form2 = nullptr;
    delete Form1;
    Form1 = nullptr;
}

inline void clickButton(QPushButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

// Makes the editor's text a typed, undoable edit.
inline void typeIntoEditor(TMemo *memo, const QString &asciiText)
{
    memo->setFocus();
    memo->selectAll();
    QTest::keyClicks(memo, asciiText);
}

// The main of a test of the real windows: the application object the windows need, then the
// test's functions.
#define KVELORNA_WINDOW_TEST_MAIN(TestClass)                                                                           \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        TApplication application(argc, argv);                                                                          \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
