#pragma once

#include "platform/Form.h"
#include "ui_Unit3.h"

// The filter dialog: asks for the value of the selected column.
class TForm3 : public TForm, public Ui_TForm3
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TForm3)
public:
    explicit TForm3(QWidget *owner = nullptr);

    void FormShow(QObject *Sender);
};

extern TForm3 *Form3;
