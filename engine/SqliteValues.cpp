#include "engine/SqliteCursor.h"

#include "engine/RealText.h"
#include "engine/RowCache.h"

#include <charconv>

// The values of a row as SQLite's text form. SQLite would write every number itself on
// sqlite3_column_text, and keep a text copy of it in the statement; integers and REALs are written
// here instead, to the same bytes.

namespace engine::sqlite {

namespace {

// writeSqliteReal() was proven byte for byte against the text of SQLite 3.40; another release of
// the library may write REALs otherwise, so there the library writes them.
bool writesRealsItself()
{
    static const bool isProvenRelease = sqlite3_libversion_number() / 1000 == 3040;
    return isProvenRelease;
}

void appendLibraryText(RowCache &into, sqlite3_value *value)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(value));
    into.appendValue(text, sqlite3_value_bytes(value));
}

// A BLOB is no text: it shows as 0x and upper-case hex digits, whatever bytes it holds.
void appendBlob(RowCache &into, sqlite3_value *value, std::string &buffer)
{
    const auto *bytes = static_cast<const unsigned char *>(sqlite3_value_blob(value));
    const int length = sqlite3_value_bytes(value);
    static constexpr char digits[] = "0123456789ABCDEF";
    buffer.assign("0x");
    buffer.reserve(2 + 2 * size_t(length));
    for (int i = 0; i < length; ++i) {
        buffer.push_back(digits[bytes[i] >> 4]);
        buffer.push_back(digits[bytes[i] & 0x0F]);
    }
    into.appendValue(buffer.data(), qsizetype(buffer.size()));
}

void appendReal(RowCache &into, sqlite3_value *value)
{
    char text[realTextCapacity];
    const std::size_t length = writesRealsItself() ? writeSqliteReal(sqlite3_value_double(value), text) : 0;
    if (length == 0)
        appendLibraryText(into, value);  // a value only the library's rounding decides
    else
        into.appendValue(text, qsizetype(length));
}

}  // namespace

// Each value is taken once as the statement's own sqlite3_value: one call into the library for
// the column, then cheap reads of it (the connection is one thread's at a time, which such a
// value needs).
void appendRow(RowCache &into, sqlite3_stmt *statement, int columnCount, std::string &buffer)
{
    into.beginRow();
    for (int column = 0; column < columnCount; ++column) {
        sqlite3_value *value = sqlite3_column_value(statement, column);
        switch (sqlite3_value_type(value)) {
        case SQLITE_NULL:
            into.appendNull();
            break;
        case SQLITE_BLOB:
            appendBlob(into, value, buffer);
            break;
        case SQLITE_INTEGER: {
            char digits[24];
            const char *end = std::to_chars(digits, digits + sizeof digits, sqlite3_value_int64(value)).ptr;
            into.appendValue(digits, end - digits);
            break;
        }
        case SQLITE_FLOAT:
            appendReal(into, value);
            break;
        default:
            appendLibraryText(into, value);
            break;
        }
    }
    into.endRow();
}

}  // namespace engine::sqlite
