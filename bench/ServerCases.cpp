#include "Bench.h"

#ifdef KVBENCH_HAVE_SERVERS
#include "support/Servers.h"
#endif

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace bench {

#ifdef KVBENCH_HAVE_SERVERS
namespace {

constexpr char statement[] = "SELECT * FROM t";

// The same eight columns as the SQLite tables, about 100 bytes of values a row, made by the
// server itself so that loading a million rows takes seconds.
const QString postgresTable = QStringLiteral(
    "DROP TABLE IF EXISTS t;"
    "CREATE TABLE t(id integer PRIMARY KEY, name text, city text, email text, qty integer,"
    " code integer, price double precision, day text);"
    "INSERT INTO t SELECT i, substr(md5(i::text), 1, 15 + i % 11), substr(md5((i + 7)::text), 1, 15 + i % 9),"
    " substr(md5((i + 13)::text), 1, 16 + i % 10), i * 7 % 100000, 100000 + i * 13 % 900000,"
    " (i::bigint * 7919 % 9999999) / 100.0, (date '1990-01-01' + i % 12000)::text"
    " FROM generate_series(1, 1000000) AS i;"
    "ALTER TABLE t OWNER TO root;"
    "ANALYZE t;");
const QString mariaDbTable = QStringLiteral(
    "DROP TABLE IF EXISTS kvelorna.t;"
    "CREATE TABLE kvelorna.t(id integer PRIMARY KEY, name text, city text, email text, qty integer,"
    " code integer, price double, day text);"
    "INSERT INTO kvelorna.t SELECT seq, substr(md5(seq), 1, 15 + seq % 11), substr(md5(seq + 7), 1, 15 + seq % 9),"
    " substr(md5(seq + 13), 1, 16 + seq % 10), seq * 7 % 100000, 100000 + seq * 13 % 900000,"
    " (seq * 7919 % 9999999) / 100.0, date_format(date_add('1990-01-01', INTERVAL seq % 12000 DAY), '%Y-%m-%d')"
    " FROM seq_1_to_1000000;");

QString writeAliases(const QTemporaryDir &dir, const QString &section)
{
    const QString path = dir.filePath(QStringLiteral("aliases.ini"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(section.toUtf8());
    return path;
}

// Our side and Qt's over one filled server, both over TCP to 127.0.0.1 as the alias says.
void measure(ServerFigures &figures, int runs, const QString &aliasSection, const QJsonObject &qtConnection)
{
    QTemporaryDir dir;
    const QJsonObject ours{{QStringLiteral("aliasFile"), writeAliases(dir, aliasSection)},
                           {QStringLiteral("alias"), QStringLiteral("SERVER")},
                           {QStringLiteral("statement"), QString::fromLatin1(statement)},
                           {QStringLiteral("login"), true}};
    QJsonObject qt = qtConnection;
    qt.insert(QStringLiteral("statement"), QString::fromLatin1(statement));
    qt.insert(QStringLiteral("withPassword"), true);
    qt.insert(QStringLiteral("user"), QStringLiteral("root"));
    qt.insert(QStringLiteral("database"), QStringLiteral("kvelorna"));
    const QList<Figures> first =
        medianOfTurns(QStringLiteral("%1 1M first rows, ours and Qt").arg(figures.server), runs,
                      {childRun(QStringLiteral("ours-first"), ours), childRun(QStringLiteral("qt-first"), qt)});
    figures.ours = first[0];
    figures.qt = first[1];
}

} // namespace

QList<ServerFigures> measureServers(int runs, bool roundTripsOnly)
{
    QList<ServerFigures> all;
    {
        ServerFigures figures{QStringLiteral("PostgreSQL"), QStringLiteral("QPSQL"), {}, {}, {}, {}};
        PostgresServer server;
        QString error;
        progress(QStringLiteral("starting PostgreSQL"));
        if (!server.start(&error)) {
            figures.error = QStringLiteral("the server did not start: ") + error;
        } else if (progress(QStringLiteral("filling PostgreSQL")), !server.exec(postgresTable, &error)) {
            figures.error = QStringLiteral("the table could not be made: ") + error;
        } else {
            if (!roundTripsOnly)
                measure(figures, runs, server.aliasSection(QStringLiteral("SERVER")),
                        {{QStringLiteral("driver"), QStringLiteral("QPSQL")},
                         {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                         {QStringLiteral("port"), server.port()}});
            figures.roundTrips = measureRoundTrips(figures.server, server.port(), runs);
        }
        all << figures;
    }
    {
        ServerFigures figures{QStringLiteral("MariaDB"), QStringLiteral("QMYSQL"), {}, {}, {}, {}};
        MariaDbServer server;
        QString error;
        progress(QStringLiteral("starting MariaDB"));
        if (!server.start(&error)) {
            figures.error = QStringLiteral("the server did not start: ") + error;
        } else if (progress(QStringLiteral("filling MariaDB")), !server.exec(mariaDbTable, &error)) {
            figures.error = QStringLiteral("the table could not be made: ") + error;
        } else {
            if (!roundTripsOnly)
                measure(figures, runs, server.aliasSection(QStringLiteral("SERVER")),
                        {{QStringLiteral("driver"), QStringLiteral("QMYSQL")},
                         {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                         {QStringLiteral("port"), server.port()}});
            figures.roundTrips = measureRoundTrips(figures.server, server.port(), runs);
        }
        all << figures;
    }
    return all;
}

#else

QList<ServerFigures> measureServers(int, bool)
{
    return {{QStringLiteral("PostgreSQL"), QStringLiteral("QPSQL"), QStringLiteral("built without the test servers"), {}, {}},
            {QStringLiteral("MariaDB"), QStringLiteral("QMYSQL"), QStringLiteral("built without the test servers"), {}, {}}};
}

#endif

} // namespace bench
