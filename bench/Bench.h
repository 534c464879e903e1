#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

// The benchmark driver: the suite prepares data and servers and runs every measurement as a fresh
// child process of this program ("--case NAME --params JSON"); each child prints one result line.
namespace bench {

// The marker before a child's result (one line of JSON) on its standard output.
inline constexpr char resultMarker[] = "KVBENCH_RESULT ";
// The marker the start-up probe prints before the monotonic time of the first paint.
inline constexpr char firstPaintMarker[] = "KVBENCH_FIRST_PAINT ";

qint64 monotonicNs();
qint64 residentBytes();  // resident set of this process, from /proc/self/statm

// CPU model, cores, memory, kernel, Qt and SQLite versions, one "name: value" per line.
QStringList machineDescription();

// Makes an SQLite file of `rows` rows in table t (8 columns, about 100 bytes of values a row) in
// one transaction with one prepared statement. Writes beside the path first, then renames.
bool generateSqliteTable(const QString &path, qint64 rows, QString *error);
// Makes an SQLite file with table huge(id, label, body): row 1's body a text of `bytes` bytes,
// row 2's a short one.
bool generateHugeValue(const QString &path, qint64 bytes, QString *error);
// Reads the file once so that every measurement sees it in the page cache.
void warmFile(const QString &path);

// Runs one measurement in this process; prints its result line; returns the exit code.
int runCase(const QString &name, const QJsonObject &params);

// Runs every measurement and prints the table.
int runSuite(const QStringList &arguments);

// What the suite's parts share.
void progress(const QString &text);
// One measured figure set: the medians of each number the child reported, or the failure.
struct Figures
{
    QJsonObject values;
    QString error;
    bool isOk() const { return error.isEmpty(); }
    double operator[](const char *key) const;  // NaN after a failure
};
// One run of one side of a comparison.
using Runner = std::function<Figures()>;
// A run of a case in a fresh child process of this program.
Runner childRun(const QString &caseName, const QJsonObject &params);
// Runs the sides of a comparison `runs` times each, taking turns so that a change in the load of
// the machine falls on all of them alike, and takes the medians; one entry per side.
QList<Figures> medianOfTurns(const QString &label, int runs, const QList<Runner> &sides);

// The figures over the throwaway PostgreSQL and MariaDB servers, one entry per server.
struct ServerFigures
{
    QString server;    // "PostgreSQL", "MariaDB"
    QString qtDriver;  // "QPSQL", "QMYSQL"
    QString error;     // the server could not start or be filled
    Figures ours;
    Figures qt;
    // Round trips over a slow link, as rows of the table: figure, ours, reference, ratio, target.
    QList<QStringList> roundTrips;
};
// roundTripsOnly: only the figures over a slow link, not ours and Qt's first rows.
QList<ServerFigures> measureServers(int runs, bool roundTripsOnly = false);
// Execute, Show all and Filter to their first rows and connect, each through a proxy that delays
// both ways by 25 ms, against a server of the suite filled with table t.
QList<QStringList> measureRoundTrips(const QString &server, int serverPort, int runs);
// Runs measureServers(runs, true) and prints its table.
int runRoundTrips(const QStringList &arguments);

// One line of the printed table.
struct TableRow
{
    QString figure, ours, reference, ratio, target;
};
// The editor's figures (EditorCases.cpp): typing in a long text, a large paste.
int runEditorCase(const QString &name, const QJsonObject &params);
QList<TableRow> measureEditor(int runs);

} // namespace bench
