#pragma once

#include "platform/Form.h"
#include "ui_Unit1.h"

// The main window: the query editor, the result grid and the five commands.
class TForm1 : public TForm, public Ui_TForm1
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TForm1)
public:
    explicit TForm1(QWidget *owner = nullptr);

    void Button1Click(QObject *Sender);  // Exit
    void Button2Click(QObject *Sender);  // Filter
    void Button3Click(QObject *Sender);  // Search
    void Button4Click(QObject *Sender);  // Execute
    void Button5Click(QObject *Sender);  // Show all records
};

extern TForm1 *Form1;
