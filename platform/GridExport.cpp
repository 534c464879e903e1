#include "platform/GridExport.h"

#include "engine/RowCache.h"
#include "platform/DBGridModel.h"
#include "platform/Exceptions.h"
#include "platform/GridMessages.h"
#include "platform/ValueViewer.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QSaveFile>
#include <QTableView>

namespace gridexport {

namespace {

SaveFileNameHook saveFileNameHook;
QString lastSaveDirectory;  // where the last file went, for the next one

// A file is written in pieces of about this size: the whole text is never held at once.
constexpr qsizetype writeChunkBytes = qsizetype(1) << 20;

// The open query a grid shows, or nullptr while it shows none.
TQuery *shownQuery(const QTableView &grid)
{
    const auto *model = qobject_cast<const DBGridModel *>(grid.model());
    if (!model || !model->isOpen() || !model->query() || !model->query()->Active())
        return nullptr;
    return model->query();
}

// The cache's row of a row of the grid: the grid may show the rows sorted.
qint64 cacheRowOf(const QTableView &grid, qint64 row)
{
    const auto *model = qobject_cast<const DBGridModel *>(grid.model());
    return model ? model->cacheRow(row) : row;
}

enum class ReadResult { Done, Stopped, OverBudget };

// Reads the rest of the result into the cache, with the running window (Ctrl+End's reading).
// Esc either throws ECancelled or returns Stopped, depending on when it came.
ReadResult readRest(TQuery &query)
{
    if (query.isAllFetched())
        return ReadResult::Done;
    const QPointer<TQuery> guard(&query);
    const bool isWithinBudget = query.fetchAll();
    if (!guard || !guard->Active())
        return ReadResult::Stopped;
    if (!isWithinBudget)
        return ReadResult::OverBudget;
    return guard->isAllFetched() ? ReadResult::Done : ReadResult::Stopped;
}

void setClipboardText(const QByteArray &utf8)
{
    QGuiApplication::clipboard()->setText(QString::fromUtf8(utf8));
}

QString askSaveFileName(QWidget *parent)
{
    // The user's home, or where the last file went in this run: never the program's working
    // directory, which the user did not choose.
    const QString directory = lastSaveDirectory.isEmpty() ? QDir::homePath() : lastSaveDirectory;
    const QString suggested = QDir(directory).filePath(QStringLiteral("result.csv"));
    if (saveFileNameHook)
        return saveFileNameHook(parent, suggested);
    QFileDialog dialog(parent, QStringLiteral("Зберегти як CSV"), suggested, QStringLiteral("CSV (*.csv)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

// The file being saved: written in pieces, under a temporary name beside the chosen one until
// every row is in, so a cancelled or failed save leaves nothing under the chosen name.
class CsvWriter
{
public:
    explicit CsvWriter(const QString &fileName) : m_file(fileName)
    {
        // A pipe, a device or a socket under that name would be replaced by a regular file (the
        // file is renamed over it); writing into it instead could wait for a reader forever or
        // write over a disk. Neither is a save: it is refused.
        if (const QFileInfo existing(fileName); existing.exists() && !existing.isFile())
            fail(QStringLiteral("це не звичайний файл, а канал, пристрій чи сокет"));
        m_file.setDirectWriteFallback(false);
        // Unbuffered: the pieces go straight to the system, so a failure (a full disk) is told
        // with the system's reason, not lost in a later flush.
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            fail();
        m_buffer.reserve(writeChunkBytes + writeChunkBytes / 4);
    }

    QByteArray &buffer() { return m_buffer; }
    void flushIfFull()
    {
        if (m_buffer.size() >= writeChunkBytes)
            flush();
    }
    void commit()
    {
        flush();
        if (!m_file.commit())
            fail();
    }

private:
    void flush()
    {
        // A write the system takes only in part (the disk filled up on the way) is followed by
        // one for the rest, whose failure carries the system's reason.
        for (qsizetype written = 0; written < m_buffer.size();) {
            const qint64 count = m_file.write(m_buffer.constData() + written, m_buffer.size() - written);
            if (count <= 0)
                fail();
            written += qsizetype(count);
        }
        m_buffer.clear();
    }
    [[noreturn]] void fail() { fail(m_file.errorString()); }
    [[noreturn]] void fail(const QString &reason)
    {
        throw Exception(
            QStringLiteral("Файл %1 не записано: %2").arg(QDir::toNativeSeparators(m_file.fileName()), reason));
    }

    QSaveFile m_file;
    QByteArray m_buffer;
};

QStringList titlesOf(const TQuery &query)
{
    QStringList titles;
    for (const TField &field : query.Fields())
        titles << field.FieldName();
    return titles;
}

}  // namespace

void copyCell(QTableView &grid)
{
    const TQuery *query = shownQuery(grid);
    const QModelIndex current = grid.currentIndex();
    if (!query || !current.isValid())
        return;
    const engine::RowCache &rows = query->rows();
    if (current.row() >= rows.rowCount() || current.column() >= rows.columnCount())
        return;  // the blank row of an empty result
    const QByteArrayView value = rows.value(cacheRowOf(grid, current.row()), current.column());
    QGuiApplication::clipboard()->setText(QString::fromUtf8(value));
}

void copyRow(QTableView &grid)
{
    const TQuery *query = shownQuery(grid);
    const QModelIndex current = grid.currentIndex();
    if (!query || !current.isValid() || current.row() >= query->rows().rowCount())
        return;
    QByteArray text;
    appendRow(text, query->rows(), cacheRowOf(grid, current.row()), Format::Tsv);
    text.chop(1);  // one row pastes as one line, without a break after it
    setClipboardText(text);
}

void copyAllWithTitles(QTableView &grid)
{
    const QPointer<TQuery> query = shownQuery(grid);
    if (!query)
        return;
    const ReadResult read = readRest(*query);
    if (read == ReadResult::Stopped || !query || !query->Active())
        return;  // Esc: the clipboard keeps what it had
    if (read == ReadResult::OverBudget) {
        // The clipboard's text is held whole in memory: the rows that fit are copied.
        tellReadingStoppedForMemory(query->rows().rowCount());
        if (!query || !query->Active())
            return;
    }
    QByteArray text;
    appendTitles(text, titlesOf(*query), Format::Tsv);
    // In the order the grid shows.
    const engine::RowCache &rows = query->rows();
    for (qint64 row = 0; row < rows.rowCount(); ++row)
        appendRow(text, rows, cacheRowOf(grid, row), Format::Tsv);
    setClipboardText(text);
}

void saveAsCsv(QTableView &grid)
{
    const QPointer<TQuery> query = shownQuery(grid);
    if (!query)
        return;
    const QString fileName = askSaveFileName(grid.window());
    if (fileName.isEmpty() || !query || !query->Active())
        return;
    lastSaveDirectory = QFileInfo(fileName).absolutePath();

    CsvWriter file(fileName);
    appendTitles(file.buffer(), titlesOf(*query), Format::Csv);
    // The rows that fit the cache are read into it (the grid shows them then); any beyond the
    // budget pass through to the file without being kept.
    const ReadResult read = readRest(*query);
    if (read == ReadResult::Stopped || !query || !query->Active())
        return;
    const engine::RowCache &rows = query->rows();
    for (qint64 row = 0; row < rows.rowCount(); ++row) {
        appendRow(file.buffer(), rows, cacheRowOf(grid, row), Format::Csv);  // as the grid shows
        file.flushIfFull();
    }
    qint64 passedThrough = 0;
    if (read == ReadResult::OverBudget) {
        const bool isWhole = query->streamRest([&file, &passedThrough](const engine::RowCache &batch) {
            for (qint64 row = 0; row < batch.rowCount(); ++row) {
                appendRow(file.buffer(), batch, row, Format::Csv);
                file.flushIfFull();
            }
            passedThrough += batch.rowCount();
        });
        if (!isWhole)
            return;
    }
    file.commit();
    if (passedThrough == 0 || !query)
        return;
    // The file has every row; the grid only those that fit in memory, and it has no way to show
    // the others again: the user learns that here.
    const qint64 kept = query->rows().rowCount();
    tellSavedBeyondMemory(kept + passedThrough, kept);
}

namespace {

// The current cell when it holds a value (not NULL, not the blank row of an empty result).
bool currentValue(const QTableView &grid, const TQuery *&query, QModelIndex &current)
{
    query = shownQuery(grid);
    current = grid.currentIndex();
    if (!query || !current.isValid())
        return false;
    const engine::RowCache &rows = query->rows();
    return current.row() < rows.rowCount() && current.column() < rows.columnCount()
           && !rows.isNull(cacheRowOf(grid, current.row()), current.column());
}

}  // namespace

void viewValue(QTableView &grid)
{
    const TQuery *query = nullptr;
    QModelIndex current;
    if (!currentValue(grid, query, current))
        return;
    const TField &field = query->Fields().at(current.column());
    ValueViewer viewer(field.FieldName(), query->rows().value(cacheRowOf(grid, current.row()), current.column()),
                       field.Kind() != engine::ColumnKind::Text, grid.window());
    viewer.exec();
}

Command chooseFromContextMenu(QTableView &grid, const QPoint &globalPosition)
{
    QMenu menu(&grid);
    QAction *copy = menu.addAction(QStringLiteral("Копіювати"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);  // a hint in the menu; the grid takes the keys
    QAction *copyRowAction = menu.addAction(QStringLiteral("Копіювати рядок"));
    QAction *copyAll = menu.addAction(QStringLiteral("Копіювати все з заголовками"));
    menu.addSeparator();
    QAction *view = menu.addAction(QStringLiteral("Переглянути значення…"));
    QAction *save = menu.addAction(QStringLiteral("Зберегти як CSV…"));
    const bool isOpen = shownQuery(grid) != nullptr;
    for (QAction *action : menu.actions())
        action->setEnabled(isOpen);
    const TQuery *query = nullptr;
    QModelIndex current;
    view->setEnabled(currentValue(grid, query, current));

    const QAction *chosen = menu.exec(globalPosition);
    if (chosen == copy)
        return Command::CopyCell;
    if (chosen == copyRowAction)
        return Command::CopyRow;
    if (chosen == copyAll)
        return Command::CopyAllWithTitles;
    if (chosen == view)
        return Command::ViewValue;
    if (chosen == save)
        return Command::SaveAsCsv;
    return Command::None;
}

void runCommand(QTableView &grid, Command command)
{
    switch (command) {
    case Command::None:
        break;
    case Command::CopyCell:
        copyCell(grid);
        break;
    case Command::CopyRow:
        copyRow(grid);
        break;
    case Command::CopyAllWithTitles:
        copyAllWithTitles(grid);
        break;
    case Command::ViewValue:
        viewValue(grid);
        break;
    case Command::SaveAsCsv:
        saveAsCsv(grid);
        break;
    }
}

void setSaveFileNameHook(SaveFileNameHook hook)
{
    saveFileNameHook = std::move(hook);
}

}  // namespace gridexport
