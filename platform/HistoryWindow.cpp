#include "platform/HistoryWindow.h"

#include "platform/Memo.h"
#include "ui_HistoryWindow.h"

#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

namespace {

// What a row shows of a text: its first lines, on one line.
QString firstLines(const QString &text)
{
    constexpr int shownLines = 3;
    constexpr int shownChars = 300;
    QString shown;
    int lines = 0;
    qsizetype start = 0;
    while (lines < shownLines && start <= text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        const QStringView line = QStringView(text).mid(start, end - start).trimmed();
        if (!line.isEmpty()) {
            if (!shown.isEmpty())
                shown += QStringLiteral("  ↵  ");
            shown += line;
            ++lines;
        }
        if (shown.size() > shownChars || end >= text.size())
            break;
        start = end + 1;
    }
    if (shown.size() > shownChars)
        shown = shown.left(shownChars) + QChar(0x2026);
    return shown;
}

QString commandText(const QString &command)
{
    if (command == QLatin1String("Execute"))
        return QStringLiteral("Виконати");
    if (command == QLatin1String("Search"))
        return QStringLiteral("Пошук");
    if (command == QLatin1String("Filter"))
        return QStringLiteral("Фільтр");
    if (command == QLatin1String("ShowAll"))
        return QStringLiteral("Показати всі записи");
    return command;
}

}  // namespace

// --- the model -------------------------------------------------------------------------------

HistoryModel::HistoryModel(QObject *parent) : QAbstractTableModel(parent) {}

void HistoryModel::setEntries(const QList<history::Entry> &entries)
{
    beginResetModel();
    m_entries = entries;
    m_foldedTexts.clear();
    m_foldedTexts.reserve(std::size_t(m_entries.size()));
    for (const history::Entry &entry : std::as_const(m_entries))
        m_foldedTexts.push_back(entry.text.toCaseFolded());
    narrow();
    endResetModel();
}

void HistoryModel::setSearchText(const QString &text)
{
    const QString folded = text.toCaseFolded();
    if (folded == m_search)
        return;
    beginResetModel();
    m_search = folded;
    narrow();
    endResetModel();
}

void HistoryModel::narrow()
{
    m_shown.clear();
    m_shown.reserve(m_foldedTexts.size());
    for (int i = int(m_foldedTexts.size()) - 1; i >= 0; --i) {
        if (m_search.isEmpty() || m_foldedTexts[std::size_t(i)].contains(m_search))
            m_shown.push_back(i);
    }
}

const history::Entry *HistoryModel::entryAt(int row) const
{
    if (row < 0 || std::size_t(row) >= m_shown.size())
        return nullptr;
    return &m_entries[m_shown[std::size_t(row)]];
}

int HistoryModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_shown.size());
}

int HistoryModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString HistoryModel::durationText(qint64 ms)
{
    if (ms < 1000)
        return QStringLiteral("%1 мс").arg(ms);
    return QStringLiteral("%1 с").arg(QLocale(QLocale::Ukrainian).toString(double(ms) / 1000.0, 'f', 1));
}

QString HistoryModel::resultText(const history::Entry &entry)
{
    switch (entry.outcome) {
    case history::Outcome::Failed:
        return entry.reason.isEmpty() ? QStringLiteral("помилка") : QStringLiteral("помилка: %1").arg(entry.reason);
    case history::Outcome::Cancelled:
        return QStringLiteral("скасовано");
    case history::Outcome::Done:
        break;
    }
    if (entry.rowsShown >= 0)
        return QStringLiteral("рядків: %1").arg(entry.rowsShown);
    if (entry.rowsChanged >= 0)
        return QStringLiteral("змінено рядків: %1").arg(entry.rowsChanged);
    return QStringLiteral("виконано");
}

QVariant HistoryModel::data(const QModelIndex &index, int role) const
{
    const history::Entry *entry = entryAt(index.row());
    if (!entry)
        return {};
    if (role == Qt::ToolTipRole && index.column() == TextColumn)
        return entry->text.left(2000);
    if (role == Qt::ToolTipRole && index.column() == ResultColumn)
        return resultText(*entry);
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case TimeColumn:
        return QDateTime::fromMSecsSinceEpoch(entry->atMs)
            .toLocalTime()
            .toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    case CommandColumn:
        return commandText(entry->command);
    case DurationColumn:
        return durationText(entry->durationMs);
    case ResultColumn:
        return resultText(*entry);
    case DatabaseColumn:
        if (entry->server.isEmpty())
            return entry->database;
        return entry->database.isEmpty() ? entry->server : entry->server + QStringLiteral(" / ") + entry->database;
    case TextColumn:
        return firstLines(entry->text);
    default:
        return {};
    }
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case TimeColumn:
        return QStringLiteral("Час");
    case CommandColumn:
        return QStringLiteral("Команда");
    case DurationColumn:
        return QStringLiteral("Тривалість");
    case ResultColumn:
        return QStringLiteral("Результат");
    case DatabaseColumn:
        return QStringLiteral("База даних");
    case TextColumn:
        return QStringLiteral("Запит");
    default:
        return {};
    }
}

// --- the window ------------------------------------------------------------------------------

HistoryWindow::HistoryWindow(history::Store &store, TMemo &editor, QWidget *parent)
    : QDialog(parent), m_store(store), m_editor(editor), m_ui(std::make_unique<Ui::HistoryWindow>())
{
    m_ui->setupUi(this);
    QTableView *view = m_ui->entriesView;
    view->setModel(&m_model);
    // Rows of one height and columns of set widths: nothing is measured over every entry.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    const int digit = view->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    view->setColumnWidth(HistoryModel::TimeColumn, digit * 21);
    view->setColumnWidth(HistoryModel::CommandColumn, digit * 11);
    view->setColumnWidth(HistoryModel::DurationColumn, digit * 10);
    view->setColumnWidth(HistoryModel::ResultColumn, digit * 18);
    view->setColumnWidth(HistoryModel::DatabaseColumn, digit * 16);
    m_ui->splitter->setStretchFactor(0, 3);
    m_ui->splitter->setStretchFactor(1, 1);

    connect(m_ui->searchEdit, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_model.setSearchText(text);
        m_ui->entriesView->setCurrentIndex(m_model.index(0, 0));
        showCurrent();
        showStatus();
    });
    connect(view, &QAbstractItemView::doubleClicked, this, &HistoryWindow::putCurrent);
    connect(m_ui->putButton, &QPushButton::clicked, this, &HistoryWindow::putCurrent);
    connect(m_ui->removeButton, &QPushButton::clicked, this, &HistoryWindow::removeCurrent);
    connect(m_ui->clearButton, &QPushButton::clicked, this, &HistoryWindow::clearAll);
    connect(m_ui->closeButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(&m_store, &history::Store::entriesChanged, this, &HistoryWindow::refill);
    connect(&m_store, &history::Store::availabilityChanged, this, &HistoryWindow::showStatus);
    m_ui->searchEdit->installEventFilter(this);
    view->installEventFilter(this);

    refill();
    // What another program recorded meanwhile comes when the file has been read again.
    m_store.reload();
    m_ui->searchEdit->setFocus(Qt::OtherFocusReason);
}

HistoryWindow::~HistoryWindow() = default;

void HistoryWindow::refill()
{
    const history::Entry *current = m_model.entryAt(m_ui->entriesView->currentIndex().row());
    const qint64 currentId = current ? current->id : 0;
    const qint64 currentSequence = current ? current->sequence : 0;
    const int currentRow = m_ui->entriesView->currentIndex().row();
    m_model.setEntries(m_store.entries());
    int row = 0;
    if (currentId != 0 || currentSequence != 0) {
        // The same entry stays current; one removed gives its place to the next.
        row = std::min(std::max(currentRow, 0), std::max(m_model.rowCount() - 1, 0));
        for (int i = 0; i < m_model.rowCount(); ++i) {
            const history::Entry *entry = m_model.entryAt(i);
            if ((currentId != 0 && entry->id == currentId)
                || (currentSequence != 0 && entry->sequence == currentSequence)) {
                row = i;
                break;
            }
        }
    }
    m_ui->entriesView->setCurrentIndex(m_model.index(row, 0));
    connect(m_ui->entriesView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &HistoryWindow::showCurrent, Qt::UniqueConnection);
    showCurrent();
    showStatus();
}

void HistoryWindow::showCurrent()
{
    const history::Entry *entry = m_model.entryAt(m_ui->entriesView->currentIndex().row());
    m_ui->previewEdit->setPlainText(entry ? entry->text : QString());
    m_ui->putButton->setEnabled(entry != nullptr);
    m_ui->removeButton->setEnabled(entry != nullptr);
    m_ui->clearButton->setEnabled(m_model.totalCount() > 0);
}

void HistoryWindow::showStatus()
{
    QString text = m_ui->searchEdit->text().isEmpty()
                       ? QStringLiteral("Записів: %1").arg(m_model.totalCount())
                       : QStringLiteral("Знайдено: %1 із %2").arg(m_model.rowCount()).arg(m_model.totalCount());
    if (!m_store.isAvailable())
        text += QLatin1Char('\n') + m_store.unavailableText();
    m_ui->statusLabel->setText(text);
}

void HistoryWindow::putCurrent()
{
    const history::Entry *entry = m_model.entryAt(m_ui->entriesView->currentIndex().row());
    if (!entry)
        return;
    m_editor.putText(entry->text);
    accept();
    m_editor.setFocus(Qt::OtherFocusReason);
}

void HistoryWindow::removeCurrent()
{
    const history::Entry *entry = m_model.entryAt(m_ui->entriesView->currentIndex().row());
    if (!entry)
        return;
    const history::Entry removed = *entry;
    m_store.remove(removed);
}

void HistoryWindow::clearAll()
{
    if (m_model.totalCount() == 0)
        return;
    QMessageBox box(QMessageBox::Question, windowTitle(),
                    QStringLiteral("Видалити всі записи історії? Їх не можна буде повернути."), QMessageBox::NoButton,
                    this);
    QPushButton *clear = box.addButton(QStringLiteral("Очистити історію"), QMessageBox::DestructiveRole);
    QPushButton *keep = box.addButton(QStringLiteral("Відмінити"), QMessageBox::RejectRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() == clear)
        m_store.clear();
}

bool HistoryWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (watched == m_ui->entriesView && key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier) {
            removeCurrent();
            return true;
        }
        // The search box steps through the entries as the list would.
        if (watched == m_ui->searchEdit
            && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down || key->key() == Qt::Key_PageUp
                || key->key() == Qt::Key_PageDown)) {
            QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text());
            QCoreApplication::sendEvent(m_ui->entriesView, &copy);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
