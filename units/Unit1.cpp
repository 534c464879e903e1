#include "Unit1.h"

#include "Unit2.h"
#include "Unit3.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "platform/Handler.h"
#include "platform/History.h"
#include "platform/Running.h"
#include "querytext/Rules.h"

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

} // namespace

TForm1::TForm1(QWidget *owner) : TForm(owner)
{
    setupUi(this);
    Loaded();  // Database1 connects here, after the login; a failure leaves the constructor
    connectHandler(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connectHandler(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connectHandler(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connectHandler(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connectHandler(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    // Exit ends the program even while a statement runs: the statement is cancelled first.
    running::keepLiveWhileRunning(Button1);
    attachHistory(*this, *Memo1);
}

void TForm1::Button4Click([[maybe_unused]] QObject *Sender)
{
    try {
        recordRun(*Query1, QStringLiteral("Execute"), [this] {
            Query1->Close();
            querytext::fillFromEditor(Memo1->Lines(), Query1->SQL());
            Query1->Open();
        }, Memo1->toPlainText());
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
    dialog->ShowModal();
    if (dialog->ModalResult() == mrCancel)
        return;
    recordRun(*form.Query1, command, [&] {
        form.Query1->Close();
        querytext::setCondition(form.Query1->SQL(),
                                makeClause(fieldName, dialog->Edit1->text().toStdString()));
        form.Query1->OpenReadOnly();
    });
    querytext::refreshEditor(form.Query1->SQL(), form.Memo1->Lines());
}

} // namespace

void TForm1::Button3Click([[maybe_unused]] QObject *Sender)
{
    narrowBySelectedColumn(*this, QStringLiteral("Search"), Form2, [](const std::string &fieldName, const std::string &typed) {
        return querytext::searchClause(fieldName, typed);
    });
}

void TForm1::Button2Click([[maybe_unused]] QObject *Sender)
{
    narrowBySelectedColumn(*this, QStringLiteral("Filter"), Form3, [this](const std::string &fieldName, const std::string &typed) {
        // The pattern is written as the database's own string literal.
        const QByteArray literal =
            Query1->quoteString(QByteArray::fromStdString(querytext::filterPattern(typed)));
        return querytext::filterClause(fieldName, literal.toStdString());
    });
}
