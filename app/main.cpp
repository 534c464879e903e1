#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"
#include "platform/Application.h"

#include <exception>

int main(int argc, char **argv)
{
    // Destroyed on the way out of main: the forms go first, the last created first (Form3,
    // Form2, Form1, which closes Query1 and the connection), then the session.
    TApplication application(argc, argv);

    Application->Initialize();
    Application->MainFormOnTaskBar = true;
    try {
        Application->CreateForm(Form1);
        Application->CreateForm(Form2);
        Application->CreateForm(Form3);
    } catch (const std::exception &failure) {
        return ShowStartupFailure(failure);
    }
    Application->Run();
    return 0;
}
