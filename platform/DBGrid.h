#pragma once

#include "platform/Query.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QTableView>

class TDataSource;

// The grid's model over the query's row cache: one column per field, the rows fetched so far,
// more fetched a screenful ahead as the view asks. While the query is closed: one blank column
// under a blank title over one blank row; a result without rows shows its titles over one blank
// row. Read-only; cells are converted for display only when painted.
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

private:
    QPointer<TQuery> m_query;
};

// The data-aware grid: a title row of field names, the indicator column marking the current
// record, lines between cells, columns the user can resize and drag, Tab between cells.
// After the query closes its current column is the first one again.
class TDBGrid : public QTableView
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

    void loaded();  // resolves DataSource by name among the form's components

protected:
    void keyPressEvent(QKeyEvent *event) override;  // Ctrl+End: fetch all, Esc stops

private:
    QString m_dataSourceName;
    QPointer<TDataSource> m_dataSource;
    TDBGridModel *m_model;
};
