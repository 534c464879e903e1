#pragma once

class TForm;

// What a form asks of the object that owns the program's windows: which form is the main window,
// and ending the program when that one closes. The application object names itself here while it
// lives; with none, a form is a window of its own and closing it ends nothing.
class FormOwner
{
public:
    virtual TForm *MainForm() const = 0;
    virtual void Terminate() = 0;
    virtual bool isRunning() const noexcept = 0;

    static FormOwner *current() noexcept;
    static void setCurrent(FormOwner *owner) noexcept;

protected:
    ~FormOwner() = default;
};
