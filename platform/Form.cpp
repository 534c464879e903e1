#include "platform/Form.h"

#include "platform/FormOwner.h"
#include "platform/Handler.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QShowEvent>

namespace {

FormOwner *currentOwner = nullptr;

// Forms after the first belong to the main window: they stay in front of it and add no
// taskbar button.
QWidget *defaultOwnerWindow()
{
    FormOwner *owner = FormOwner::current();
    return owner != nullptr ? owner->MainForm() : nullptr;
}

Qt::WindowFlags formFlags(const QWidget *ownerWindow)
{
    if (ownerWindow == nullptr)
        return Qt::Window;
    // A dialog-type window that still has the sizeable frame with its system menu and the
    // minimize and maximize boxes of an ordinary form.
    return Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
           | Qt::WindowCloseButtonHint;
}

bool takesTabFocus(const QWidget *widget, const QWidget *window)
{
    return (widget->focusPolicy() & Qt::TabFocus) != 0 && widget->isEnabled() && widget->isVisibleTo(window)
           && widget->window() == window;
}

}  // namespace

FormOwner *FormOwner::current() noexcept
{
    return currentOwner;
}

void FormOwner::setCurrent(FormOwner *owner) noexcept
{
    currentOwner = owner;
}

TForm::TForm(QWidget *ownerWindow)
    : QWidget(ownerWindow != nullptr ? ownerWindow : defaultOwnerWindow(),
              formFlags(ownerWindow != nullptr ? ownerWindow : defaultOwnerWindow()))
{
    setVisible(false);
}

TForm::~TForm() = default;

void TForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous() && m_onShow)
        runHandler(this, m_onShow);
}

void TForm::focusForShowing()
{
    // A later showing gives the focus back to the control that had it last; the first goes to
    // the first control in tab order that can take it.
    if (m_lastFocus && takesTabFocus(m_lastFocus, this)) {
        m_lastFocus->setFocus(Qt::ActiveWindowFocusReason);
        return;
    }
    for (QWidget *widget = nextInFocusChain(); widget != nullptr && widget != this;
         widget = widget->nextInFocusChain()) {
        if (takesTabFocus(widget, this)) {
            widget->setFocus(Qt::ActiveWindowFocusReason);
            return;
        }
    }
}

int TForm::ShowModal()
{
    if (m_isModal)
        return m_modalResult;
    // The window to come back to: the active one, or else the main window (activation is
    // asynchronous, so the active window may still be one just hidden).
    QPointer<QWidget> previousWindow = QApplication::activeWindow();
    if (previousWindow == this || (previousWindow && !previousWindow->isVisible()))
        previousWindow = nullptr;
    FormOwner *owner = FormOwner::current();
    if (!previousWindow && owner != nullptr && owner->MainForm() != this)
        previousWindow = owner->MainForm();

    // Application-modal: every other window of the program takes no input while this is up.
    setWindowModality(Qt::ApplicationModal);
    m_isModal = true;
    show();  // OnShow runs here, before the window is on the screen
    raise();
    activateWindow();
    focusForShowing();

    m_modalResult = mrNone;
    QEventLoop loop;
    m_modalLoop = &loop;
    if (m_modalResult == mrNone)
        loop.exec(QEventLoop::DialogExec);
    m_modalLoop = nullptr;
    // The loop also ends when the application ends: that counts as cancelling the dialog.
    if (m_modalResult == mrNone)
        m_modalResult = mrCancel;

    m_lastFocus = focusWidget();
    hide();
    setWindowModality(Qt::NonModal);
    m_isModal = false;
    if (previousWindow && previousWindow->isVisible())
        previousWindow->activateWindow();
    return m_modalResult;
}

void TForm::setModalResult(int result)
{
    m_modalResult = result;
    if (result != mrNone && m_modalLoop != nullptr)
        m_modalLoop->exit(0);
}

void TForm::Close()
{
    close();
}

void TForm::closeEvent(QCloseEvent *event)
{
    if (m_isModal) {
        // The dialog is only hidden, by ShowModal, once its loop has ended.
        event->ignore();
        setModalResult(mrCancel);
        Q_EMIT closed();
        return;
    }
    if (FormOwner *owner = FormOwner::current(); owner != nullptr && owner->MainForm() == this) {
        owner->Terminate();
        // While the loop runs the window stays on the screen until shut-down destroys it.
        if (owner->isRunning())
            event->ignore();
        else
            event->accept();
        Q_EMIT closed();
        return;
    }
    event->accept();
    Q_EMIT closed();
}

void TForm::Loaded()
{
    // In creation order, as the design made them.
    const QList<QWidget *> children = findChildren<QWidget *>();
    for (QWidget *child : children) {
        if (auto *part = dynamic_cast<Loadable *>(child))
            part->Loaded();
    }
}

TButton::TButton(QWidget *parent) : QPushButton(parent)
{
    setAutoDefault(false);
    setDefault(false);
    connect(this, &QPushButton::clicked, this, [this] {
        if (m_modalResult == mrNone)
            return;
        if (auto *form = qobject_cast<TForm *>(window()))
            form->setModalResult(m_modalResult);
    });
}

void TButton::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

TComponent::TComponent(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_DontShowOnScreen);
    setFixedSize(0, 0);
    setFocusPolicy(Qt::NoFocus);
    setVisible(false);
}
