// The engine's text of a REAL against SQLite's own (sqlite3_column_text of the value bound to
// SELECT ?1): an input of 8 bytes is a double's bit pattern, any other a decimal text parsed with
// strtod. Stops on the first value whose text differs; one the writer leaves to the library is
// fine.
#include "engine/RealText.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

sqlite3_stmt *selectStatement()
{
    static sqlite3_stmt *statement = [] {
        sqlite3 *db = nullptr;
        sqlite3_stmt *prepared = nullptr;
        if (sqlite3_open(":memory:", &db) != SQLITE_OK
            || sqlite3_prepare_v2(db, "SELECT ?1", -1, &prepared, nullptr) != SQLITE_OK)
            std::abort();
        return prepared;
    }();
    return statement;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    double value = 0;
    if (size == sizeof value) {
        std::memcpy(&value, data, sizeof value);
    } else {
        const std::string text(reinterpret_cast<const char *>(data), std::min<std::size_t>(size, 64));
        value = std::strtod(text.c_str(), nullptr);
    }
    char ours[engine::realTextCapacity];
    const std::size_t length = engine::writeSqliteReal(value, ours);
    if (length == 0)
        return 0;
    sqlite3_stmt *select = selectStatement();
    sqlite3_bind_double(select, 1, value);
    sqlite3_step(select);
    const auto *library = reinterpret_cast<const char *>(sqlite3_column_text(select, 0));
    const int libraryLength = sqlite3_column_bytes(select, 0);
    if (library == nullptr || std::size_t(libraryLength) != length || std::memcmp(library, ours, length) != 0) {
        std::fprintf(stderr, "%.17g: SQLite writes %s, ours %.*s\n", value, library ? library : "NULL", int(length),
                     ours);
        std::abort();
    }
    sqlite3_reset(select);
    return 0;
}
