#include "platform/CatalogReader.h"

#include <mutex>

#include "engine/Alias.h"
#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"
#include "platform/Database.h"
#include "platform/DatabaseLink.h"
#include "platform/Query.h"
#include "platform/Running.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

using querytext::completion::Catalog;
using querytext::completion::Dialect;

namespace {

// How often the idle time is looked at: soon after a command, rarely once the catalog is read.
constexpr int staleTickMs = 200;
constexpr int freshTickMs = 1000;

// Every statement gives rows of (schema, table, found without its schema: 1 or 0, column), the
// columns of a table together and in their order; a table without columns has one row with a
// NULL column.

// PostgreSQL: tables, views, materialised views, foreign and partitioned tables of every schema
// but the system's own (the catalog, information_schema, toast and other sessions' temporary
// ones), as MariaDB's are left out; visible means found by its bare name on the search path.
const char postgresStatement[] =
    "SELECT n.nspname, c.relname, CASE WHEN pg_catalog.pg_table_is_visible(c.oid) THEN 1 ELSE 0 END,"
    " a.attname"
    " FROM pg_catalog.pg_class c"
    " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
    " LEFT JOIN pg_catalog.pg_attribute a"
    "   ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped"
    " WHERE c.relkind IN ('r', 'v', 'm', 'f', 'p')"
    "   AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_(catalog$|toast)'"
    "   AND (n.nspname !~ '^pg_temp_' OR n.oid = pg_catalog.pg_my_temp_schema())"
    " ORDER BY c.oid, a.attnum";

// MariaDB: the columns of every database the user may see, the system's own left out unless it
// is the current one.
const char mariaStatement[] = "SELECT TABLE_SCHEMA, TABLE_NAME, CASE WHEN TABLE_SCHEMA = DATABASE() THEN 1 ELSE 0 END,"
                              " COLUMN_NAME"
                              " FROM information_schema.COLUMNS"
                              " WHERE TABLE_SCHEMA = DATABASE()"
                              "    OR TABLE_SCHEMA NOT IN ('information_schema', 'performance_schema', 'mysql', 'sys')"
                              " ORDER BY TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION";

// SQLite: the tables and views of main, temp and every attached database, with their columns.
const char sqliteStatement[] =
    "SELECT t.schema, t.name, CASE WHEN t.schema IN ('main', 'temp') THEN 1 ELSE 0 END, c.name"
    " FROM pragma_table_list AS t"
    " LEFT JOIN pragma_table_info(t.name, t.schema) AS c"
    " WHERE t.type IN ('table', 'view') AND t.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
    " ORDER BY t.schema = 'main' DESC, t.schema, t.name, c.cid";

// The same without the views, whose columns SQLite finds only by compiling them: a view that no
// longer compiles (a table it reads was dropped) fails the whole statement.
const char sqliteTablesStatement[] =
    "SELECT t.schema, t.name, CASE WHEN t.schema IN ('main', 'temp') THEN 1 ELSE 0 END, c.name"
    " FROM pragma_table_list AS t"
    " LEFT JOIN pragma_table_info(t.name, t.schema) AS c"
    " WHERE t.type = 'table' AND t.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
    " ORDER BY t.schema = 'main' DESC, t.schema, t.name, c.cid";

std::shared_ptr<Catalog> readWith(engine::Connection &connection, Dialect dialect, const QByteArray &statement)
{
    auto catalog = std::make_shared<Catalog>();
    catalog->dialect = dialect;
    std::unique_ptr<engine::Cursor> cursor = connection.execute(statement, /*readOnly*/ true);
    engine::RowCache batch(4);
    QByteArray lastSchema;
    QByteArray lastTable;
    bool hasTable = false;
    for (;;) {
        batch.clear();
        if (cursor->fetch(batch, 8192) == 0)
            break;
        for (qint64 row = 0; row < batch.rowCount(); ++row) {
            const QByteArrayView schema = batch.value(row, 0);
            const QByteArrayView table = batch.value(row, 1);
            if (!hasTable || schema != lastSchema || table != lastTable) {
                lastSchema = schema.toByteArray();
                lastTable = table.toByteArray();
                hasTable = true;
                catalog->addTable(lastSchema.toStdString(), lastTable.toStdString(),
                                  batch.value(row, 2) == QByteArrayView("1"));
            }
            if (!batch.isNull(row, 3)) {
                const QByteArrayView column = batch.value(row, 3);
                catalog->addColumn(std::string_view(column.data(), std::size_t(column.size())));
            }
        }
        if (cursor->atEnd())
            break;
    }
    cursor.reset();  // ends the read-only run now
    catalog->finish();
    return catalog;
}

}  // namespace

struct CatalogReader::Outcome
{
    std::shared_ptr<const Catalog> catalog;
    bool isRefusedByTransaction = false;
    qint64 elapsedMs = 0;
};

struct CatalogReader::Mailbox
{
    std::mutex mutex;
    CatalogReader *reader = nullptr;   // under mutex; null once the reader has gone
    std::shared_ptr<Outcome> outcome;  // under mutex
};

CatalogReader::CatalogReader(QString databaseName, TQuery *query, QObject *parent)
    : QObject(parent), m_databaseName(std::move(databaseName)), m_query(query), m_mailbox(std::make_shared<Mailbox>())
{
    m_mailbox->reader = this;
    connect(&m_timer, &QTimer::timeout, this, &CatalogReader::tick);
    m_timer.start(staleTickMs);
}

CatalogReader::~CatalogReader()
{
    std::lock_guard lock(m_mailbox->mutex);
    m_mailbox->reader = nullptr;
}

void CatalogReader::takeMail()
{
    std::shared_ptr<Outcome> outcome;
    {
        std::lock_guard lock(m_mailbox->mutex);
        outcome = std::move(m_mailbox->outcome);
    }
    if (outcome)
        take(outcome);
}

Dialect CatalogReader::dialectOf(const QString &driver)
{
    if (driver.compare(QLatin1String("POSTGRESQL"), Qt::CaseInsensitive) == 0)
        return Dialect::Postgres;
    if (driver.compare(QLatin1String("MYSQL"), Qt::CaseInsensitive) == 0)
        return Dialect::MariaDb;
    return Dialect::Sqlite;
}

QByteArray CatalogReader::catalogStatement(Dialect dialect)
{
    switch (dialect) {
    case Dialect::Postgres:
        return postgresStatement;
    case Dialect::MariaDb:
        return mariaStatement;
    case Dialect::Sqlite:
        break;
    }
    return sqliteStatement;
}

std::shared_ptr<Catalog> CatalogReader::read(engine::Connection &connection, Dialect dialect)
{
    try {
        return readWith(connection, dialect, catalogStatement(dialect));
    } catch (const engine::EngineError &failure) {
        if (dialect != Dialect::Sqlite || failure.code() != engine::ErrorCode::StatementFailed)
            throw;
    }
    return readWith(connection, dialect, sqliteTablesStatement);
}

bool CatalogReader::changesSchema(const QString &text)
{
    // The first word, after blanks and comments.
    static const QRegularExpression firstWord(
        QStringLiteral("\\A(?:\\s+|--[^\\n]*(?:\\n|\\z)|/\\*.*?\\*/)*([A-Za-z]+)"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = firstWord.match(text);
    if (!match.hasMatch())
        return false;
    const QString word = match.captured(1).toUpper();
    // What the bare names find changes too: another database attached (SQLite), another current
    // database (MariaDB), another search path (PostgreSQL).
    return word == QLatin1String("CREATE") || word == QLatin1String("ALTER") || word == QLatin1String("DROP")
           || word == QLatin1String("RENAME") || word == QLatin1String("ATTACH") || word == QLatin1String("DETACH")
           || word == QLatin1String("USE")
           || (word == QLatin1String("SET") && text.contains(QLatin1String("search_path"), Qt::CaseInsensitive));
}

void CatalogReader::refresh()
{
    m_isStale = true;
    m_isDeferred = false;
    m_timer.start(staleTickMs);
    tick();
}

void CatalogReader::noteStatementRun(const QString &text)
{
    if (changesSchema(text))
        refresh();
}

bool CatalogReader::mayReadNow(TDatabase *database, DatabaseLink &link) const
{
    if (running::isActive() || running::isQuitting() || link.isJobRunning() || link.isHeldByStop() || link.isCut()
        || link.isLost())
        return false;
    // The query's rows still coming, or a result left open on the server: the connection is
    // the query's.
    if (m_query && (m_query->isReadingAhead() || !m_query->isAllFetched()))
        return false;
    return database->Connected() && !database->isDestroying();
}

void CatalogReader::tick()
{
    if (m_isReading)
        return;
    TDatabase *database = sessionIfStarted() ? sessionIfStarted()->FindDatabase(m_databaseName) : nullptr;
    if (!database || !database->Connected()) {
        if (m_catalog) {
            m_catalog.reset();
            Q_EMIT catalogChanged();
        }
        m_readLink = nullptr;
        m_readConnection = nullptr;
        m_isStale = true;
        return;
    }
    DatabaseLink &link = database->link();
    if (&link != m_readLink || (!link.isJobRunning() && &link.connection() != m_readConnection))
        m_isStale = true;  // a new connection: its database may not be the one read
    if (m_isDeferred) {
        // Waits for the end of a command, after which the user's transaction may be over.
        if (link.commandsEnded() == m_deferredAtCommand)
            return;
        m_isDeferred = false;
    }
    if (!m_isStale) {
        m_timer.setInterval(freshTickMs);
        return;
    }
    m_timer.setInterval(staleTickMs);
    if (mayReadNow(database, link))
        start(*database);
}

void CatalogReader::start(TDatabase &database)
{
    DatabaseLink *link = &database.link();
    const Dialect dialect =
        dialectOf(database.openedAlias() ? database.openedAlias()->driver : QStringLiteral("SQLITE"));
    m_isReading = true;
    m_isStale = false;
    m_readLink = link;
    m_readConnection = &link->connection();
    m_readAtCommand = link->commandsEnded();
    const std::shared_ptr<Mailbox> mailbox = m_mailbox;
    link->post([link, dialect, mailbox] {
        auto outcome = std::make_shared<Outcome>();
        QElapsedTimer clock;
        clock.start();
        try {
            outcome->catalog = read(link->connection(), dialect);
        } catch (const engine::EngineError &failure) {
            outcome->isRefusedByTransaction = failure.code() == engine::ErrorCode::TransactionOpen;
        } catch (...) {
        }
        outcome->elapsedMs = clock.elapsed();
        std::lock_guard lock(mailbox->mutex);
        mailbox->outcome = std::move(outcome);
        if (mailbox->reader)
            QMetaObject::invokeMethod(mailbox->reader, "takeMail", Qt::QueuedConnection);
    });
}

void CatalogReader::take(const std::shared_ptr<Outcome> &outcome)
{
    m_isReading = false;
    m_lastReadMs = outcome->elapsedMs;
    if (outcome->isRefusedByTransaction) {
        // The catalog read before stays; the read comes again after the next command.
        m_isStale = true;
        // A command that ended after the read was made may have ended the transaction already.
        m_isDeferred = true;
        m_deferredAtCommand = m_readAtCommand;
        return;
    }
    m_catalog = outcome->catalog;
    Q_EMIT catalogChanged();
}
