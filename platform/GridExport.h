#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>

class QPoint;
class QTableView;
class QWidget;

namespace engine {
class RowCache;
}

// Rows taken out of the grid: copied to the clipboard as text a spreadsheet pastes into the same
// cells, or saved as a CSV file. Values are taken as the grid shows them (UTF-8 text, a NULL as
// nothing, an empty text as "", a binary value in the driver's text form), never converted
// again; a file keeps a text's bytes even where they are not UTF-8.
namespace gridexport {

// The tab-separated text spreadsheets read (LibreOffice Calc's paste): fields separated by a
// tab, lines by LF; a value holding a tab, a line break or a double quote is put in double
// quotes with its quotes doubled; a NULL is an empty field.
void appendTsvField(QByteArray &out, QByteArrayView value);
// RFC 4180: fields separated by a comma, every line ended by CR LF; a value holding a comma, a
// double quote or a line break is put in double quotes with its quotes doubled.
void appendCsvField(QByteArray &out, QByteArrayView value);

enum class Format { Tsv, Csv };
void appendTitles(QByteArray &out, const QStringList &titles, Format format);
void appendRow(QByteArray &out, const engine::RowCache &rows, qint64 row, Format format);

// The grid's commands, as the context menu and the keys give them; the grid is the view of a
// DBGridModel.
void copyCell(QTableView &grid);           // the current cell's value alone, as it is
void copyRow(QTableView &grid);            // the current row, tab-separated
void copyAllWithTitles(QTableView &grid);  // the titles and every row; the rest is read first
void saveAsCsv(QTableView &grid);          // asks for a file, then writes the titles and every row
void viewValue(QTableView &grid);          // the current cell's whole value in a window of its own
// The context menu at a point of the screen: the command picked from it (None when closed
// without one). The grid runs it within its handler boundary.
enum class Command { None, CopyCell, CopyRow, CopyAllWithTitles, ViewValue, SaveAsCsv };
Command chooseFromContextMenu(QTableView &grid, const QPoint &globalPosition);
void runCommand(QTableView &grid, Command command);

// The file dialog's answer, for tests: the chosen file name, empty for Cancel. Without a hook
// the platform's save dialog asks.
using SaveFileNameHook = std::function<QString(QWidget *parent, const QString &suggested)>;
void setSaveFileNameHook(SaveFileNameHook hook);

}  // namespace gridexport
