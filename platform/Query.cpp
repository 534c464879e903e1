// Opening a query and closing it; the reading ahead of its rows is in QueryFeed.cpp, the stream of
// the rest to a file in QueryStream.cpp.
#include "platform/Query.h"

#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "platform/Database.h"
#include "platform/DatabaseLink.h"
#include "platform/Exceptions.h"
#include "querytext/Statement.h"

#include <QLocale>

#include <malloc.h>

namespace {

// Rows fetched when the query opens, so that the first screen shows at once; the rest are read
// ahead in the background, or as the grid asks for them.
constexpr qint64 firstBatchRows = 256;

// A closed result of at least this many bytes gives its memory back to the system at once.
constexpr qsizetype trimAfterBytes = qsizetype(8) << 20;

}  // namespace

EDBEngineError TQuery::engineFailure(const engine::EngineError &failure) const
{
    return EDBEngineError(static_cast<quint16>(failure.code()),
                          EDatabaseError::withComponent(objectName(), failure.text()));
}

TQuery::TQuery(QWidget *parent) : TComponent(parent)
{
    // Any change of the query text closes the query; nothing prepared is kept between opens,
    // so the next open derives the statement from the whole text anew.
    m_sql.setOnChange([this] { Close(); });
}

TQuery::~TQuery()
{
    m_isDestroying = true;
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
        throw EDatabaseError(
            EDatabaseError::withComponent(objectName(), QStringLiteral("Unknown database '%1'").arg(m_databaseName)));
    if (!database->Connected())
        throw EDatabaseError(EDatabaseError::withComponent(
            objectName(), QStringLiteral("Database '%1' is not connected").arg(m_databaseName)));
    return database;
}
QByteArray TQuery::statementText() const
{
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
        throw EDatabaseError(
            EDatabaseError::withComponent(objectName(), QStringLiteral("The statement text holds a NUL character")));
    return text;
}

void TQuery::openWith(bool readOnly)
{
    if (Active())
        return;
    TDatabase *database = findDatabase();
    if (m_sql.count() == 0)
        throw EDatabaseError(EDatabaseError::withComponent(objectName(), QStringLiteral("No SQL statement available")));

    const QByteArray text = statementText();

    if (running::isQuitting())
        throw ECancelled();
    m_rowsAffected = -1;
    try {
        // A link the server closed since the last command is made anew first.
        database->reconnectIfLost();
    } catch (const engine::EngineError &failure) {
        throw engineFailure(failure);
    }
    DatabaseLink &link = database->link();
    engine::Connection *connection = &link.connection();
    std::unique_ptr<engine::Cursor> cursor;
    engine::RowCache rows;
    bool isCancelled = false;
    try {
        isCancelled = running::run(
            link,
            [&] {
                try {
                    cursor = connection->execute(text, readOnly);
                    if (cursor->hasResultSet()) {
                        rows = engine::RowCache(static_cast<int>(cursor->columnNames().size()));
                        cursor->fetch(rows, firstBatchRows);
                    }
                } catch (...) {
                    cursor.reset();  // on this thread: dropping a result may talk to the server
                    throw;
                }
            },
            runOptions(false));
    } catch (const engine::EngineError &failure) {
        throw engineFailure(failure);
    }
    if (isCancelled && cursor->hasResultSet() && !cursor->atEnd()) {
        // Cancelled while its rows still come: the statement is stopped, nothing of it is shown.
        // One that had ended before the stop reached it stands as done.
        engine::Cursor *dropped = cursor.release();
        dropCursor(link, dropped);
        throw ECancelled();
    }
    if (!cursor->hasResultSet()) {
        // The statement has run by now; only its result is missing.
        m_rowsAffected = cursor->rowsAffected();
        cursor.reset();
        throw ENoResultSet(EDatabaseError::withComponent(objectName(), QStringLiteral("Error creating cursor handle")));
    }

    takeResult(std::move(cursor), std::move(rows), database);
    scheduleReadAhead();
}

void TQuery::takeResult(std::unique_ptr<engine::Cursor> cursor, engine::RowCache rows, TDatabase *database)
{
    const QStringList columnNames = cursor->columnNames();
    const QList<engine::ColumnKind> kinds = cursor->columnKinds();
    m_fields.clear();
    m_fields.reserve(columnNames.size());
    for (qsizetype i = 0; i < columnNames.size(); ++i)
        m_fields.append(TField(columnNames[i], static_cast<int>(i), kinds.value(i, engine::ColumnKind::Other)));
    m_rows = std::move(rows);
    m_announcedRows = m_rows.rowCount();
    m_cursor = std::move(cursor);
    m_isFetchBroken = false;
    m_database = database;
    m_database->attachQuery();
    m_databaseClosing = connect(m_database, &TDatabase::closing, this, &TQuery::Close);
    Q_EMIT opened();
}

RunOptions TQuery::runOptions(bool isReadingRows) const
{
    RunOptions options;
    options.owner = window();
    options.isReadingRows = isReadingRows;
    return options;
}

void TQuery::Close()
{
    if (!m_cursor)
        return;
    // Dropping the result discards the rest of it on the server; that happens on the
    // connection's thread, after the rows being read ahead have stopped.
    std::unique_ptr<engine::Cursor> cursor = std::move(m_cursor);
    m_isReadAheadDue = false;
    const bool wasReadingAhead = dropFeed();
    if (m_database && m_database->Connected()) {
        engine::Cursor *dropped = cursor.release();
        DatabaseLink &link = m_database->link();
        if (m_isDestroying || m_database->isDestroying()) {
            // Nothing may run in between while the windows go away.
            running::runQuietly(link, [dropped] { delete dropped; });
        } else if (running::isActive()) {
            // Closed while another command has the link: the result goes after it, on the link's
            // thread, so the connection is free for the next statement.
            link.post([dropped] { delete dropped; });
        } else {
            RunOptions options = runOptions(false);
            // Rows being read ahead that wait for the server stop at the interrupt.
            if (wasReadingAhead)
                options.cancelAfterMs = 200;
            dropCursor(link, dropped, options);
        }
    }
    cursor.reset();
    m_feedFailure = nullptr;
    const bool isLarge = m_rows.memoryBytes() >= trimAfterBytes;
    m_rows = engine::RowCache();
    m_announcedRows = 0;
    m_fields.clear();
    m_isFetchBroken = false;
    if (m_database) {
        disconnect(m_databaseClosing);
        m_database->detachQuery();
        m_database = nullptr;
    }
    // The rows' memory goes back to the system now, not when the next result reuses it.
    if (isLarge)
        malloc_trim(0);
    Q_EMIT closed();
}

QByteArray TQuery::quoteString(const QByteArray &text) const
{
    const TDatabase *database = m_database ? m_database : findDatabase();
    return database->connection()->quoteString(text);
}

QByteArray TQuery::likeOperand(const QByteArray &column, engine::ColumnKind kind) const
{
    const TDatabase *database = m_database ? m_database : findDatabase();
    return database->connection()->likeOperand(column, kind);
}

void TQuery::dropCursor(DatabaseLink &link, engine::Cursor *cursor, const RunOptions &options) const
{
    try {
        running::run(
            link, [cursor] { delete cursor; }, options);
    } catch (...) {
        // Dropping has no failure of its own: the result is gone either way.
    }
}

void TQuery::dropCursor(DatabaseLink &link, engine::Cursor *cursor) const
{
    dropCursor(link, cursor, runOptions(false));
}

EDBEngineError TQuery::fetchFailure(const engine::EngineError &failure) const
{
    const bool isLinkGone = m_database && m_database->Connected() && m_database->link().isLost();
    if (failure.code() != engine::ErrorCode::ConnectionLost && !isLinkGone)
        return engineFailure(failure);
    if (m_database && m_database->Connected())
        m_database->link().noteLossReported();
    // The rest of an open result is gone with its link; what the grid holds stays.
    QStringList lines{QStringLiteral("Решту результату втрачено: з'єднання розірвано. У таблиці лишилося рядків: %1.")
                          .arg(QLocale().toString(m_rows.rowCount()))};
    if (dynamic_cast<const running::LinkLostError *>(&failure) == nullptr)
        lines << QStringLiteral("Наступна команда з'єднається знову.");
    return engineFailure(running::LinkLostError(failure, lines));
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
