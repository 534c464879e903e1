#pragma once

#include <QString>

#include <memory>

class PostgresServer;

// A throwaway pgbouncer in front of a PostgresServer: it listens on a free port of 127.0.0.1
// and offers the database "kvelorna" of that server; its configuration, log and pid file lie in a
// temporary directory under /tmp. Run by root it runs as the OS user postgres (pgbouncer refuses
// to run as root), else as the tests' own user. It stops when destroyed, and a watchdog stops it
// when the test process dies.
//
// Clients prove themselves by scram-sha-256 against the user list, which holds the server's own
// SCRAM secret of root (read from pg_authid when it starts), never the password itself: root logs
// in with testPassword() as on the server, a wrong password fails, and pgbouncer logs in to the
// server with the keys the client's own login gave it.
//
// The settings take effect at the next start() or restart().
class Pgbouncer
{
public:
    explicit Pgbouncer(const PostgresServer &server);
    ~Pgbouncer();
    Pgbouncer(const Pgbouncer &) = delete;
    Pgbouncer &operator=(const Pgbouncer &) = delete;

    // "transaction" (the default) or "session".
    void setPoolMode(const QString &mode);
    // Server connections per user and database (default_pool_size); 5 unless told.
    void setPoolSize(int size);
    // How long a client may wait for a server connection before pgbouncer fails its query; 0
    // (the default) waits for ever.
    void setQueryWaitTimeout(int seconds);

    bool start(QString *error);
    // Ends pgbouncer at once (SIGTERM: every client and server connection is closed).
    void stop();
    // Stops it and starts it again on the same port, as an operator's restart does.
    bool restart(QString *error);
    int port() const;
    QString logPath() const;
    // The alias section for it: [name] DRIVER=POSTGRESQL, its port, the database kvelorna.
    QString aliasSection(const QString &aliasName) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
