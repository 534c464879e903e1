#pragma once

#include "platform/DBGridModel.h"
#include "platform/Form.h"

#include <QPointer>
#include <QTableView>

class TDataSource;
class GridDelegate;

// The data-aware grid: a title row of field names, the indicator column marking the current
// record, lines between cells, columns the user can resize and drag, Tab between cells.
// After the query closes its current column is the first one again. A click on a column's title
// sorts the rows by it, going up; the next click going down; the third gives the statement's
// order back. An arrow in the title shows the order; a reopened query shows the statement's.
class TDBGrid : public QTableView, public Loadable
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

    // A click on a column's title: the rows by that column going up, then down, then as the
    // statement gave them. A result not yet read to its end is read first, with progress; Esc
    // stops the reading and the memory budget may stop it, which leave the order as it was.
    void sortByTitle(int column);

protected:
    void keyPressEvent(QKeyEvent *event) override;             // Ctrl+End: fetch all, Esc stops; Ctrl+C, Menu
    void contextMenuEvent(QContextMenuEvent *event) override;  // copy and save (GridExport.h)
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;

private:
    void followDataSet();
    void modelWasReset();
    void setUpIndicatorColumn();  // a fresh indicator column in place of the one before
    void showSortIndicator();     // the title's arrow as the model's order is

    QString m_dataSourceName;
    QPointer<TDataSource> m_dataSource;
    DBGridModel *m_model;
    GridDelegate *m_delegate;
    QMetaObject::Connection m_dataSetChanged;
    int m_indicatorRowsHigh = 0;  // the most rows the indicator column has held
    bool m_isIndicatorRenewDue = false;
};
