#pragma once

#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <QtNumeric>

#include <functional>
#include <utility>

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
// One measured figure set: the medians of each number the child reported, each run's numbers as
// it reported them, or the failure.
struct Figures
{
    Figures() = default;
    Figures(QJsonObject values, QString error) : values(std::move(values)), error(std::move(error)) {}

    QJsonObject values;
    QString error;
    QList<QJsonObject> runs;  // run by run, in the order the sides took their turns
    bool isOk() const { return error.isEmpty(); }
    double operator[](const char *key) const;     // NaN after a failure
    QList<double> runsOf(const char *key) const;  // empty after a failure
};
// One run of one side of a comparison.
using Runner = std::function<Figures()>;
// A run of a case in a fresh child process of this program.
Runner childRun(const QString &caseName, const QJsonObject &params);
// Runs the sides of a comparison `runs` times each, taking turns so that a change in the load of
// the machine falls on all of them alike, and takes the medians; one entry per side. Every other
// run takes the sides in the reverse order, so that no side always follows the same one. A side
// may run fewer times (`sideRuns`, by side; missing or 0: `runs`): it sits out the last runs.
QList<Figures> medianOfTurns(const QString &label, int runs, const QList<Runner> &sides,
                             const QList<int> &sideRuns = {});

// One number per run, worked out from what that run reported.
QList<double> eachRun(const Figures &figures, const std::function<double(const QJsonObject &run)> &value);
// A run's number by its key; NaN when missing.
double runValue(const QJsonObject &run, const char *key);
// The ratio of two sides of a comparison taken run by run (the sides of one run ran one right
// after the other, so the load of the machine then fell on both), as the table prints it: the
// median of the per-run ratios and, in brackets, their spread: all of them up to 7 runs, the
// middle half (from the lower to the upper quartile) from 8 runs on. "—" without a pair.
QString pairedRatio(const QList<double> &ours, const QList<double> &reference);
QString pairedRatio(const Figures &ours, const char *key, const Figures &reference, const char *referenceKey);
// The median and spread of per-run ratios, for the notes and the README's comparisons.
struct RatioSpread
{
    double median = qQNaN();
    double low = qQNaN();
    double high = qQNaN();
    int pairs = 0;
};
RatioSpread ratioSpread(const QList<double> &ours, const QList<double> &reference);

// Reading many rows on one backend: one entry per size of result ("1M", "10M").
struct ReadingSize
{
    QString label;
    QJsonObject params;  // our side's: alias file, alias, statement, login
    Runner shell;        // the backend's own shell reading every row to /dev/null
    int runs;
};
struct ReadingFigures
{
    QString backend;                   // "SQLite", "PostgreSQL", "MariaDB"
    QString shell;                     // the shell's command, as the table names it
    QMap<QString, Figures> ctrlEnd;    // by size: Execute, first rows, Ctrl+End to the last row
    QMap<QString, Figures> engine;     // by size: the engine's own fetch of the same rows
    QMap<QString, Figures> shellRead;  // by size
    QString largest;                   // the size Esc and the memory after closing are taken on
    Figures readAhead;                 // the 1M result read ahead after its first rows
    Figures escape;                    // Esc during Ctrl+End on the largest result
};
// Ctrl+End, the engine's fetch and the shell's taking turns per size; the read-ahead and Esc.
ReadingFigures measureReading(const QString &backend, const QString &shell, const QList<ReadingSize> &sizes,
                              int quickRuns);

// A server's own shell (psql, mariadb) running one statement over TCP on 127.0.0.1 as root,
// the password in its environment, not on its command line.
struct ShellCommand
{
    QString program;
    QStringList arguments;
    const char *passwordVariable = nullptr;
};
ShellCommand serverShell(const QString &server, int port, const QString &sql);
// The shell's run from its process start to its end, its output to /dev/null.
Figures timeShell(const ShellCommand &command);
// Runs the shell and gives its output (the rows); false, with its error output, when it failed.
bool runShell(const ShellCommand &command, QString *output);

// The figures over the throwaway PostgreSQL and MariaDB servers, one entry per server.
struct ServerFigures
{
    QString server;    // "PostgreSQL", "MariaDB"
    QString qtDriver;  // "QPSQL", "QMYSQL"
    QString error;     // the server could not start or be filled
    Figures ours;
    Figures qt;
    // A small SELECT after the server ended the session: the lost link met, then connected again;
    // beside it the shell connecting and running the same SELECT.
    Figures reconnect;
    Figures shellConnect;
    QString shellConnectName;  // as the table names it
    // Round trips over a slow link, as rows of the table: figure, ours, reference, ratio, target.
    QList<QStringList> roundTrips;
    ReadingFigures reading;
};
struct ServerRuns
{
    int quickRuns = 15;
    int runs = 5;       // reading 1M rows
    int runsLarge = 3;  // reading 10M rows
    bool withLarge = true;
    bool roundTripsOnly = false;  // only the figures over a slow link
};
QList<ServerFigures> measureServers(const ServerRuns &runs);
// Execute, Show all and Filter to their first rows and connect, each through a proxy that delays
// both ways by 25 ms, against a server of the suite filled with table t.
QList<QStringList> measureRoundTrips(const QString &server, int serverPort, int runs);
// Runs the servers' round trips alone and prints their table.
int runRoundTrips(const QStringList &arguments);

// One line of the printed table.
struct TableRow
{
    QString figure, ours, reference, ratio, target;
};
// The editor's figures (EditorCases.cpp): typing in a long text, a large paste.
int runEditorCase(const QString &name, const QJsonObject &params);
QList<TableRow> measureEditor(int runs);

// A benchmark program's own surroundings, set before its application object: the offscreen
// platform unless told otherwise, and a statement history of its own in temp, never the user's.
inline void useOwnSurroundings(const QTemporaryDir &temp)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_DATA_HOME", QFile::encodeName(temp.filePath(QStringLiteral("data"))));
}

// Points the engine at an alias file in temp whose alias ZIV names the SQLite file.
inline void useSqliteAlias(const QTemporaryDir &temp, const QString &databasePath)
{
    QFile aliases(temp.filePath(QStringLiteral("aliases.ini")));
    aliases.open(QIODevice::WriteOnly);
    aliases.write("[ZIV]\nDRIVER=SQLITE\nDATABASE NAME=" + QFile::encodeName(databasePath) + "\n");
    aliases.close();
    qputenv("DBENGINE_CONFIG", QFile::encodeName(aliases.fileName()));
}

}  // namespace bench
