#include "Unit3.h"

TForm3 *Form3 = nullptr;

TForm3::TForm3(QWidget *owner) : TForm(owner)
{
    setupUi(this);
    Loaded();
    setOnShow(this, &TForm3::FormShow);
}

// Every showing starts with an empty edit box.
void TForm3::FormShow([[maybe_unused]] QObject *Sender)
{
    Edit1->clear();
}
