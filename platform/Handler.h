#pragma once

// The handler boundary: every event handler of a window runs inside it, so that no C++ exception
// ever unwinds through Qt's frames; what escapes a handler goes to the general error display.

#include <QObject>

#include <exception>

void handleFailureAt(QObject *catcher, const std::exception &failure);  // → Application->HandleException
void handleUnknownFailureAt(QObject *catcher);

// Runs one event handler of a window and catches what escapes it at the handler's boundary, so
// that no C++ exception ever unwinds through Qt's frames; the failure goes to the general error
// display with the window as catcher.
template <class Callable> void runHandler(QObject *catcher, Callable &&handler) noexcept
{
    try {
        handler();
    } catch (const std::exception &failure) {
        handleFailureAt(catcher, failure);
    } catch (...) {
        handleUnknownFailureAt(catcher);
    }
}

// Connects a signal to a handler of a form, with the handler boundary around it. The handler
// gets the sender, as the windows' handlers expect: void Button4Click(QObject *Sender).
template <class Sender, class Signal, class Form>
void connectHandler(Sender *sender, Signal signal, Form *form, void (Form::*handler)(QObject *))
{
    QObject::connect(sender, signal, form,
                     [sender, form, handler] { runHandler(form, [&] { (form->*handler)(sender); }); });
}
