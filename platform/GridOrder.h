#pragma once

#include "engine/Driver.h"
#include "engine/RowCache.h"

#include <QCollator>

#include <limits>
#include <optional>
#include <vector>

// The order of a result's rows by one column's values, for the grid's title clicks: the numbers
// of the cache's rows, in the order they are to be shown. Rows of equal values keep the order
// the statement gave them, in either direction; a NULL comes first going up and last going down.
//
// - A number column compares numbers by their value, exactly (a decimal of many digits, a big
//   integer), -Infinity below every number, Infinity above, NaN above Infinity (PostgreSQL's
//   order); a value that is no number (SQLite keeps whatever a column is given) comes after
//   the numbers, by its bytes, as SQLite orders a text after a number.
// - A text column compares by the collator (the user's locale).
// - A binary column compares by the bytes, a shorter value before a longer one it begins.
// - Any other column: as numbers when every value is one (SQLite's expressions), otherwise
//   as text.
namespace gridorder {

enum class Direction { Ascending, Descending };

// Nothing when sorting would take more than maxBytes of memory beyond the cache (the column's
// keys: about 130 bytes a row and three times the text's bytes for a text, 40 bytes a row for
// a number).
std::optional<std::vector<quint32>> sortedRows(const engine::RowCache &rows, int column, engine::ColumnKind kind,
                                               Direction direction, const QCollator &collator = QCollator(),
                                               qint64 maxBytes = std::numeric_limits<qint64>::max());

// The threads a sort of this many rows uses (one below a size where more do not pay).
int threadsFor(qint64 rowCount);
// For measuring: at most so many threads from now on; 0 gives back the choice by size.
void setThreadLimit(int threads);

}  // namespace gridorder
