#pragma once

#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <exception>
#include <functional>

class QEventLoop;

// What a modal form ended with.
enum ModalResults : int { mrNone = 0, mrOk = 1, mrCancel = 2 };

// The base of the program's windows. A form is created hidden; ShowModal runs it as a modal
// dialog until its ModalResult is set (by a button with a modal result, or 2 by closing it).
class TForm : public QWidget
{
    Q_OBJECT
public:
    explicit TForm(QWidget *ownerWindow = nullptr);
    ~TForm() override;

    int ShowModal();
    int ModalResult() const noexcept { return m_modalResult; }
    void setModalResult(int result);
    bool isShowingModal() const noexcept { return m_isModal; }
    void Close();

    // Tells every component of the form that loading has finished (a connection that is
    // designed connected opens here). A form's constructor calls it after setupUi().
    void Loaded();

    // The OnShow event: runs before the window is put on the screen.
    template <class Form> void setOnShow(Form *form, void (Form::*handler)(QObject *))
    {
        m_onShow = [form, handler] { (form->*handler)(form); };
    }

Q_SIGNALS:
    void closed();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void focusForShowing();

    std::function<void()> m_onShow;
    int m_modalResult = 0;
    bool m_isModal = false;
    QEventLoop *m_modalLoop = nullptr;
    QPointer<QWidget> m_lastFocus;
};

// A push button that can end its form's modal loop: clicking one whose ModalResult is not 0 sets
// the form's ModalResult. Enter or Return while it has the focus presses it.
class TButton : public QPushButton
{
    Q_OBJECT
    Q_PROPERTY(int ModalResult READ ModalResult WRITE setModalResult)
public:
    explicit TButton(QWidget *parent = nullptr);
    int ModalResult() const noexcept { return m_modalResult; }
    void setModalResult(int result) { m_modalResult = result; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    int m_modalResult = 0;
};

// A part of a window's design that learns when the whole design has been loaded: a connection
// designed connected opens then, a data source or a grid finds its partner by name.
class Loadable
{
public:
    virtual ~Loadable() = default;
    virtual void Loaded() = 0;
};

// A component of a form that has no visible part (a connection, a query, a data source). It sits
// in the window's design like a control, never shows, and learns when loading has finished.
class TComponent : public QWidget, public Loadable
{
    Q_OBJECT
public:
    explicit TComponent(QWidget *parent = nullptr);
    void Loaded() override {}
};
