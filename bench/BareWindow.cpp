// A bare Qt window with the main window's widgets at their places: an editor with three lines, a
// table with one blank cell, five buttons. Nothing else happens at its start.
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Квелорна"));
    window.resize(619, 367);
    auto *editor = new QPlainTextEdit(&window);
    editor->setGeometry(8, 8, 601, 153);
    editor->setPlainText(QStringLiteral("SELECT <поля>\nFROM <з якої таблиці>\nWHERE <умова>"));
    auto *table = new QTableView(&window);
    table->setGeometry(8, 176, 601, 137);
    auto *model = new QStandardItemModel(1, 1, &window);
    table->setModel(model);
    const struct
    {
        const char *text;
        int left;
        int width;
    } buttons[] = {{"Вихід", 534, 75},
                   {"Фільтр", 206, 75},
                   {"Пошук", 107, 75},
                   {"Виконати", 8, 75},
                   {"Показати всі записи", 304, 121}};
    for (const auto &button : buttons)
        (new QPushButton(QString::fromUtf8(button.text), &window))->setGeometry(button.left, 328, button.width, 25);
    window.show();
    return application.exec();
}
