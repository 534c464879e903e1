#pragma once

#include "engine/Driver.h"
#include "engine/RowCache.h"
#include "platform/Form.h"
#include "platform/Running.h"
#include "querytext/StringList.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

class TDatabase;
class DatabaseLink;

class EDBEngineError;

namespace engine {
class Cursor;
class EngineError;
}  // namespace engine

// One column of an open result.
class TField
{
public:
    TField(QString fieldName, int index, engine::ColumnKind kind = engine::ColumnKind::Other)
        : m_fieldName(std::move(fieldName)), m_index(index), m_kind(kind)
    {}
    const QString &FieldName() const noexcept { return m_fieldName; }
    int Index() const noexcept { return m_index; }
    // Text, number, bytes or other, as the database gave the column.
    engine::ColumnKind Kind() const noexcept { return m_kind; }

private:
    QString m_fieldName;
    int m_index;
    engine::ColumnKind m_kind;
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
    // Whether asking for more rows now would read any: not while rows are read ahead (they come
    // by themselves) or another command runs.
    bool canFetchMore() const noexcept;
    // Fetches up to count more rows from the database; returns how many came.
    qint64 fetchMore(qint64 count);
    // Reads the rest of the result, with the running window counting the rows; Esc stops and
    // keeps what came. Stops early, keeping the rows, when the rows would take more memory than
    // the machine can spare: returns false then.
    bool fetchAll();
    bool isReadingAhead() const noexcept { return m_feed != nullptr || m_isReadAheadDue; }
    // Reads the rest of the result through the same open cursor without keeping it: each batch
    // of rows goes to onBatch on the connection's thread (the GUI thread waits meanwhile, so
    // onBatch may use what the GUI thread owns) and is dropped after it, so a result of any size
    // passes through within a batch's memory. Rows being read ahead are taken into the cache
    // first; the cache keeps what it held, and the result counts as read to its end afterwards.
    // The running window counts the rows; Esc stops the reading: returns false then. A failure of
    // onBatch stops the reading and is rethrown.
    bool streamRest(const std::function<void(const engine::RowCache &batch)> &onBatch);

    // How much of a result is read ahead once its first rows show, so that the statement ends
    // and lets go of the database: so many rows, so many bytes of cache (never more than a
    // quarter of the memory available). Larger results stay open, read as they are shown.
    static void setReadAheadLimits(qint64 rows, qint64 bytes);
    static constexpr qint64 defaultReadAheadRows = 1'000'000;
    static constexpr qint64 defaultReadAheadBytes = qint64(256) << 20;
    // The bytes of cache that reading the rest of a result may add: half the memory available
    // now, or the KVELORNA_MEMORY_BUDGET environment variable's bytes when it is set.
    static qint64 memoryBudgetBytes();
    // The string literal of the connection's database for a text (the filter's pattern).
    QByteArray quoteString(const QByteArray &text) const;
    // What the filter's LIKE matches for a column of this kind: the column itself, or its text
    // form where the connection's database compares only text with LIKE.
    QByteArray likeOperand(const QByteArray &column, engine::ColumnKind kind) const;

Q_SIGNALS:
    void opened();
    void closed();
    void rowsFetched(qint64 first, qint64 last);

private:
    struct RowFeed;
    void openWith(bool readOnly);
    // The statement text of the query's lines; throws where it may not reach the database.
    QByteArray statementText() const;
    // The fields and the first rows of a result just opened; tells the data source.
    void takeResult(std::unique_ptr<engine::Cursor> cursor, engine::RowCache rows, TDatabase *database);
    void scheduleReadAhead();  // of a result that fits the budget, after the first paint
    TDatabase *findDatabase() const;
    RunOptions runOptions(bool isReadingRows) const;
    // Reads rows on the connection's thread, handing them over in batches as they come.
    void startFeed(qint64 maxRows, qint64 maxBytes);
    void startReadAhead();  // once the first rows have been painted
    // the batches that have come, and the feed's end; invoked by name from the connection's thread
    Q_INVOKABLE void takeFedRows();
    void stopReadingAhead();  // waits until the feed has stopped; its rows go to the cache
    bool dropFeed();          // the feed stops at its next batch, unwaited; whether there was one
    // The engine's failure as this query raises it: "Query1: " before its text.
    EDBEngineError engineFailure(const engine::EngineError &failure) const;
    // A failure while the rest of the result is read: a lost link says what the grid keeps.
    EDBEngineError fetchFailure(const engine::EngineError &failure) const;
    // Drops a result on the link's thread (dropping may talk to the server); never throws.
    void dropCursor(DatabaseLink &link, engine::Cursor *cursor, const RunOptions &options) const;
    void dropCursor(DatabaseLink &link, engine::Cursor *cursor) const;
    void announceRows(bool isForced);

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
    std::shared_ptr<RowFeed> m_feed;   // the rows being read ahead, while they are
    std::exception_ptr m_feedFailure;  // how the reading ahead failed, for the command waiting
    bool m_isReadAheadDue = false;     // the reading ahead starts when the events now pending are done
    qint64 m_announcedRows = 0;        // the rows the grid has been told of
    QElapsedTimer m_sinceAnnounced;
    bool m_isDestroying = false;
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
