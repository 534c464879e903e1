#pragma once

// Small helpers of the cluster tests: engine connections to a member list, one value read, a
// statement stopped from another thread, the error boxes with their details recorded.

#include "EngineCalls.h"
#include "Servers.h"
#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"
#include "platform/Application.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <thread>

inline engine::ParamList memberParams(const QString &hosts, const QString &ports, const QString &target = {})
{
    engine::ParamList params = serverParams(hosts, ports);
    if (!target.isEmpty())
        params.append({QStringLiteral("TARGET SESSION"), target});
    return params;
}

// The alias section "ZIV" for a member list.
inline QString memberAlias(const char *driver, const QString &hosts, const QString &ports, const QString &target = {})
{
    QString section =
        QStringLiteral("[ZIV]\nDRIVER=%1\nSERVER NAME=%2\nPORT=%3\nDATABASE NAME=kvelorna\nUSER NAME=root\n")
            .arg(QLatin1String(driver), hosts, ports);
    if (!target.isEmpty())
        section += QStringLiteral("TARGET SESSION=%1\n").arg(target);
    return section;
}

inline std::unique_ptr<engine::Connection> openMembers(const char *driver, const engine::ParamList &params)
{
    return engine::openConnection(QLatin1String(driver), params, testPassword().toUtf8());
}

// The first value of a statement's first row, read to its end.
inline QByteArray firstValue(engine::Connection &connection, const QByteArray &statement, bool readOnly = false)
{
    const std::unique_ptr<engine::Cursor> cursor = connection.execute(statement, readOnly);
    engine::RowCache cache(int(cursor->columnNames().size()));
    while (cursor->fetch(cache, 1000) > 0) {
    }
    return cache.rowCount() > 0 && cache.columnCount() > 0 ? cache.value(0, 0).toByteArray() : QByteArray("<no row>");
}

// Runs a long statement and stops it from another thread after 300 ms; the code it failed with,
// and how long it ran.
inline std::pair<engine::ErrorCode, qint64> stoppedRun(engine::Connection &connection, const QByteArray &statement)
{
    std::thread stopper([&connection] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        connection.interrupt();
    });
    QElapsedTimer timer;
    timer.start();
    engine::ErrorCode code = engine::ErrorCode::StatementFailed;
    try {
        firstValue(connection, statement);
    } catch (const engine::EngineError &error) {
        code = error.code();
    }
    stopper.join();
    return {code, timer.elapsed()};
}
