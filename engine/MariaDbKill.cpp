// Stopping a statement of the MYSQL driver over a side connection, once it has shown it reached
// the session's server.

#include "engine/MariaDbLink.h"

#include <mysqld_error.h>

namespace engine::mariadb {

namespace {

// The same in the views of information_schema, for a SELECT that reads them together with the
// session's thread.
constexpr const char *identityInViews =
    "SELECT LOWER(VARIABLE_NAME), VARIABLE_VALUE FROM information_schema.GLOBAL_VARIABLES "
    "WHERE VARIABLE_NAME IN ('HOSTNAME', 'PORT', 'DATADIR', 'SERVER_ID', 'WSREP_NODE_NAME') "
    "UNION ALL SELECT LOWER(VARIABLE_NAME), VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
    "WHERE VARIABLE_NAME = 'WSREP_GCOMM_UUID'";
// MySQL 8 has neither view, nor Galera's variables.
constexpr const char *identityOfMySql =
    "SELECT 'hostname', @@hostname UNION ALL SELECT 'port', @@port "
    "UNION ALL SELECT 'datadir', @@datadir UNION ALL SELECT 'server_id', @@server_id";

// How long a stop waits for the session's identity: as long as a login may take.
constexpr int sessionIdentityWaitSeconds = 10;

}  // namespace

InterruptResult MariaLink::killQuery()
{
    const quint64 meant = statementsSent;
    // Nothing has been sent yet: there is nothing to stop, and the session's server is not known.
    if (meant == 0)
        return InterruptResult::Sent;
    const std::lock_guard<std::mutex> lock(killerMutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SideView view;
        switch (look(&view)) {
        case Look::Lost:
            continue;
        case Look::Failed:
            return InterruptResult::Unreachable;
        case Look::OtherServer:
            return InterruptResult::OtherServer;
        case Look::Seen:
            break;
        }
        if (view.queryId.isEmpty() || statementsSent != meant)
            return InterruptResult::Sent;
        const QByteArray kill =
            isMariaDb ? "KILL QUERY ID " + view.queryId : "KILL QUERY " + QByteArray::number(quint64(threadId));
        if (mysql_real_query(killer, kill.constData(), kill.size()) == 0)
            return InterruptResult::Sent;
        // The statement ended between the look and the kill.
        if (mysql_errno(killer) == ER_NO_SUCH_QUERY)
            return InterruptResult::Sent;
        if (!isLostError(mysql_errno(killer)))
            return InterruptResult::Unreachable;
        dropKiller();
    }
    return InterruptResult::Unreachable;
}

StopProgress MariaLink::stopProgress()
{
    const std::lock_guard<std::mutex> lock(killerMutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SideView view;
        const Look seen = look(&view);
        if (seen == Look::Lost)
            continue;
        if (seen != Look::Seen)
            return StopProgress::Unknown;
        // Only the state tells of undoing: the command shows Killed as soon as the kill is
        // taken, also where the statement goes on regardless (a Spider head reading a shard).
        return view.state == "ROLLBACK" ? StopProgress::Undoing : StopProgress::Unknown;
    }
    return StopProgress::Unknown;
}

MariaLink::Look MariaLink::look(SideView *view)
{
    if (!killer) {
        QString failure;
        killer = connectTo(settings, &failure);
        if (!killer)
            return Look::Failed;
    }
    const QByteArray thread = QByteArray::number(quint64(threadId));
    const QByteArray query = QByteArray(isMariaDb ? identityInViews : identityOfMySql)
                             + " UNION ALL SELECT 'kvelorna.thread', CONCAT_WS(CHAR(9), "
                             + (isMariaDb ? "QUERY_ID" : "ID")
                             + ", COMMAND, IFNULL(STATE, '')) FROM information_schema.PROCESSLIST WHERE ID = " + thread;
    QString why;
    QByteArray threadRow;
    const bool isRead =
        showValues(killer, query.constData(), &why, [&](const QByteArray &name, const QByteArray &value) {
            if (name == "kvelorna.thread")
                threadRow = value;
            else
                view->identity[name] = value;
        });
    if (!isRead) {
        const bool lost = isLostError(mysql_errno(killer));
        if (lost)
            dropKiller();
        return lost ? Look::Lost : Look::Failed;
    }
    // The session's own identity comes with the answers to its first statement, at once after
    // the set-up's: a stop that has raced it here waits for it. Without it the server the side
    // connection reached cannot be told to be the session's, and nothing is sent.
    const std::optional<ServerIdentity> ours =
        identityBy(std::chrono::steady_clock::now() + std::chrono::seconds(sessionIdentityWaitSeconds));
    if (!ours)
        return Look::Failed;
    for (const auto &[name, value] : *ours) {
        const auto seen = view->identity.find(name);
        if (seen == view->identity.end() || seen->second != value) {
            dropKiller();
            return Look::OtherServer;
        }
    }
    const QByteArrayList parts = threadRow.split('\t');
    if (parts.size() == 3) {
        view->command = parts[1];
        view->state = parts[2];
        bool isNumber = false;
        const quint64 queryId = parts[0].toULongLong(&isNumber);
        if (view->command == "QUERY" && isNumber)
            view->queryId = QByteArray::number(queryId);
    }
    return Look::Seen;
}

void MariaLink::dropKiller()
{
    mysql_close(killer);
    killer = nullptr;
}

}  // namespace engine::mariadb
