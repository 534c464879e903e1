#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Throwaway database servers for the tests: each starts its own server, data in a temporary
// directory under /tmp, listening on a unix socket and a free port of 127.0.0.1, and stops it
// when destroyed. Tests run by root run the server as its own OS user (postgres, mysql); tests
// run by any other user run it as that user, so neither needs more than the tests' own rights. A server that cannot
// start makes start() return false with the reason; tests fail on that (they never skip).
//
// Every server offers a database "kvelorna" and a user "root" with the password
// testPassword(), who owns that database.
QString testPassword();

class PostgresServer
{
public:
    PostgresServer();
    ~PostgresServer();
    bool start(QString *error);
    void stop();
    // Stops the server (its sessions ended, as pg_ctl's fast mode does) and starts it again on
    // the same port over the same data, as an operator's restart does.
    bool restart(QString *error);
    // How logins over 127.0.0.1 prove themselves from the next start() on: scram-sha-256 (the
    // default: a wrong password fails) or trust (any password does).
    void setTcpMethod(const QString &method);
    QString socketDirectory() const;  // also the directory of the data and the log
    QString dataDirectory() const;
    QString logPath() const;
    QString binDirectory() const;  // initdb, pg_ctl, psql
    int port() const;
    // Runs SQL as the server's superuser (through psql, over the socket) in the database
    // "kvelorna". The output is psql's stdout only (the rows); on failure, false, with its stderr
    // added.
    bool exec(const QString &sql, QString *output = nullptr) const;
    // The alias section for this server: [name] DRIVER=POSTGRESQL ... USER NAME=... lines.
    QString aliasSection(const QString &aliasName, bool withUserName = true) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

class MariaDbServer
{
public:
    MariaDbServer();
    ~MariaDbServer();
    bool start(QString *error);
    void stop();
    // Stops the server and starts it again on the same port over the same data.
    bool restart(QString *error);
    QString socketPath() const;
    int port() const;
    // Runs SQL as an all-privileges account (the mariadb client, over the socket, by the OS
    // user's unix_socket login) in the database "kvelorna". The output is the client's stdout
    // only; on failure, false, with its stderr added.
    bool exec(const QString &sql, QString *output = nullptr) const;
    // The options that log a client program of the server's (mariadb, mariadb-admin) in as exec()
    // does: no option files, the socket, the account of the OS user, text in UTF-8.
    QStringList clientLogin() const;
    QString aliasSection(const QString &aliasName, bool withUserName = true) const;
    // Options of mariadbd's own (such as --ssl-cert=...) for the next start().
    void setServerArguments(const QStringList &arguments);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// The MariaDB server program: it lies in sbin, which is in root's PATH only. Empty when missing.
QString mariaDbServerProgram();

// Alias files of the tests: aliases.ini in dir, holding contents.
// Writes the file and returns its path; empty when it could not be written.
QString writeAliasFile(const QTemporaryDir &dir, const QString &contents);
// Writes the file and names it in DBENGINE_CONFIG from now on; false when it could not be written.
bool useAlias(const QTemporaryDir &dir, const QString &contents);
// The alias section of a SQLite database: [name] DRIVER=SQLITE DATABASE NAME=path.
QString sqliteAliasSection(const QString &aliasName, const QString &databasePath);
// The aliases of a test over all three databases: "PostgreSQL" and "MariaDB" on these servers,
// and sqliteName on the SQLite database at sqlitePath.
QString threeDatabaseAliases(const PostgresServer &postgres, const MariaDbServer &mariaDb, const QString &sqliteName,
                             const QString &sqlitePath);
// Makes an empty file at path, which SQLite opens as an empty database; false when it cannot.
bool makeEmptyDatabase(const QString &path);

// Runs SQL through the sqlite3 shell on a database file, outside the program (and the driver
// being tested): what it printed, trimmed, or a text starting with "FAILED:" when the shell failed.
QString sqliteShell(const QString &databasePath, const QString &sql);

// Runs SQL as a throwaway server's administrator, outside the program: what it printed, trimmed,
// after "FAILED: " when the server's client failed.
template <class Server> QString outsideExec(const Server &server, const QString &sql)
{
    QString output;
    const bool ok = server.exec(sql, &output);
    return (ok ? QString() : QStringLiteral("FAILED: ")) + output.trimmed();
}
