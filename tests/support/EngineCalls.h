#pragma once

// What the tests that drive the engine's connections directly share: the parameters of a
// throwaway server's alias, a row of the cache as bytes, and the frame that turns a driver's
// exception into a test failure.

#include "engine/DriverTable.h"
#include "engine/EngineError.h"
#include "engine/RowCache.h"

#include <QByteArrayList>
#include <QTest>

#include <exception>
#include <optional>

// The alias parameters reaching a throwaway server as root, database kvelorna: at hosts and
// ports as an alias writes them (lists too, "127.0.0.1,127.0.0.1"), or on 127.0.0.1:port.
inline engine::ParamList serverParams(const QString &hosts, const QString &ports)
{
    return {{QStringLiteral("SERVER NAME"), hosts},
            {QStringLiteral("PORT"), ports},
            {QStringLiteral("DATABASE NAME"), QStringLiteral("kvelorna")},
            {QStringLiteral("USER NAME"), QStringLiteral("root")}};
}
inline engine::ParamList serverParams(int port)
{
    return serverParams(QStringLiteral("127.0.0.1"), QString::number(port));
}

// A row of the cache, NULL values as "<NULL>".
inline QByteArrayList cacheRow(const engine::RowCache &cache, qint64 row)
{
    QByteArrayList values;
    for (int column = 0; column < cache.columnCount(); ++column)
        values << (cache.isNull(row, column) ? QByteArray("<NULL>") : cache.value(row, column).toByteArray());
    return values;
}

// Test functions run inside Qt's frames, which no exception may cross: an unexpected failure of
// the driver becomes a test failure here.
template <typename Body> void guarded(Body body)
{
    try {
        body();
    } catch (const std::exception &error) {
        QTest::qFail(error.what(), __FILE__, __LINE__);
    }
}

// The engine's failure a call raised, or none.
template <typename Call> std::optional<engine::EngineError> engineFailureOf(Call &&call)
{
    try {
        call();
    } catch (const engine::EngineError &error) {
        return error;
    }
    return std::nullopt;
}
