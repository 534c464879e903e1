#include "platform/DBGridModel.h"

#include "platform/GridOrder.h"
#include "platform/Handler.h"

#include <algorithm>
#include <climits>

namespace {

// A cell shows the start of a long value and an ellipsis after it: converting, measuring and
// laying out a value of many megabytes took more memory than the value many times over, and
// every paint of it took a second.
QString shownText(QByteArrayView value)
{
    constexpr qsizetype limit = DBGridModel::shownCellCharacters;
    // No character takes more than four bytes; the cut goes back to the start of one.
    qsizetype bytes = std::min<qsizetype>(value.size(), 4 * limit);
    if (bytes < value.size()) {
        while (bytes > 0 && (static_cast<unsigned char>(value[bytes]) & 0xC0) == 0x80)
            --bytes;
    }
    QString text = QString::fromUtf8(value.first(bytes));
    bool isCut = bytes < value.size();
    if (text.size() > limit) {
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

}  // namespace

DBGridModel::DBGridModel(QObject *parent) : QAbstractTableModel(parent) {}

void DBGridModel::setQuery(TQuery *query)
{
    if (m_query == query)
        return;
    beginResetModel();
    if (m_query)
        disconnect(m_query, nullptr, this, nullptr);
    m_query = query;
    m_isOpen = false;
    m_columnCount = 0;
    m_shownRows = 0;
    m_currentRow = -1;
    forgetOrder();
    if (m_query) {
        connect(m_query, &TQuery::opened, this, &DBGridModel::showOpened);
        connect(m_query, &TQuery::closed, this, &DBGridModel::showClosed);
        connect(m_query, &TQuery::rowsFetched, this, &DBGridModel::showFetched);
        // A query destroyed while shown leaves the grid blank.
        connect(m_query, &QObject::destroyed, this, &DBGridModel::showClosed);
        if (m_query->Active()) {
            m_isOpen = true;
            m_columnCount = static_cast<int>(m_query->Fields().size());
            m_shownRows = clampRows(m_query->rows().rowCount());
        }
    }
    endResetModel();
}

void DBGridModel::showOpened()
{
    beginResetModel();
    m_isOpen = true;
    m_columnCount = static_cast<int>(m_query->Fields().size());
    m_shownRows = clampRows(m_query->rows().rowCount());
    m_currentRow = -1;
    forgetOrder();
    endResetModel();
}

void DBGridModel::showClosed()
{
    beginResetModel();
    m_isOpen = false;
    m_columnCount = 0;
    m_shownRows = 0;
    m_currentRow = -1;
    forgetOrder();
    endResetModel();
}

void DBGridModel::showFetched(qint64 first, qint64 last)
{
    if (!m_isOpen)
        return;
    if (m_sortColumn >= 0)
        showStatementOrder();  // rows that come after a sort have no place in its order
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

int DBGridModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return std::max(m_shownRows, 1);
}

int DBGridModel::columnCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return std::max(m_columnCount, 1);
}

QVariant DBGridModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !m_isOpen || !m_query || !index.isValid())
        return {};
    const engine::RowCache &rows = m_query->rows();
    if (index.row() >= rows.rowCount() || index.column() >= rows.columnCount())
        return {};
    const qint64 row = cacheRow(index.row());
    if (rows.isNull(row, index.column()))
        return QString();
    return shownText(rows.value(row, index.column()));
}

QString DBGridModel::currentRecordMark()
{
    return QStringLiteral("\u25B6");
}

QVariant DBGridModel::headerData(int section, Qt::Orientation orientation, int role) const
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

Qt::ItemFlags DBGridModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

bool DBGridModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && m_isOpen && m_query && m_query->canFetchMore();
}

void DBGridModel::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    // The view asks from inside its own event handling: a failure stops here.
    QObject *catcher = QObject::parent() ? QObject::parent() : this;
    runHandler(catcher, [this] { m_query->fetchMore(fetchAheadRows); });
}

void DBGridModel::setCurrentRow(int row)
{
    if (row == m_currentRow)
        return;
    const int previous = m_currentRow;
    m_currentRow = row;
    if (previous >= 0 && previous < rowCount())
        Q_EMIT headerDataChanged(Qt::Vertical, previous, previous);
    if (row >= 0 && row < rowCount())
        Q_EMIT headerDataChanged(Qt::Vertical, row, row);
}

void DBGridModel::forgetOrder()
{
    m_order = {};
    m_sortColumn = -1;
    m_sortOrder = Qt::AscendingOrder;
}

bool DBGridModel::sortRows(int column, Qt::SortOrder order)
{
    if (!m_isOpen || !m_query || column < 0 || column >= m_columnCount)
        return false;
    const engine::RowCache &rows = m_query->rows();
    if (rows.rowCount() > INT_MAX)
        return false;
    const engine::ColumnKind kind = m_query->Fields().at(column).Kind();
    // The user's locale; numbers among the text compare digit by digit, as the databases do.
    QCollator collator;
    collator.setNumericMode(false);
    std::optional<std::vector<quint32>> sorted = gridorder::sortedRows(
        rows, column, kind,
        order == Qt::AscendingOrder ? gridorder::Direction::Ascending : gridorder::Direction::Descending, collator,
        TQuery::memoryBudgetBytes());
    if (!sorted)
        return false;
    changeOrder(std::move(*sorted), column, order);
    return true;
}

void DBGridModel::showStatementOrder()
{
    if (m_sortColumn < 0)
        return;
    changeOrder({}, -1, Qt::AscendingOrder);
}

void DBGridModel::changeOrder(std::vector<quint32> order, int column, Qt::SortOrder sortOrder)
{
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The cells the view holds on to (the current one, the selection) and the indicator's row
    // move with their rows.
    const QModelIndexList before = persistentIndexList();
    std::vector<qint64> rowsBefore;
    rowsBefore.reserve(size_t(before.size()));
    for (const QModelIndex &index : before)
        rowsBefore.push_back(index.row() < m_shownRows ? cacheRow(index.row()) : -1);
    const qint64 currentBefore = m_currentRow >= 0 && m_currentRow < m_shownRows ? cacheRow(m_currentRow) : -1;

    m_order = std::move(order);
    m_sortColumn = column;
    m_sortOrder = sortOrder;

    std::vector<quint32> shownAt;  // the model's row of each row of the cache
    if (!m_order.empty() && (!before.isEmpty() || currentBefore >= 0)) {
        shownAt.resize(m_order.size());
        for (size_t row = 0; row < m_order.size(); ++row)
            shownAt[m_order[row]] = quint32(row);
    }
    const auto shownRow = [&](qint64 cacheRowBefore, int fallback) {
        if (cacheRowBefore < 0)
            return fallback;
        if (shownAt.empty() || size_t(cacheRowBefore) >= shownAt.size())
            return int(cacheRowBefore);
        return int(shownAt[size_t(cacheRowBefore)]);
    };
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype at = 0; at < before.size(); ++at)
        after.append(index(shownRow(rowsBefore[size_t(at)], before[at].row()), before[at].column()));
    changePersistentIndexList(before, after);
    m_currentRow = shownRow(currentBefore, m_currentRow);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    Q_EMIT rowOrderChanged();
}
