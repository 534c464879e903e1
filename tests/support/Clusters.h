#pragma once

#include <QString>

#include <memory>

// Throwaway clusters for the tests, all on 127.0.0.1, data in temporary directories, stopped
// when destroyed (and by a watchdog when the test process dies). Run by root the servers drop to
// the OS users postgres and mysql; run by anyone else they run as that user. Every cluster offers
// the database "kvelorna" and the user "root" with the password testPassword(), as the single
// servers of Servers.h do.

// A PostgreSQL primary and a hot standby made from it by pg_basebackup -R, streaming from it.
class PostgresReplicaPair
{
public:
    PostgresReplicaPair();
    ~PostgresReplicaPair();
    bool start(QString *error);
    void stop();
    int primaryPort() const;
    int standbyPort() const;
    // Stops the primary at once (no shutdown checkpoint), and starts it again.
    void stopPrimary();
    bool startPrimary(QString *error);
    // Runs SQL as the superuser on the primary or on the standby, as PostgresServer::exec does.
    bool execPrimary(const QString &sql, QString *output = nullptr) const;
    bool execStandby(const QString &sql, QString *output = nullptr) const;
    // Waits until the standby has replayed everything the primary has written so far.
    bool waitForStandby(QString *error) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// A MariaDB Galera cluster of three nodes; the first bootstraps it, the others join by an rsync
// state transfer.
class GaleraCluster
{
public:
    static constexpr int nodeCount = 3;
    GaleraCluster();
    ~GaleraCluster();
    bool start(QString *error);
    void stop();
    int port(int node) const;
    // Ends a node at once (SIGKILL), as a crash does.
    void kill(int node);
    bool isRunning(int node) const;
    // Runs SQL as the administrator over the node's socket in the database "kvelorna" (root, or
    // the OS user's own account when not run by root).
    bool exec(int node, const QString &sql, QString *output = nullptr) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
