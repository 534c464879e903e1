/*
 * Presents a query's row cache to the view as a table and keeps the view in step with the query's
 * signals. setQuery picks the query and connects it; opening and closing then reset the model,
 * while fetched rows are normally inserted at the end. The row and column counts record what the
 * view has been told, so they change only between the begin and end calls of a reset or insertion.
 * Scrolling drives the fetching: the view calls fetchMore, the query reads, and its rowsFetched
 * signal brings the new rows to showFetched.
 */
#include "platform/DBGridModel.h"

#include "platform/Handler.h"

#include <algorithm>
#include <climits>

namespace {

// A cell shows the start of a long value and an ellipsis after it: converting, measuring and
// laying out a value of many megabytes took more memory than the value many times over, and
// every paint of it took a second.
QString shownText(QByteArrayView value)
{
    // With a limit of 4000, at most 16000 bytes are converted, however long the value is.
    constexpr qsizetype limit = TDBGridModel::shownCellCharacters;
    // No character takes more than four bytes; the cut goes back to the start of one.
    qsizetype bytes = std::min<qsizetype>(value.size(), 4 * limit);
    // value[bytes] is the first byte left out. While it is a UTF-8 continuation byte (binary
    // 10xxxxxx) the cut would split a character, so it moves back.
    if (bytes < value.size()) {
        while (bytes > 0 && (static_cast<unsigned char>(value[bytes]) & 0xC0) == 0x80)
            --bytes;
    }
    QString text = QString::fromUtf8(value.first(bytes));
    bool isCut = bytes < value.size();
    if (text.size() > limit) {
        // The limit counts UTF-16 units. When unit 3999 is the first half of a surrogate pair, the
        // text is cut to 3999 units so that no half pair stays before the ellipsis.
        text.truncate(text.at(limit - 1).isHighSurrogate() ? limit - 1 : limit);
        isCut = true;
    }
    if (isCut)
        text += QChar(0x2026);
    return text;
}

// Qt numbers rows with int while the query counts in qint64, so larger counts stop at INT_MAX.
int clampRows(qint64 rows)
{
    return static_cast<int>(std::min<qint64>(rows, INT_MAX));
}

} // namespace

TDBGridModel::TDBGridModel(QObject *parent) : QAbstractTableModel(parent) {}

void TDBGridModel::setQuery(TQuery *query)
{
    if (m_query == query)
        return;
    beginResetModel();
    // Without this the former query's signals would go on changing a model that shows another
    // query.
    if (m_query)
        disconnect(m_query, nullptr, this, nullptr);
    m_query = query;
    m_isOpen = false;
    m_columnCount = 0;
    m_shownRows = 0;
    m_currentRow = -1;
    if (m_query) {
        connect(m_query, &TQuery::opened, this, &TDBGridModel::showOpened);
        connect(m_query, &TQuery::closed, this, &TDBGridModel::showClosed);
        connect(m_query, &TQuery::rowsFetched, this, &TDBGridModel::showFetched);
        // A query destroyed while shown leaves the grid blank.
        connect(m_query, &QObject::destroyed, this, &TDBGridModel::showClosed);
        // A query that is already active has sent its opened signal before the connection was
        // made, so its state is read here.
        if (m_query->Active()) {
            m_isOpen = true;
            m_columnCount = static_cast<int>(m_query->Fields().size());
            m_shownRows = clampRows(m_query->rows().rowCount());
        }
    }
    endResetModel();
}

void TDBGridModel::showOpened()
{
    beginResetModel();
    m_isOpen = true;
    m_columnCount = static_cast<int>(m_query->Fields().size());
    m_shownRows = clampRows(m_query->rows().rowCount());
    m_currentRow = -1;
    endResetModel();
}

// Also runs when the query is destroyed, so it must not use m_query.
void TDBGridModel::showClosed()
{
    beginResetModel();
    m_isOpen = false;
    m_columnCount = 0;
    m_shownRows = 0;
    m_currentRow = -1;
    endResetModel();
}

// Both ends are inclusive: with 512 rows shown, first 512 and last 1023 insert 512 rows and make
// the count 1024. Rows that don't start right after the shown ones cause a reset instead.
void TDBGridModel::showFetched(qint64 first, qint64 last)
{
    if (!m_isOpen)
        return;
    if (m_shownRows == 0 || first != m_shownRows) {
        // The blank row of an empty result gives way to real rows.
        beginResetModel();
        m_shownRows = clampRows(m_query->rows().rowCount());
        endResetModel();
        return;
    }
    beginInsertRows({}, static_cast<int>(first), clampRows(last));
    m_shownRows = clampRows(last + 1);
    endInsertRows();
}

int TDBGridModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    // The single blank row exists only in this count; m_shownRows stays 0, which is how
    // showFetched knows that the row must go.
    return std::max(m_shownRows, 1);
}

int TDBGridModel::columnCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return std::max(m_columnCount, 1);
}

QVariant TDBGridModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !m_isOpen || !m_query || !index.isValid())
        return {};
    const engine::RowCache &rows = m_query->rows();
    // Catches the blank row: row 0 is a valid index for the view, but an empty cache has no such
    // row.
    if (index.row() >= rows.rowCount() || index.column() >= rows.columnCount())
        return {};
    // A null gives an empty string, the same text as an empty value.
    if (rows.isNull(index.row(), index.column()))
        return QString();
    return shownText(rows.value(index.row(), index.column()));
}

QString TDBGridModel::currentRecordMark()
{
    return QStringLiteral("\u25B6");
}

QVariant TDBGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Vertical) {
        if (role == Qt::DisplayRole)
            return section == m_currentRow ? currentRecordMark() : QString();
        if (role == Qt::TextAlignmentRole)
            return QVariant::fromValue(Qt::AlignCenter);
        return {};
    }
    if (role != Qt::DisplayRole)
        return {};
    if (!m_isOpen || !m_query || section < 0 || section >= m_query->Fields().size())
        return QString();
    return m_query->Fields()[section].FieldName();
}

Qt::ItemFlags TDBGridModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

bool TDBGridModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && m_isOpen && m_query && m_query->canFetchMore();
}

void TDBGridModel::fetchMore(const QModelIndex &parent)
{
    // runHandler's lambda uses m_query without a check, so this test also guards against a query
    // that has gone.
    if (!canFetchMore(parent))
        return;
    // The view asks from inside its own event handling: a failure stops here.
    QObject *catcher = QObject::parent() ? QObject::parent() : this;
    runHandler(catcher, [this] { m_query->fetchMore(fetchAheadRows); });
}

void TDBGridModel::setCurrentRow(int row)
{
    if (row == m_currentRow)
        return;
    const int previous = m_currentRow;
    m_currentRow = row;
    // The row is already changed here, so headerData answers blank for the old row and the mark
    // for the new one. The range check drops an old row that a reset has removed.
    if (previous >= 0 && previous < rowCount())
        Q_EMIT headerDataChanged(Qt::Vertical, previous, previous);
    if (row >= 0 && row < rowCount())
        Q_EMIT headerDataChanged(Qt::Vertical, row, row);
}
