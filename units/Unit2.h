#pragma once

#include "platform/Form.h"
#include "ui_Unit2.h"

// The search dialog: asks for the value of the selected column.
class TForm2 : public TForm, public Ui_TForm2
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TForm2)
public:
    explicit TForm2(QWidget *owner = nullptr);

    void FormShow(QObject *Sender);
};

extern TForm2 *Form2;
