#pragma once

#include "platform/Query.h"

#include <QAbstractTableModel>
#include <QPointer>

#include <vector>

// The grid's model over the query's row cache: one column per field, the rows fetched so far,
// more fetched a screenful ahead as the view asks. While the query is closed: one blank column
// under a blank title over one blank row; a result without rows shows its titles over one blank
// row. Read-only; cells are converted for display only when painted, and only as far as shown.
// The rows show in the statement's order, or sorted by a column (the titles' clicks): then the
// model maps each of its rows to a row of the cache.
class DBGridModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit DBGridModel(QObject *parent = nullptr);
    void setQuery(TQuery *query);
    TQuery *query() const { return m_query; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

    bool isOpen() const noexcept { return m_isOpen; }

    // Sorts the rows fetched so far by a column's values (GridOrder.h); the current cell and
    // the selection stay with their rows. False, leaving the order as it was, when sorting
    // would take more memory than the machine can spare (TQuery::memoryBudgetBytes).
    bool sortRows(int column, Qt::SortOrder order);
    void sort(int column, Qt::SortOrder order) override { sortRows(column, order); }
    void showStatementOrder();                                // the rows as the statement gave them again
    int sortColumn() const noexcept { return m_sortColumn; }  // -1 in the statement's order
    Qt::SortOrder sortOrder() const noexcept { return m_sortOrder; }
    // The row of the query's cache that a row of the model shows.
    qint64 cacheRow(qint64 row) const noexcept
    {
        return row >= 0 && size_t(row) < m_order.size() ? qint64(m_order[size_t(row)]) : row;
    }
    // The row the indicator column marks.
    void setCurrentRow(int row);

    // The indicator column's mark for the current record.
    static QString currentRecordMark();
    // A cell shows at most this many characters of its value, then "…".
    static constexpr qsizetype shownCellCharacters = 4000;
    // Rows asked of the database each time the view scrolls near the last fetched row.
    static constexpr qint64 fetchAheadRows = 512;

Q_SIGNALS:
    void rowOrderChanged();  // sorted, or back in the statement's order

private:
    void showOpened();
    void showClosed();
    void showFetched(qint64 first, qint64 last);
    void forgetOrder();  // within a reset
    void changeOrder(std::vector<quint32> order, int column, Qt::SortOrder sortOrder);

    QPointer<TQuery> m_query;
    bool m_isOpen = false;
    int m_columnCount = 0;  // the fields of the open result
    int m_shownRows = 0;    // the rows the view knows of
    int m_currentRow = -1;
    std::vector<quint32> m_order;  // the cache's row of each row shown; empty: the statement's order
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
};
