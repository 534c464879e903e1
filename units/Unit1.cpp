#include "Unit1.h"

#include "Unit2.h"
#include "Unit3.h"
#include "platform/Application.h"
#include "platform/Completion.h"
#include "platform/Exceptions.h"
#include "platform/Handler.h"
#include "platform/History.h"
#include "platform/Running.h"
#include "querytext/Rules.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScopeGuard>
#include <QShortcut>

#include <exception>
#include <string>

TForm1 *Form1 = nullptr;

namespace {

const QString errorBoxText = QStringLiteral("Невірний запит, або помилка підключення до БД");
const QString errorBoxCaption = QStringLiteral("Помилка!!!");

// The box keeps its own text; the failure's message, as the general error display words it, is
// there to open below it ("no such column: region", "database is locked"). A cancelled statement
// is no failure: nothing shows.
void showErrorBox(const std::exception_ptr &failure)
{
    if (isAbort(failure))
        return;
    Application->MessageBox(errorBoxText, errorBoxCaption, MB_OK | MB_ICONERROR,
                            generalErrorText(failureMessage(failure)));
}

// Tells a key's repeats from its presses. The toolkit marks the repeats of a key held down, but
// it reads the X server's repeat (a release and a press at the same moment) only when both have
// come in together; a repeat is also a press at the very time of the same key's last release.
class KeyRepeats : public QObject
{
public:
    using QObject::QObject;

    // Whether the key press being handled now repeats a key held down.
    bool isRepeat() const noexcept { return m_isRepeat; }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyRelease) {
            const auto *key = static_cast<const QKeyEvent *>(event);
            m_lastReleaseKey = key->key();
            m_lastReleaseTime = key->timestamp();
        } else if (event->type() == QEvent::ShortcutOverride) {
            const auto *key = static_cast<const QKeyEvent *>(event);
            m_isRepeat =
                key->isAutoRepeat() || (key->key() == m_lastReleaseKey && key->timestamp() == m_lastReleaseTime);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_isRepeat = false;
    int m_lastReleaseKey = 0;
    quint64 m_lastReleaseTime = 0;
};

}  // namespace

TForm1::TForm1(QWidget *owner) : TForm(owner)
{
    setupUi(this);
    Loaded();  // Database1 connects here, after the login; a failure leaves the constructor
    connectHandler(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connectHandler(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connectHandler(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connectHandler(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connectHandler(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    // Ctrl+Enter (the main keyboard's and the keypad's), F5 and F9 run the editor's statement, as
    // a click on «Виконати» does; a key held down runs it once.
    auto *repeats = new KeyRepeats(this);
    qApp->installEventFilter(repeats);
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter),
                                     QKeySequence(Qt::Key_F5), QKeySequence(Qt::Key_F9)}) {
        auto *shortcut = new QShortcut(keys, this);
        shortcut->setAutoRepeat(false);
        connect(shortcut, &QShortcut::activated, this, [this, repeats] {
            if (!repeats->isRepeat())
                runHandler(this, [this] { Button4Click(Button4); });
        });
    }
    // Exit ends the program even while a statement runs: the statement is cancelled first.
    running::keepLiveWhileRunning(Button1);
    attachHistory(*this, *Memo1);
    attachCompletion(*Memo1, *Query1);
}

void TForm1::Button4Click([[maybe_unused]] QObject *Sender)
{
    const QString typed = Memo1->toPlainText();
    // A statement that changes the schema has the editor's completion read the catalog again.
    const auto noteRun = qScopeGuard([this, typed] { noteStatementRun(*Memo1, typed); });
    try {
        recordRun(
            *Query1, QStringLiteral("Execute"),
            [this] {
                Query1->Close();
                querytext::fillFromEditor(Memo1->Lines(), Query1->SQL());
                Query1->Open();
            },
            Memo1->toPlainText());
    } catch (const ENoResultSet &) {
        // The statement ran but has no rows to show (an INSERT, say): say so rather than
        // report a failure for work the database has done.
        QString text = QStringLiteral("Запит виконано.");
        if (Query1->RowsAffected() >= 0)
            text += QStringLiteral(" Змінено рядків: %1.").arg(Query1->RowsAffected());
        Application->MessageBox(text, QStringLiteral("Квелорна"), MB_OK | MB_ICONINFORMATION);
    } catch (...) {
        showErrorBox(std::current_exception());
    }
}

void TForm1::Button5Click([[maybe_unused]] QObject *Sender)
{
    try {
        if (Query1->SQL().count() <= 2)
            return;
        recordRun(*Query1, QStringLiteral("ShowAll"), [this] {
            Query1->Close();
            querytext::blankCondition(Query1->SQL());
            // Shows what the last command ran: it must never change data, even when the editor's
            // statement that failed to execute was an UPDATE.
            Query1->OpenReadOnly();
        });
        querytext::refreshEditor(Query1->SQL(), Memo1->Lines());
    } catch (...) {
        showErrorBox(std::current_exception());
    }
}

void TForm1::Button1Click([[maybe_unused]] QObject *Sender)
{
    Close();
}

// Search and Filter catch nothing: their failures reach the general error display. Both take
// the selected column's field name, ask for the value in their dialog, and run the query text
// again with the clause that makeClause builds in its third line.
namespace {

template <class Dialog, class MakeClause>
void narrowBySelectedColumn(TForm1 &form, const QString &command, Dialog *dialog, MakeClause makeClause)
{
    const TField *field = form.DBGrid1->SelectedField();
    if (!field)
        return;  // the query is closed: no column to narrow by
    const std::string fieldName = field->FieldName().toStdString();
    const engine::ColumnKind kind = field->Kind();
    dialog->ShowModal();
    if (dialog->ModalResult() == mrCancel)
        return;
    recordRun(*form.Query1, command, [&] {
        form.Query1->Close();
        querytext::setCondition(form.Query1->SQL(), makeClause(fieldName, kind, dialog->Edit1->text().toStdString()));
        form.Query1->OpenReadOnly();
    });
    querytext::refreshEditor(form.Query1->SQL(), form.Memo1->Lines());
}

}  // namespace

void TForm1::Button3Click([[maybe_unused]] QObject *Sender)
{
    narrowBySelectedColumn(*this, QStringLiteral("Search"), Form2,
                           [](const std::string &fieldName, engine::ColumnKind, const std::string &typed) {
                               return querytext::searchClause(fieldName, typed);
                           });
}

void TForm1::Button2Click([[maybe_unused]] QObject *Sender)
{
    narrowBySelectedColumn(*this, QStringLiteral("Filter"), Form3,
                           [this](const std::string &fieldName, engine::ColumnKind kind, const std::string &typed) {
                               // The pattern is written as the database's own string literal; a column that the
                               // database's LIKE does not take as it is (a number on PostgreSQL) is matched as text.
                               const QByteArray literal =
                                   Query1->quoteString(QByteArray::fromStdString(querytext::filterPattern(typed)));
                               const QByteArray operand =
                                   Query1->likeOperand(QByteArray::fromStdString(fieldName), kind);
                               return querytext::filterClause(operand.toStdString(), literal.toStdString());
                           });
}
