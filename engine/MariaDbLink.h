#pragma once

// What the files of the MYSQL driver share: the settings of a login, the connection's link (the
// session, its thread on the server, the side connection that stops its statements) and the
// helpers over Connector/C that more than one of them calls. Private to the driver's module.

#include "engine/ClientHandle.h"
#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "engine/Params.h"
#include "engine/RunningStatement.h"
#include "engine/ServerMembers.h"
#include "engine/TlsSettings.h"

#include <mysql.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace engine::mariadb {

struct ConnectSettings
{
    QByteArray host;
    QByteArray socket;
    QByteArray user;
    QByteArray database;
    QByteArray password;
    unsigned port = 0;
    TlsSettings tls;
};

QString serverMessage(MYSQL *mysql);

// Opens a connection or returns null with the client's message. From require on, the first
// attempt checks the host name too, which is what makes Connector/C refuse a server without TLS
// before the login is sent. Under require and verify-ca, when that attempt failed on TLS with a
// server that does offer it, a second one goes without the host name check (the chain is still
// checked against SSL CA when one is given). The session is encrypted, or not kept, from require
// on.
MYSQL *connectTo(const ConnectSettings &settings, QString *failure);

bool isLostError(unsigned error);
EngineError statementError(MYSQL *mysql);

// The TLS parameters, with what Connector/C needs on top of the common checks.
TlsSettings mariaTlsSettings(const ParamList &params);

// Takes the result of a statement already answered (mysql_read_query_result) and hands each
// row's name (lower case) and value (upper case) on.
template <typename Take> bool takeValues(MYSQL *mysql, QString *why, Take take)
{
    MYSQL_RES *result = mysql_store_result(mysql);
    if (!result) {
        *why = serverMessage(mysql);
        return false;
    }
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        if (row[0] && row[1])
            take(QByteArray(row[0]).toLower(), QByteArray(row[1]).toUpper());
    }
    mysql_free_result(result);
    return true;
}

// Runs a SHOW statement and hands each row's name (lower case) and value (upper case) on.
template <typename Take> bool showValues(MYSQL *mysql, const char *statement, QString *why, Take take)
{
    if (mysql_query(mysql, statement) != 0) {
        *why = serverMessage(mysql);
        return false;
    }
    return takeValues(mysql, why, take);
}

// What tells one server from another, as names (lower case) and values (upper case): the
// variables hostname, port, datadir, server_id and wsrep_node_name, and on Galera the status
// wsrep_gcomm_uuid (the node's id in its group, new at each start of the node).
using ServerIdentity = std::map<QByteArray, QByteArray>;

// What a session's set-up reads of its server: which server it is, whether it is read-only, and
// on Galera whether the node is ready for queries (values upper case).
struct ServerFacts
{
    ServerIdentity identity;
    QByteArray readOnly;
    QByteArray wsrepOn;
    QByteArray wsrepReady;
};

// A session's set-up (engine/MariaDbOpen.cpp): it raises the session's net_write_timeout, so that
// a result left half-read in the grid is not dropped by the server, and reads the server's facts.
// Its statements go without waiting for their answers, so the set-up rides in the same round trip
// as whatever is sent next (the first statement); setUpCount of them.
constexpr int setUpCount = 3;
// Sends the set-up's statements without reading their answers; false when the link failed.
bool sendSetUp(MYSQL *mysql);
// Reads the answers of the set-up's statements, all of them, so that the next answer read is that
// of what was sent after them. False with the reason when one failed; *isLost tells whether the
// connection went.
bool readSetUp(MYSQL *mysql, ServerFacts *facts, QString *why, bool *isLost);

// Logs in to one of the members (engine/MariaDbMembers.cpp). *facts is set when the choice among
// members needed the set-up at the login (several members, or a TARGET SESSION other than any);
// otherwise the session is left to set up with its first statement.
MYSQL *connectToMember(ConnectSettings &settings, const QList<ServerMember> &members, TargetSession target,
                       std::optional<ServerFacts> *facts);

using MariaResult = std::unique_ptr<MYSQL_RES, FreeWith<mysql_free_result>>;

// What the side connection sees of the server it reached and of the session's thread there.
struct SideView
{
    ServerIdentity identity;
    QByteArray queryId;  // the statement the thread runs; empty when it runs none
    QByteArray command;  // upper case, as the identity's values
    QByteArray state;
};
// The connections stay plain pointers closed here: they are made where a connection opens, and
// the one for stopping statements under its own lock.
struct MariaLink
{
    MYSQL *mysql = nullptr;
    ConnectSettings settings;
    // The server's thread of this connection, taken when it opened: the thread that stops a
    // statement must not touch the handle the running statement uses.
    unsigned long threadId = 0;
    bool isMariaDb = true;  // else MySQL
    // A second descriptor of the connection's socket, taken when it opened, for cutting it from
    // another thread: the library's own field belongs to the thread inside the handle.
    int cutSocket = -1;
    std::atomic<bool> isCut{false};
    // How many statements have gone to the server: a stop that finds a later statement running
    // than the one it was meant for stops nothing.
    std::atomic<quint64> statementsSent{0};
    StatementSlot statement;
    bool isLost = false;
    // A read-only run's own transaction (autocommit is off) is open, or was when the connection
    // went: the server's status tells of it, but it is not the user's.
    bool isOwnTransaction = false;

    ~MariaLink()
    {
        if (killer)
            mysql_close(killer);
        if (mysql)
            mysql_close(mysql);
        if (cutSocket >= 0)
            ::close(cutSocket);
        settings.password.fill('\0');
    }

    void keepCutSocket()
    {
        const my_socket socket = mysql_get_socket(mysql);
        if (socket >= 0)
            cutSocket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    }

    // Shuts the socket down, from any thread: a call blocked on it returns at once.
    void cut()
    {
        isCut = true;
        if (cutSocket >= 0)
            ::shutdown(cutSocket, SHUT_RDWR);
    }

    bool isGone() const { return isLost || isCut; }

    // Stops the statement running on this connection from a connection of its own (any thread
    // may call this), once that connection has shown it reached the session's server. When the
    // thread runs no statement any more, or a later one than at the call (the one meant has
    // ended and the next has begun while the side connection was on its way), nothing is sent
    // (Sent: there is nothing left to stop).
    // The second connection stays for the next stop; one the server has closed since is made
    // anew once.
    InterruptResult killQuery();

    // Whether the session's thread is undoing a killed statement, over the same connection.
    StopProgress stopProgress();

    unsigned serverStatus() const
    {
        unsigned status = 0;
        mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_STATUS, &status);
        return status;
    }

    EngineError failure()
    {
        EngineError error = statementError(mysql);
        if (error.code() == ErrorCode::ConnectionLost)
            isLost = true;
        return error;
    }

    // The driver's own statements count as later ones: a stop meant for the user's never hits them.
    void runOwn(const char *statement)
    {
        ++statementsSent;
        if (mysql_query(mysql, statement) != 0)
            throw failure();
    }

    // Sends a statement of the user's. The first one goes together with the session's set-up, in
    // the same round trip; the set-up's answers are read before the statement's.
    void sendStatement(const QByteArray &statement);

    // Which server the session is on, once the set-up has read it (a stop waits for it until the
    // deadline): the identity, or none when it could not be read.
    std::optional<ServerIdentity> identityBy(std::chrono::steady_clock::time_point deadline);
    // Tells the identity, from the set-up at the login or with the first statement; none when the
    // set-up failed.
    void tellIdentity(std::optional<ServerIdentity> identity);

    // Reads and drops any further results (a CALL ends with one), so the next statement can go.
    void dropMoreResults()
    {
        while (mysql_more_results(mysql)) {
            if (mysql_next_result(mysql) > 0)
                throw failure();
            const MariaResult dropped(mysql_use_result(mysql));
        }
    }

private:
    enum class Look { Seen, OtherServer, Lost, Failed };

    // One round trip on the side connection (made when there is none): the identity of the
    // server it reached and what the session's thread does there. Lost: the side connection had
    // gone and is dropped, worth one more try; OtherServer: dropped too, as a later one may land
    // elsewhere.
    Look look(SideView *view);

    void dropKiller();

    bool isSetUp = false;  // the session's own thread only
    std::mutex identityMutex;
    std::condition_variable identityTold;
    bool isIdentityTold = false;             // under identityMutex
    std::optional<ServerIdentity> identity;  // under identityMutex

    std::mutex killerMutex;
    MYSQL *killer = nullptr;  // under killerMutex
};

// Sends the statement and returns its cursor (engine/MariaDbCursor.cpp). isInTransaction: the
// statement starts a transaction of its own (autocommit is off), which ends with the statement.
std::unique_ptr<Cursor> startStatement(std::shared_ptr<MariaLink> link, RunningStatement run, bool isInTransaction,
                                       const QByteArray &statement);

}  // namespace engine::mariadb
