#include "platform/GridMessages.h"

#include "platform/Application.h"

void tellReadingStoppedForMemory(qint64 rowsRead)
{
    if (Application == nullptr)
        return;
    Application->MessageBox(
        QStringLiteral("Читання рядків зупинено, щоб пам'яті комп'ютера не забракло. Прочитано рядків: %1.")
            .arg(rowsRead),
        Application->Title(), MB_OK | MB_ICONINFORMATION);
}

void tellSavedBeyondMemory(qint64 rowsSaved, qint64 rowsKept)
{
    if (Application == nullptr)
        return;
    Application->MessageBox(
        QStringLiteral("Збережено рядків: %1. У таблиці лишилися перші %2: решта не вмістилася б у пам'ять.")
            .arg(rowsSaved)
            .arg(rowsKept),
        Application->Title(), MB_OK | MB_ICONINFORMATION);
}

void tellSortingRefusedForMemory()
{
    if (Application == nullptr)
        return;
    Application->MessageBox(QStringLiteral("Рядки не впорядковано: для цього комп'ютерові забракло б пам'яті."),
                            Application->Title(), MB_OK | MB_ICONINFORMATION);
}
