#include "Unit2.h"

TForm2 *Form2 = nullptr;

TForm2::TForm2(QWidget *owner) : TForm(owner)
{
    setupUi(this);
    Loaded();
    setOnShow(this, &TForm2::FormShow);
}

// Every showing starts with an empty edit box.
void TForm2::FormShow([[maybe_unused]] QObject *Sender)
{
    Edit1->clear();
}
