#pragma once

#include "platform/Query.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QTableView>

class TDataSource;
class TDBGridDelegate;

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

// The data-aware grid: a title row of field names, the indicator column marking the current
// record, lines between cells, columns the user can resize and drag, Tab between cells.
// After the query closes its current column is the first one again.
class TDBGrid : public QTableView, public TLoadable
{
    Q_OBJECT
    Q_PROPERTY(QString DataSource READ DataSourceName WRITE setDataSourceName)
public:
    explicit TDBGrid(QWidget *parent = nullptr);

    QString DataSourceName() const { return m_dataSourceName; }
    void setDataSourceName(const QString &name) { m_dataSourceName = name; }
    void setDataSource(TDataSource *source);
    TDataSource *DataSource() const { return m_dataSource; }

    // The field of the current column; nullptr while the query is closed.
    const TField *SelectedField() const;
    int SelectedIndex() const;  // the current column
    void setSelectedIndex(int column);

    void Loaded() override;  // resolves DataSource by name among the form's components

    // Ctrl+End: fetches the rest of the result in batches, with progress (Esc stops and keeps
    // what came), then goes to the last row of the current column.
    void fetchAllAndGoToLast();

protected:
    void keyPressEvent(QKeyEvent *event) override;  // Ctrl+End: fetch all, Esc stops; Ctrl+C, Menu
    void contextMenuEvent(QContextMenuEvent *event) override;  // copy and save (GridExport.h)
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;

private:
    void followDataSet();
    void modelWasReset();
    void setUpIndicatorColumn();  // a fresh indicator column in place of the one before

    QString m_dataSourceName;
    QPointer<TDataSource> m_dataSource;
    TDBGridModel *m_model;
    TDBGridDelegate *m_delegate;
    QMetaObject::Connection m_dataSetChanged;
    int m_indicatorRowsHigh = 0;  // the most rows the indicator column has held
    bool m_isIndicatorRenewDue = false;
};
