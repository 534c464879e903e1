#include "platform/Query.h"

#include "engine/EngineError.h"
#include "platform/Database.h"
#include "platform/Exceptions.h"
#include "querytext/Statement.h"

#include <QCursor>
#include <QGuiApplication>

namespace {

// Rows fetched when the query opens, so that the first screen shows at once; the grid asks for
// the rest as it scrolls.
constexpr qint64 firstBatchRows = 256;

// The SQL-wait pointer while the server works on a call, back to what it was afterwards.
class SqlWaitPointer
{
public:
    SqlWaitPointer()
    {
        if (qGuiApp) {
            QGuiApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
            m_isShown = true;
        }
    }
    ~SqlWaitPointer()
    {
        if (m_isShown)
            QGuiApplication::restoreOverrideCursor();
    }
    Q_DISABLE_COPY_MOVE(SqlWaitPointer)

private:
    bool m_isShown = false;
};

} // namespace

TQuery::TQuery(QWidget *parent) : TComponent(parent)
{
    // Any change of the query text closes the query; nothing prepared is kept between opens,
    // so the next open derives the statement from the whole text anew.
    m_sql.setOnChange([this] { Close(); });
}

TQuery::~TQuery()
{
    m_sql.setOnChange({});
    Close();
}

void TQuery::Open()
{
    openWith(false);
}

void TQuery::OpenReadOnly()
{
    openWith(true);
}

TDatabase *TQuery::findDatabase() const
{
    if (m_databaseName.isEmpty())
        throw EDatabaseError(EDatabaseError::withComponent(objectName(), QStringLiteral("Database name missing")));
    TSession *session = sessionIfStarted();
    TDatabase *database = session ? session->FindDatabase(m_databaseName) : nullptr;
    if (!database)
        throw EDatabaseError(EDatabaseError::withComponent(
            objectName(), QStringLiteral("Unknown database '%1'").arg(m_databaseName)));
    if (!database->Connected())
        throw EDatabaseError(EDatabaseError::withComponent(
            objectName(), QStringLiteral("Database '%1' is not connected").arg(m_databaseName)));
    return database;
}

void TQuery::openWith(bool readOnly)
{
    if (Active())
        return;
    TDatabase *database = findDatabase();
    if (m_sql.count() == 0)
        throw EDatabaseError(EDatabaseError::withComponent(objectName(), QStringLiteral("No SQL statement available")));

    QByteArray text;
    if (m_isParamCheck) {
        const querytext::Statement statement = querytext::buildStatement(m_sql);
        // No parameter is ever given a value: a statement with a marker is refused before the
        // database sees it.
        if (!statement.parameters.empty())
            throw EDatabaseError(EDatabaseError::withComponent(
                objectName(), QStringLiteral("No value for parameter '%1'")
                                  .arg(QString::fromStdString(statement.parameters.front()))));
        text = QByteArray::fromStdString(statement.text);
    } else {
        text = QByteArray::fromStdString(querytext::joinLines(m_sql.lines()));
    }
    // The client libraries end a statement at a NUL (libpq takes C strings, SQLite stops its
    // parse there), so whatever follows it would silently go: "DELETE FROM t<NUL> WHERE id = 1"
    // would delete every row. Such a text never reaches the database.
    if (text.contains('\0'))
        throw EDatabaseError(EDatabaseError::withComponent(
            objectName(), QStringLiteral("The statement text holds a NUL character")));

    m_rowsAffected = -1;
    std::unique_ptr<engine::Cursor> cursor;
    engine::RowCache rows;
    try {
        SqlWaitPointer sqlWait;
        cursor = database->connection()->execute(text, readOnly);
        if (cursor->hasResultSet()) {
            rows = engine::RowCache(static_cast<int>(cursor->columnNames().size()));
            cursor->fetch(rows, firstBatchRows);
        }
    } catch (const engine::EngineError &failure) {
        throw EDBEngineError(static_cast<quint16>(failure.code()),
                             EDatabaseError::withComponent(objectName(), failure.text()));
    }
    if (!cursor->hasResultSet()) {
        // The statement has run by now; only its result is missing.
        m_rowsAffected = cursor->rowsAffected();
        cursor.reset();
        throw ENoResultSet(EDatabaseError::withComponent(objectName(), QStringLiteral("Error creating cursor handle")));
    }

    const QStringList columnNames = cursor->columnNames();
    m_fields.clear();
    m_fields.reserve(columnNames.size());
    for (qsizetype i = 0; i < columnNames.size(); ++i)
        m_fields.append(TField(columnNames[i], static_cast<int>(i)));
    m_rows = std::move(rows);
    m_cursor = std::move(cursor);
    m_isFetchBroken = false;
    m_database = database;
    m_database->attachQuery();
    m_databaseClosing = connect(m_database, &TDatabase::closing, this, &TQuery::Close);
    Q_EMIT opened();
}

void TQuery::Close()
{
    if (!m_cursor)
        return;
    // Destroying the cursor discards the rest of the result on the server.
    m_cursor.reset();
    m_rows = engine::RowCache();
    m_fields.clear();
    m_isFetchBroken = false;
    if (m_database) {
        disconnect(m_databaseClosing);
        m_database->detachQuery();
        m_database = nullptr;
    }
    Q_EMIT closed();
}

bool TQuery::isAllFetched() const noexcept
{
    return !m_cursor || m_isFetchBroken || m_cursor->atEnd();
}

qint64 TQuery::fetchMore(qint64 count)
{
    if (isAllFetched() || count <= 0)
        return 0;
    const qint64 first = m_rows.rowCount();
    qint64 fetched = 0;
    try {
        SqlWaitPointer sqlWait;
        fetched = m_cursor->fetch(m_rows, count);
    } catch (const engine::EngineError &failure) {
        // The rows that came stay; the result counts as read to its end.
        m_isFetchBroken = true;
        const qint64 got = m_rows.rowCount() - first;
        if (got > 0)
            Q_EMIT rowsFetched(first, first + got - 1);
        throw EDBEngineError(static_cast<quint16>(failure.code()),
                             EDatabaseError::withComponent(objectName(), failure.text()));
    }
    if (fetched > 0)
        Q_EMIT rowsFetched(first, first + fetched - 1);
    return fetched;
}

QByteArray TQuery::quoteString(const QByteArray &text) const
{
    const TDatabase *database = m_database ? m_database : findDatabase();
    return database->connection()->quoteString(text);
}

void TQuery::interrupt()
{
    if (m_database && m_database->connection())
        m_database->connection()->interrupt();
}

TDataSource::TDataSource(QWidget *parent) : TComponent(parent) {}

void TDataSource::setDataSet(TQuery *query)
{
    if (m_dataSet == query)
        return;
    m_dataSet = query;
    Q_EMIT dataSetChanged();
}

void TDataSource::Loaded()
{
    if (m_dataSetName.isEmpty() || m_dataSet)
        return;
    // The query is a component of the same form.
    QObject *form = this;
    while (form->parent() && !qobject_cast<TForm *>(form))
        form = form->parent();
    setDataSet(form->findChild<TQuery *>(m_dataSetName));
}
