#pragma once

#include <QtGlobal>

// The boxes of the grid and of what reads its rows for it (Ctrl+End, the copies and the file).

// The box that says a reading of rows stopped before the computer would run short of memory.
void tellReadingStoppedForMemory(qint64 rowsRead);
// The box that says a file has every row of a result, the grid only the first that fit in memory.
void tellSavedBeyondMemory(qint64 rowsSaved, qint64 rowsKept);
// The box that says the rows were left unsorted, for sorting them would take too much memory.
void tellSortingRefusedForMemory();
