// The text of rows taken out of the grid: tab-separated for the clipboard, CSV for a file.
#include "platform/GridExport.h"

#include "engine/RowCache.h"

namespace gridexport {

namespace {

// The cell's bytes as the grid shows them: text that is not valid UTF-8 shows (and so goes to the
// clipboard) with replacement characters.
QByteArrayView shownBytes(QByteArrayView value, QByteArray &converted)
{
    if (value.isValidUtf8())
        return value;
    converted = QString::fromUtf8(value).toUtf8();
    return converted;
}

bool needsQuotes(QByteArrayView value, QByteArrayView specials)
{
    for (const char c : value) {
        if (specials.contains(c))
            return true;
    }
    return false;
}

void appendQuoted(QByteArray &out, QByteArrayView value)
{
    out += '"';
    qsizetype from = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == '"') {
            out.append(value.sliced(from, i + 1 - from));
            out += '"';
            from = i + 1;
        }
    }
    out.append(value.sliced(from));
    out += '"';
}

void appendField(QByteArray &out, QByteArrayView value, Format format)
{
    if (format == Format::Tsv)
        appendTsvField(out, value);
    else
        appendCsvField(out, value);
}

QByteArrayView separatorOf(Format format)
{
    return format == Format::Tsv ? QByteArrayView("\t") : QByteArrayView(",");
}

QByteArrayView lineEndOf(Format format)
{
    return format == Format::Tsv ? QByteArrayView("\n") : QByteArrayView("\r\n");
}

}  // namespace

void appendTsvField(QByteArray &out, QByteArrayView value)
{
    if (needsQuotes(value, "\t\r\n\""))
        appendQuoted(out, value);
    else
        out.append(value);
}

void appendCsvField(QByteArray &out, QByteArrayView value)
{
    if (needsQuotes(value, ",\r\n\""))
        appendQuoted(out, value);
    else
        out.append(value);
}

void appendTitles(QByteArray &out, const QStringList &titles, Format format)
{
    for (qsizetype column = 0; column < titles.size(); ++column) {
        if (column > 0)
            out.append(separatorOf(format));
        appendField(out, titles[column].toUtf8(), format);
    }
    out.append(lineEndOf(format));
}

void appendRow(QByteArray &out, const engine::RowCache &rows, qint64 row, Format format)
{
    QByteArray converted;
    for (int column = 0; column < rows.columnCount(); ++column) {
        if (column > 0)
            out.append(separatorOf(format));
        if (rows.isNull(row, column))
            continue;  // NULL: nothing between the separators
        const QByteArrayView value = rows.value(row, column);
        if (value.isEmpty()) {
            out.append("\"\"");  // the empty text, told apart from NULL as psql's CSV does
            continue;
        }
        // A file takes the database's bytes as they are, UTF-8 or not; the clipboard holds
        // Unicode text, so there bytes that are not UTF-8 go as the grid shows them.
        appendField(out, format == Format::Csv ? value : shownBytes(value, converted), format);
    }
    out.append(lineEndOf(format));
}

}  // namespace gridexport
