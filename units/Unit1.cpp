#include "Unit1.h"

#include "Unit2.h"
#include "Unit3.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "querytext/Rules.h"

#include <string>

TForm1 *Form1 = nullptr;

namespace {

const QString errorBoxText = QStringLiteral("Невірний запит, або помилка підключення до БД");
const QString errorBoxCaption = QStringLiteral("Помилка!!!");

void showErrorBox()
{
    Application->MessageBox(errorBoxText, errorBoxCaption, MB_OK | MB_ICONERROR);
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
}

void TForm1::Button4Click(QObject *Sender)
{
    try {
        Query1->Close();
        querytext::fillFromEditor(Memo1->Lines(), Query1->SQL());
        Query1->Open();
    } catch (const ENoResultSet &) {
        // The statement ran but has no rows to show (an INSERT, say): say so rather than
        // report a failure for work the database has done.
        QString text = QStringLiteral("Запит виконано.");
        if (Query1->RowsAffected() >= 0)
            text += QStringLiteral(" Змінено рядків: %1.").arg(Query1->RowsAffected());
        Application->MessageBox(text, QStringLiteral("Квелорна"), MB_OK | MB_ICONINFORMATION);
    } catch (...) {
        showErrorBox();
    }
}

void TForm1::Button5Click(QObject *Sender)
{
    try {
        if (Query1->SQL().count() <= 2)
            return;
        Query1->Close();
        querytext::blankCondition(Query1->SQL());
        // Shows what the last command ran: it must never change data, even when the editor's
        // statement that failed to execute was an UPDATE.
        Query1->OpenReadOnly();
        querytext::refreshEditor(Query1->SQL(), Memo1->Lines());
    } catch (...) {
        showErrorBox();
    }
}

void TForm1::Button1Click(QObject *Sender)
{
    Close();
}

// Search and Filter catch nothing: their failures reach the general error display.
void TForm1::Button3Click(QObject *Sender)
{
    const TField *field = DBGrid1->SelectedField();
    if (!field)
        return;  // the query is closed: no column to search
    const std::string fieldName = field->FieldName().toStdString();
    Form2->ShowModal();
    if (Form2->ModalResult() == mrCancel)
        return;
    Query1->Close();
    querytext::setCondition(Query1->SQL(),
                            querytext::searchClause(fieldName, Form2->Edit1->text().toStdString()));
    Query1->OpenReadOnly();
    querytext::refreshEditor(Query1->SQL(), Memo1->Lines());
}

void TForm1::Button2Click(QObject *Sender)
{
    const TField *field = DBGrid1->SelectedField();
    if (!field)
        return;  // the query is closed: no column to filter
    const std::string fieldName = field->FieldName().toStdString();
    Form3->ShowModal();
    if (Form3->ModalResult() == mrCancel)
        return;
    Query1->Close();
    const std::string pattern = querytext::filterPattern(Form3->Edit1->text().toStdString());
    const QByteArray literal = Query1->quoteString(QByteArray::fromStdString(pattern));
    querytext::setCondition(Query1->SQL(), querytext::filterClause(fieldName, literal.toStdString()));
    Query1->OpenReadOnly();
    querytext::refreshEditor(Query1->SQL(), Memo1->Lines());
}
