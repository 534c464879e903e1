#pragma once

#include <cstddef>

namespace engine {

// SQLite's text form of a REAL, as sqlite3_column_text gives it (SQLite 3.40): 15 significant
// digits, rounded; a plain decimal from 1e-4 up to below 1e15 ("0.0001", "100.0",
// "999999999999999.0"), the exponent form beyond ("1.0e+15", "1.5e-05", "1.79769313486232e+308",
// at least two exponent digits); trailing zeros dropped, but always a digit after the point;
// "Inf" and "-Inf"; -0.0 as "0.0".
//
// The library's own digits come from an inexact computation: for a value whose digits beyond the
// 15th lie very close to a half, it may round either way. For such a value, for a NaN (which
// SQLite never hands out as a REAL), and for every value where long double is no wider than
// double, this returns 0: only the library can tell. Otherwise it writes the text to `out`, which
// holds at least realTextCapacity bytes, and returns its length.
inline constexpr std::size_t realTextCapacity = 32;
std::size_t writeSqliteReal(double value, char *out);

}  // namespace engine
