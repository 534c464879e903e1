#pragma once

#include "platform/Query.h"

#include <QAbstractTableModel>
#include <QPointer>

// The grid's model over the query's row cache: one column per field, the rows fetched so far,
// more fetched a screenful ahead as the view asks. While the query is closed: one blank column
// under a blank title over one blank row; a result without rows shows its titles over one blank
// row. Read-only; cells are converted for display only when painted, and only as far as shown.
class TDBGridModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit TDBGridModel(QObject *parent = nullptr);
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
    // The row the indicator column marks.
    void setCurrentRow(int row);

    // The indicator column's mark for the current record.
    static QString currentRecordMark();
    // A cell shows at most this many characters of its value, then "…".
    static constexpr qsizetype shownCellCharacters = 4000;
    // Rows asked of the database each time the view scrolls near the last fetched row.
    static constexpr qint64 fetchAheadRows = 512;

private:
    void showOpened();
    void showClosed();
    void showFetched(qint64 first, qint64 last);

    QPointer<TQuery> m_query;
    bool m_isOpen = false;
    int m_columnCount = 0;   // the fields of the open result
    int m_shownRows = 0;     // the rows the view knows of
    int m_currentRow = -1;
};
