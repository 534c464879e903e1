#pragma once

#include "engine/Driver.h"
#include "engine/RowCache.h"
#include "platform/Form.h"
#include "querytext/StringList.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <memory>

class TDatabase;

// One column of an open result.
class TField
{
public:
    TField(QString fieldName, int index) : m_fieldName(std::move(fieldName)), m_index(index) {}
    const QString &FieldName() const noexcept { return m_fieldName; }
    int Index() const noexcept { return m_index; }

private:
    QString m_fieldName;
    int m_index;
};

// An SQL query over the connection named by DatabaseName. Its SQL lines are the query text;
// any change of them closes the query. Open runs the statement and stands on the first row;
// rows are fetched from the database as the grid asks for them.
class TQuery : public TComponent
{
    Q_OBJECT
    Q_PROPERTY(QString DatabaseName READ DatabaseName WRITE setDatabaseName)
    Q_PROPERTY(bool ParamCheck READ ParamCheck WRITE setParamCheck)
    Q_PROPERTY(bool RequestLive READ RequestLive WRITE setRequestLive)
public:
    explicit TQuery(QWidget *parent = nullptr);
    ~TQuery() override;

    QString DatabaseName() const { return m_databaseName; }
    void setDatabaseName(const QString &name) { m_databaseName = name; }
    bool ParamCheck() const { return m_isParamCheck; }
    void setParamCheck(bool isOn) { m_isParamCheck = isOn; }
    bool RequestLive() const { return m_isRequestLive; }
    void setRequestLive(bool isOn) { m_isRequestLive = isOn; }

    querytext::StringList &SQL() { return m_sql; }
    const querytext::StringList &SQL() const { return m_sql; }

    // Opens the query (nothing when open already). Failures leave it closed and carry
    // "Query1: " before their text: "No SQL statement available", "No value for parameter '%s'",
    // the engine's text (EDBEngineError), ENoResultSet "Error creating cursor handle".
    void Open();
    // The same in the database's read-only mode: a statement that would change data fails.
    void OpenReadOnly();
    void Close();
    bool Active() const noexcept { return m_cursor != nullptr; }

    // Rows affected by the last statement that gave no result set (-1 when unknown).
    qint64 RowsAffected() const noexcept { return m_rowsAffected; }

    const QList<TField> &Fields() const noexcept { return m_fields; }
    const engine::RowCache &rows() const noexcept { return m_rows; }
    bool isAllFetched() const noexcept;
    // Fetches up to count more rows from the database; returns how many came.
    qint64 fetchMore(qint64 count);
    // The string literal of the connection's database for a text (the filter's pattern).
    QByteArray quoteString(const QByteArray &text) const;
    // Asks the database to stop a running statement or fetch.
    void interrupt();

Q_SIGNALS:
    void opened();
    void closed();
    void rowsFetched(qint64 first, qint64 last);

private:
    void openWith(bool readOnly);
    TDatabase *findDatabase() const;

    QString m_databaseName;
    bool m_isParamCheck = true;
    bool m_isRequestLive = false;
    querytext::StringList m_sql;
    QList<TField> m_fields;
    engine::RowCache m_rows;
    std::unique_ptr<engine::Cursor> m_cursor;
    TDatabase *m_database = nullptr;
    QMetaObject::Connection m_databaseClosing;
    bool m_isFetchBroken = false;  // a fetch failed: the rows that came are all there will be
    qint64 m_rowsAffected = -1;
};

// Binds a data-aware control to a query; DataSet names the query (a sibling in the same form,
// resolved when loading has finished) or is set directly.
class TDataSource : public TComponent
{
    Q_OBJECT
    Q_PROPERTY(QString DataSet READ DataSetName WRITE setDataSetName)
public:
    explicit TDataSource(QWidget *parent = nullptr);
    QString DataSetName() const { return m_dataSetName; }
    void setDataSetName(const QString &name) { m_dataSetName = name; }
    TQuery *DataSet() const { return m_dataSet; }
    void setDataSet(TQuery *query);
    void Loaded() override;

Q_SIGNALS:
    void dataSetChanged();

private:
    QString m_dataSetName;
    QPointer<TQuery> m_dataSet;
};
