// The input gate of a running command: what reaches the program's windows while it waits.
#include "platform/Running.h"

#include "platform/RunningState.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

namespace running {

namespace detail {

namespace {

const char *const liveProperty = "kvelorna_liveWhileRunning";

bool isInsideWindow(const QObject *object, const QWidget *window)
{
    const auto *widget = qobject_cast<const QWidget *>(object);
    return window != nullptr && widget != nullptr && widget->window() == window;
}

bool isLive(const QObject *object)
{
    if (current != nullptr && isInsideWindow(object, current->window))
        return true;
    for (const QObject *at = object; at != nullptr; at = at->parent()) {
        if (at->property(liveProperty).toBool())
            return true;
        if (const auto *widget = qobject_cast<const QWidget *>(at); widget && widget->isWindow())
            break;
    }
    return false;
}

// A key or click that is dropped gives a sign, at most a few times a second.
void ringBell()
{
    if (current == nullptr)
        return;
    if (current->sinceBell.isValid() && current->sinceBell.elapsed() < 300)
        return;
    current->sinceBell.start();
    QApplication::beep();
}

bool dropInput(QObject *watched, QEvent *event)
{
    if (isLive(watched))
        return false;
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress)
        ringBell();
    return true;
}

}  // namespace

bool InputGate::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
        if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
            cancel();
            return true;
        }
        break;
    default:
        break;
    }
    // The window system's input reaches a window first, which hands it on to the widget
    // under the pointer (or with the focus); that widget's turn comes through here again.
    // Dropped at the window, a click would never reach a live control.
    if (watched->isWindowType())
        return false;
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
        return dropInput(watched, event);
    case QEvent::ShortcutOverride:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::InputMethod:
    case QEvent::Drop:
        return !isLive(watched);
    case QEvent::Close: {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget == nullptr || !widget->isWindow())
            return false;
        if (current != nullptr && widget == current->window)
            cancel();
        else if (widget == mainWindow)
            quit();
        event->ignore();
        return true;
    }
    default:
        return false;
    }
}

}  // namespace detail

void keepLiveWhileRunning(QWidget *control)
{
    control->setProperty(detail::liveProperty, true);
}

}  // namespace running
