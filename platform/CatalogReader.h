#pragma once

#include "querytext/Completion.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>

class TDatabase;
class TQuery;
class DatabaseLink;

namespace engine {
class Connection;
}

// The names of the connection's database for the editor's completion: its tables, views and
// their columns, read in idle time with one reading statement per database (SQL per driver
// kind), through the connection's link, in the database's read-only mode, which keeps the
// user's transaction as it is. Never while a command runs or the query's rows are read ahead;
// where the read-only run cannot keep the user's transaction, the read waits for the next
// command's end. Read again after a statement that changes the schema, after the connection was
// replaced, and when asked. A catalog that cannot be read leaves none: keywords only.
class CatalogReader : public QObject
{
    Q_OBJECT
public:
    // databaseName: the connection's name, by which the query finds it.
    CatalogReader(QString databaseName, TQuery *query, QObject *parent = nullptr);
    ~CatalogReader() override;

    // The catalog read last; nullptr before one was read or once it could not be.
    std::shared_ptr<const querytext::completion::Catalog> catalog() const { return m_catalog; }
    bool isReading() const noexcept { return m_isReading; }

    // Reads the catalog again as soon as nothing else uses the link.
    void refresh();
    // A statement the user ran: one that changes the schema has the catalog read again.
    void noteStatementRun(const QString &text);
    // Whether the text changes what the catalog holds: its first word CREATE, ALTER, DROP or
    // RENAME, ATTACH or DETACH, USE, or a SET of the search path.
    static bool changesSchema(const QString &text);

    // The reading statement of a driver kind ("SQLITE", "POSTGRESQL", "MYSQL").
    static QByteArray catalogStatement(querytext::completion::Dialect dialect);
    static querytext::completion::Dialect dialectOf(const QString &driver);
    // Reads the catalog on the calling thread (the link's, or a test's): one statement, read to
    // its end. Throws engine::EngineError.
    static std::shared_ptr<querytext::completion::Catalog> read(engine::Connection &connection,
                                                                querytext::completion::Dialect dialect);

    // Tests and benchmarks: the milliseconds the last read took on the link's thread.
    qint64 lastReadMs() const noexcept { return m_lastReadMs; }

Q_SIGNALS:
    // A read has ended: a new catalog, or none when it could not be read.
    void catalogChanged();

private:
    struct Outcome;
    // Where the link's thread leaves its read for this object: under a lock, with this object's
    // address while it lives, so only a call by name crosses the threads.
    struct Mailbox;
    Q_INVOKABLE void takeMail();
    void tick();
    bool mayReadNow(TDatabase *database, DatabaseLink &link) const;
    void start(TDatabase &database);
    void take(const std::shared_ptr<Outcome> &outcome);

    QString m_databaseName;
    QPointer<TQuery> m_query;
    QTimer m_timer;
    std::shared_ptr<const querytext::completion::Catalog> m_catalog;
    bool m_isStale = true;
    bool m_isReading = false;
    // A read refused because the user's transaction was open waits for the next command's end.
    bool m_isDeferred = false;
    // The link's count of ended commands when the refused read was made; when the count
    // is on, a command has ended since (commandsEnded()).
    quint64 m_readAtCommand = 0;
    quint64 m_deferredAtCommand = 0;
    // What the catalog was read through: a new link or connection has it read again.
    const DatabaseLink *m_readLink = nullptr;
    const engine::Connection *m_readConnection = nullptr;
    qint64 m_lastReadMs = 0;
    std::shared_ptr<Mailbox> m_mailbox;
};
