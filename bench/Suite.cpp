#include "Bench.h"

#ifdef KVBENCH_HAVE_SERVERS
#include "support/Servers.h"
#endif

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace bench {
namespace {

// Our cases, Qt's and the shell are all given this one text, so a change here alters every SQLite
// reading figure alike.
constexpr char statement[] = "SELECT * FROM t";

// Decimal megabytes: the report's binary units show 50,000,000 bytes as 47.7 MiB.
constexpr qint64 hugeValueBytes = 50 * 1000 * 1000;

struct Options
{
    QString buildDir;
    QString dataDir;
    int runs = 5;
    int runsLarge = 3;       // for fetching all of the 10,000,000-row table
    int quickRuns = 15;      // for the cases that take milliseconds: first rows, start-up
    bool isQtLarge = false;  // Qt's model holding all 10M rows needs about 5 GB
    bool withServers = true;
    bool withLarge = true;
    bool isEditorOnly = false;     // the editor's figures alone
    bool withServersLarge = true;  // 10M-row tables on the servers as well
};

// The environment shared by our cases, Qt's and the start-up runs, so that a difference in the
// user's desktop settings cannot favour one side.
QProcessEnvironment childEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform paints into memory, so no display is needed and no window system
    // takes part in the times.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("0"));
    // A library preloaded into the suite itself must not reach the children. timeStartUp adds the
    // probe after this call, so its own entry survives.
    environment.remove(QStringLiteral("LD_PRELOAD"));
    // Qt wants a private runtime directory; one of our own keeps its warning out of the output.
    static const QString runtimeDir = [] {
        // The user id keeps two users of one machine from sharing the directory. The lambda
        // initialises a static, so the directory is made once per process.
        const QString path = QDir::temp().filePath(QStringLiteral("kvbench-runtime-%1").arg(getuid()));
        QDir().mkpath(path);
        // mkpath leaves the mode to the umask; this narrows it to the owner alone, the 0700 that
        // Qt expects of a runtime directory.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }();
    // A runtime directory that the session already provides is kept.
    if (!environment.contains(QStringLiteral("XDG_RUNTIME_DIR")))
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    return environment;
}

// Runs one case in a fresh child process of this program.
Figures runChild(const QString &caseName, const QJsonObject &params)
{
    // A new process per run means that memory and caches left by one case cannot enter the figures
    // of the next. The case name and its parameters go over as arguments, the result comes back as
    // one marked line of JSON on stdout.
    QProcess child;
    child.setProcessEnvironment(childEnvironment());
    // Only stderr is passed through, so the child's messages are seen at once while its stdout
    // stays readable here for the result.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--case"), caseName, QStringLiteral("--params"),
                 QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact))});
    // The hour is a limit for a child that hangs. On a timeout the QProcess destructor kills the
    // child when this function returns.
    if (!child.waitForStarted() || !child.waitForFinished(60 * 60 * 1000))
        return {{}, QStringLiteral("the child did not run: ") + child.errorString()};
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        // Whatever else the child or a library prints to stdout is passed over.
        if (!line.startsWith(resultMarker))
            continue;
        const QJsonObject result = QJsonDocument::fromJson(line.mid(qstrlen(resultMarker))).object();
        // A case that ran but failed says so in its result; its text becomes the error of the
        // Figures, which medianOfTurns reports.
        if (result.contains(QStringLiteral("error")))
            return {{}, result.value(QStringLiteral("error")).toString()};
        // The first marked line decides; later ones are not read.
        return {result, {}};
    }
    // Reached when the child ended without a marked line, for instance after a crash, so the exit
    // code is the only clue left.
    return {{}, QStringLiteral("no result (exit code %1)").arg(child.exitCode())};
}

// The time from just before a program starts to its main window's first paint, as the preloaded
// probe reports it.
Figures timeStartUp(const QString &program, const QByteArray &windowClass, const QString &probe,
                    const QString &aliasFile)
{
    QProcess child;
    QProcessEnvironment environment = childEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), probe);
    environment.insert(QStringLiteral("DBENGINE_CONFIG"), aliasFile);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 start = monotonicNs();
    child.start(program, {});
    if (!child.waitForStarted() || !child.waitForFinished(120 * 1000)) {
        child.kill();
        child.waitForFinished();
        return {{}, QStringLiteral("%1 did not start and quit").arg(program)};
    }
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith(firstPaintMarker))
            continue;
        const QList<QByteArray> fields = line.mid(qstrlen(firstPaintMarker)).split(' ');
        if (fields.size() >= 2 && fields.at(1) != windowClass)
            return {{},
                    QStringLiteral("%1 painted %2 first, not %3")
                        .arg(program, QString::fromLatin1(fields.at(1)), QString::fromLatin1(windowClass))};
        const qint64 paintedAt = fields.at(0).toLongLong();
        QJsonObject figures{{QStringLiteral("ms"), double(paintedAt - start) / 1e6}};
        if (fields.size() >= 4) {
            figures.insert(QStringLiteral("loadMs"), double(fields.at(2).toLongLong() - start) / 1e6);
            figures.insert(QStringLiteral("applicationToPaintMs"), double(paintedAt - fields.at(3).toLongLong()) / 1e6);
        }
        return {figures, {}};
    }
    return {{}, QStringLiteral("%1 painted no main window").arg(program)};
}

// The shell's whole life is timed, process start included. It is looked up on the PATH, and a
// missing shell is reported as a failure like any other.
Figures timeSqliteShell(const QString &database)
{
    QProcess shell;
    // The shell still formats every row, but nothing has to read the text, so no pipe or terminal
    // slows it down.
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 start = monotonicNs();
    shell.start(QStringLiteral("sqlite3"), {database, QString::fromLatin1(statement)});
    // The exit code counts as well: a shell that stops early at an SQL error would otherwise
    // appear very fast.
    if (!shell.waitForStarted() || !shell.waitForFinished(60 * 60 * 1000) || shell.exitCode() != 0)
        return {{}, QStringLiteral("the sqlite3 shell failed")};
    return {{{QStringLiteral("ms"), double(monotonicNs() - start) / 1e6}}, {}};
}

// Counts by reading the table, and returns -1 for any failure: no file, no table t, a damaged
// database. As no caller asks for -1 rows, sqliteTable then treats the file as not whole.
qint64 sqliteRowCount(const QString &path)
{
    sqlite3 *db = nullptr;
    qint64 rows = -1;
    // Read-only, so that a missing file is not created as an empty database by the mere check.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *count = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr) == SQLITE_OK
            && sqlite3_step(count) == SQLITE_ROW)
            rows = sqlite3_column_int64(count, 0);
        // Must come before the close, which SQLite refuses while a statement is open. After a
        // failed prepare the pointer is null, which finalize accepts.
        sqlite3_finalize(count);
    }
    // Outside the if on purpose: SQLite usually hands out a handle even when opening fails, and it
    // has to be released too.
    sqlite3_close(db);
    return rows;
}

// The table's file, made when absent or not whole.
std::optional<QString> sqliteTable(const Options &options, qint64 rows)
{
    // The row count is part of the name, t1000000.db for the million, so the sizes lie side by
    // side and each is checked against its own count.
    const QString path = QDir(options.dataDir).filePath(QStringLiteral("t%1.db").arg(rows));
    // Existence is not enough, since a generation that was interrupted leaves a file with fewer
    // rows.
    if (!QFileInfo::exists(path) || sqliteRowCount(path) != rows) {
        progress(QStringLiteral("generating %1 rows into %2").arg(rows).arg(path));
        const qint64 start = monotonicNs();
        QString error;
        if (!generateSqliteTable(path, rows, &error)) {
            progress(QStringLiteral("generation failed: ") + error);
            // The caller decides what a missing table means: prepareSqliteData gives up without
            // the 1M table but goes on without the 10M one.
            return std::nullopt;
        }
        progress(QStringLiteral("generated in %1 s").arg(double(monotonicNs() - start) / 1e9, 0, 'f', 1));
    }
    // Done for a reused file and a new one alike, so that the first side to run does not pay for
    // reading the disk.
    warmFile(path);
    return path;
}

// Truncates first, so no alias of an earlier run lingers behind a shorter text. Hands the path
// back for use within an expression.
QString writeFile(const QString &path, const QString &contents)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(contents.toUtf8());
    return path;
}

// The rows of the report.
using Row = TableRow;

QString milliseconds(double ms)
{
    if (qIsNaN(ms))
        return QStringLiteral("failed");
    return QStringLiteral("%1 ms").arg(ms, 0, 'f', ms >= 100 ? 0 : 1);
}
QString mebibytes(double bytes)
{
    return qIsNaN(bytes) ? QStringLiteral("failed")
                         : QStringLiteral("%1 MiB").arg(bytes / (1024.0 * 1024.0), 0, 'f', 1);
}
QString bytesPerRow(double bytes)
{
    return qIsNaN(bytes) ? QStringLiteral("failed") : QStringLiteral("%1 B/row").arg(bytes, 0, 'f', 1);
}
// Ratios worked out within each run (one side's numbers, or against a constant), as the table
// prints paired ones.
QString ratioOfRuns(const QList<double> &ratios)
{
    return pairedRatio(ratios, QList<double>(ratios.size(), 1.0));
}

// Prints the machine, a Markdown table and the notes in one write. Columns are padded to their
// widest cell so that the table also reads well as plain text.
void printTable(const QStringList &machine, const QList<Row> &rows, const QStringList &notes)
{
    // The heading is treated as a first row, so its words take part in the column widths.
    const QList<Row> all = QList<Row>{{QStringLiteral("Figure"), QStringLiteral("Ours"), QStringLiteral("Reference"),
                                       QStringLiteral("Ours/ref"), QStringLiteral("Target")}}
                           + rows;
    int widths[5] = {0, 0, 0, 0, 0};
    for (const Row &row : all) {
        widths[0] = std::max(widths[0], int(row.figure.size()));
        widths[1] = std::max(widths[1], int(row.ours.size()));
        widths[2] = std::max(widths[2], int(row.reference.size()));
        widths[3] = std::max(widths[3], int(row.ratio.size()));
        widths[4] = std::max(widths[4], int(row.target.size()));
    }
    QString out = QStringLiteral("Machine:\n");
    for (const QString &line : machine)
        out += QStringLiteral("  ") + line + QLatin1Char('\n');
    out += QLatin1Char('\n');
    bool isHeader = true;
    for (const Row &row : all) {
        // A negative field width makes arg() pad on the right, which aligns the cells to the left.
        out += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
                   .arg(row.figure, -widths[0])
                   .arg(row.ours, -widths[1])
                   .arg(row.reference, -widths[2])
                   .arg(row.ratio, -widths[3])
                   .arg(row.target, -widths[4]);
        // The line of dashes belongs after the heading alone. Its runs are two longer than the
        // widths because the cells have a space on either side.
        if (isHeader) {
            out += QStringLiteral("|%1|%2|%3|%4|%5|\n")
                       .arg(QString(widths[0] + 2, QLatin1Char('-')), QString(widths[1] + 2, QLatin1Char('-')),
                            QString(widths[2] + 2, QLatin1Char('-')), QString(widths[3] + 2, QLatin1Char('-')),
                            QString(widths[4] + 2, QLatin1Char('-')));
            isHeader = false;
        }
    }
    for (const QString &note : notes)
        out += QStringLiteral("note: ") + note + QLatin1Char('\n');
    // UTF-8 whatever the locale, as the cells contain signs such as → and ≤.
    std::fputs(out.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace

// Binds a case to its parameters without running it; medianOfTurns decides when and how often it
// is started.
Runner childRun(const QString &caseName, const QJsonObject &params)
{
    // Captured by value, because callers pass temporaries that are gone by the time the Runner is
    // called.
    return [caseName, params] { return runChild(caseName, params); };
}

ReadingFigures measureReading(const QString &backend, const QString &shell, const QList<ReadingSize> &sizes,
                              int quickRuns)
{
    ReadingFigures figures;
    figures.backend = backend;
    figures.shell = shell;
    if (sizes.isEmpty())
        return figures;
    // Every size and side takes its turn in one loop, so that 10M against 1M is as fair as ours
    // against the engine; a size with fewer runs sits out the last ones. The engine's fetch
    // stands between Ctrl+End and the read-ahead, next to both of the figures compared with it.
    QList<Runner> sides;
    QList<int> sideRuns;
    QStringList what;
    for (const ReadingSize &size : sizes) {
        // The read-ahead takes a result of up to a million rows to its end by itself.
        const bool withReadAhead = size.label == QStringLiteral("1M");
        sides << childRun(QStringLiteral("ours-ctrlend"), size.params)
              << childRun(QStringLiteral("engine-fetch"), size.params);
        if (withReadAhead)
            sides << childRun(QStringLiteral("ours-readahead"), size.params);
        sides << size.shell;
        sideRuns << QList<int>(withReadAhead ? 4 : 3, size.runs);
        what << size.label;
    }
    // Once unmeasured, the engine's fetch of every size, so that the first run's sides find the
    // rows where the later ones do (the server's buffers, the page cache).
    for (const ReadingSize &size : sizes)
        childRun(QStringLiteral("engine-fetch"), size.params)();
    const int runs = *std::max_element(sideRuns.begin(), sideRuns.end());
    const QList<Figures> read = medianOfTurns(
        QStringLiteral("%1 %2 Ctrl+End, the engine's fetch, the read-ahead, %3").arg(backend, what.join(u'+'), shell),
        runs, sides, sideRuns);
    qsizetype next = 0;
    for (const ReadingSize &size : sizes) {
        figures.ctrlEnd[size.label] = read[next++];
        figures.engine[size.label] = read[next++];
        if (size.label == QStringLiteral("1M"))
            figures.readAhead = read[next++];
        figures.shellRead[size.label] = read[next++];
    }
    figures.largest = sizes.last().label;
    // Esc a moment into Ctrl+End on the largest result.
    QJsonObject escape = sizes.last().params;
    escape.insert(QStringLiteral("escAfterMs"), 300);
    figures.escape = medianOfTurns(QStringLiteral("%1 Esc during Ctrl+End").arg(backend), quickRuns,
                                   {childRun(QStringLiteral("ours-esc"), escape)})[0];
    return figures;
}

namespace {

// Reads the options; the directories default to the build directory this program lies in.
std::optional<Options> parseOptions(const QStringList &arguments)
{
    // Takes the arguments from left to right, so a repeated option keeps its last value. An
    // unknown argument ends the parsing with nullopt, which makes runSuite return 2.
    Options options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Empty after the last argument. A count that is missing or not a number becomes 0 in
        // toInt() and then 1 through std::max, so there is at least one run.
        const QString next = i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
        if (argument == QStringLiteral("--build-dir"))
            options.buildDir = next, ++i;
        else if (argument == QStringLiteral("--data-dir"))
            options.dataDir = next, ++i;
        else if (argument == QStringLiteral("--runs"))
            options.runs = std::max(1, next.toInt()), ++i;
        else if (argument == QStringLiteral("--quick-runs"))
            options.quickRuns = std::max(1, next.toInt()), ++i;
        else if (argument == QStringLiteral("--runs-10m"))
            options.runsLarge = std::max(1, next.toInt()), ++i;
        else if (argument == QStringLiteral("--qt-10m"))
            options.isQtLarge = true;
        else if (argument == QStringLiteral("--no-servers"))
            options.withServers = false;
        else if (argument == QStringLiteral("--no-10m"))
            options.withLarge = false;
        else if (argument == QStringLiteral("--editor-only"))
            options.isEditorOnly = true;
        else if (argument == QStringLiteral("--no-servers-10m"))
            options.withServersLarge = false;
        else {
            std::fprintf(stderr, "kvbench: unknown argument %s\n", argument.toLocal8Bit().constData());
            return std::nullopt;
        }
    }
    // The parent of the program's own directory: for a program in build/bench this gives build.
    if (options.buildDir.isEmpty())
        options.buildDir = QFileInfo(QCoreApplication::applicationDirPath()).absolutePath();
    // Must follow the line above, since the default lies inside the build directory.
    if (options.dataDir.isEmpty())
        options.dataDir = QDir(options.buildDir).filePath(QStringLiteral("bench-data"));
    QDir().mkpath(options.dataDir);
    // The alias file carries paths built from this one; absolute paths hold whatever directory its
    // reader starts in.
    options.dataDir = QDir(options.dataDir).absolutePath();
    return options;
}

// One size of the SQLite table t.
struct SqliteSize
{
    QString label;  // "1M", "10M"
    QString alias;
    QString path;
    int runs;  // for fetching all of it
};
// The SQLite files and the alias file that names them.
struct SqliteData
{
    QString aliasFile;
    QList<SqliteSize> sizes;  // 1M, then 10M unless left out

    // Parameters for the cases of our own program, which finds the database through the alias
    // file. A caller may replace the statement, as fiftyMegabyteCell does.
    QJsonObject oursParams(const QString &alias) const
    {
        return QJsonObject{{QStringLiteral("aliasFile"), aliasFile},
                           {QStringLiteral("alias"), alias},
                           {QStringLiteral("statement"), QString::fromLatin1(statement)}};
    }
};

// Qt's driver opens the file directly, so no alias takes part, but the statement is the same as
// ours.
QJsonObject qtParams(const QString &path)
{
    return QJsonObject{{QStringLiteral("driver"), QStringLiteral("QSQLITE")},
                       {QStringLiteral("database"), path},
                       {QStringLiteral("statement"), QString::fromLatin1(statement)}};
}

// Qt's view with our grid's row height and columns, so that both paint the same cells.
QJsonObject sameLayout(QJsonObject params)
{
    // The parameters came by value, so the caller's own set stays without this entry and can serve
    // for Qt's default layout.
    params.insert(QStringLiteral("sameLayout"), true);
    return params;
}

// One row whose text is 50 MB, beside a short one.
QString hugeValueDatabase(const Options &options)
{
    const QString hugeDb = QDir(options.dataDir).filePath(QStringLiteral("huge50mb.db"));
    // Only the file's presence is looked at, not the size of its value. After a change of
    // hugeValueBytes an existing file has to be deleted to be made anew.
    if (!QFileInfo::exists(hugeDb)) {
        QString error;
        if (!generateHugeValue(hugeDb, hugeValueBytes, &error))
            progress(QStringLiteral("could not make the huge value's database: ") + error);
    }
    warmFile(hugeDb);
    return hugeDb;
}

// The tables of 1M and 10M rows, the start-up's small one and the huge value's, in one alias file.
std::optional<SqliteData> prepareSqliteData(const Options &options)
{
    // The 1M table is indispensable, since several figures are defined on it.
    const std::optional<QString> small = sqliteTable(options, 1000000);
    // Empty both when it was left out and when it could not be generated; either way the report
    // simply has no 10M figures.
    const std::optional<QString> large = options.withLarge ? sqliteTable(options, 10000000) : std::nullopt;
    if (!small)
        return std::nullopt;
    const QString startupDb = QDir(options.dataDir).filePath(QStringLiteral("startup.db"));
    // Ten rows are enough here: start-up is to be measured, not reading. The file is generated
    // only when it is absent.
    if (!QFileInfo::exists(startupDb) && !generateSqliteTable(startupDb, 10, nullptr))
        progress(QStringLiteral("could not make the start-up database"));
    // Each database gets a section of its own; the names T1M, T10M and HUGE must agree with those
    // that the cases are given further down.
    QString aliases = QStringLiteral("[ZIV]\nDRIVER=SQLITE\nDATABASE NAME=%1\n").arg(startupDb);
    aliases += QStringLiteral("[T1M]\nDRIVER=SQLITE\nDATABASE NAME=%1\n").arg(*small);
    if (large)
        aliases += QStringLiteral("[T10M]\nDRIVER=SQLITE\nDATABASE NAME=%1\n").arg(*large);
    aliases += QStringLiteral("[HUGE]\nDRIVER=SQLITE\nDATABASE NAME=%1\n").arg(hugeValueDatabase(options));
    SqliteData data;
    data.aliasFile = writeFile(QDir(options.dataDir).filePath(QStringLiteral("aliases.ini")), aliases);
    // Smallest first, which measureReading and rssAfterFirstRows rely on when they take the last
    // size as the largest.
    data.sizes << SqliteSize{QStringLiteral("1M"), QStringLiteral("T1M"), *small, options.runs};
    // Its own, usually smaller number of runs, because a single pass over ten million rows takes
    // long.
    if (large)
        data.sizes << SqliteSize{QStringLiteral("10M"), QStringLiteral("T10M"), *large, options.runsLarge};
    return data;
}

// The table can only say "failed"; the reason goes here, into the lines printed below it.
void noteFailure(QStringList &notes, const QString &label, const Figures &figures)
{
    if (!figures.isOk())
        notes << QStringLiteral("%1: %2").arg(label, figures.error);
}

// A figure's share of the report: its rows of the table and the notes on what failed.
struct Part
{
    QList<Row> rows;
    QStringList notes;

    void noteFailure(const QString &label, const Figures &figures) { bench::noteFailure(notes, label, figures); }
};

// (a) and (d) over SQLite, by size: Execute to the first rows painted, ours and Qt's.
struct FirstRows
{
    QMap<QString, Figures> ours;
    QMap<QString, Figures> qt;
    QMap<QString, Figures> qtAsOurs;  // Qt's view laid out as ours
};

// Gathers three sides for each size, in the order ours, Qt, Qt laid out as ours, and splits the
// results up again by that order.
FirstRows measureFirstRows(const SqliteData &sqlite, int runs)
{
    // Every size and side takes its turn in one loop, so that 10M against 1M is as fair as ours
    // against Qt.
    QList<Runner> sides;
    for (const SqliteSize &size : sqlite.sizes) {
        sides << childRun(QStringLiteral("ours-first"), sqlite.oursParams(size.alias))
              << childRun(QStringLiteral("qt-first"), qtParams(size.path))
              << childRun(QStringLiteral("qt-first"), sameLayout(qtParams(size.path)));
    }
    const QList<Figures> first = medianOfTurns(QStringLiteral("SQLite first rows, ours and Qt"), runs, sides);
    FirstRows figures;
    for (qsizetype index = 0; index < sqlite.sizes.size(); ++index) {
        const QString &label = sqlite.sizes.at(index).label;
        // With the sizes 1M and 10M there are six results; for 10M, index is 1 and its three lie
        // at 3, 4 and 5.
        figures.ours[label] = first[3 * index];
        figures.qt[label] = first[3 * index + 1];
        figures.qtAsOurs[label] = first[3 * index + 2];
    }
    return figures;
}

// (a): the first rows beside Qt's, the cells painted, and 10M over 1M.
Part executeToFirstRows(const FirstRows &first, const SqliteData &sqlite)
{
    Part part;
    for (const SqliteSize &size : sqlite.sizes) {
        const Figures &ours = first.ours.value(size.label);
        const Figures &qt = first.qt.value(size.label);
        const Figures &qtAsOurs = first.qtAsOurs.value(size.label);
        part.rows << Row{QStringLiteral("(a) Execute → first rows painted, SQLite %1").arg(size.label),
                         milliseconds(ours["ms"]), QStringLiteral("Qt QSqlQueryModel %1").arg(milliseconds(qt["ms"])),
                         pairedRatio(ours, "ms", qt, "ms"), QStringLiteral("≤ 1.0")};
        part.rows << Row{QStringLiteral("(a)   the same, Qt's view laid out as ours, SQLite %1").arg(size.label),
                         milliseconds(ours["ms"]),
                         QStringLiteral("Qt QSqlQueryModel %1").arg(milliseconds(qtAsOurs["ms"])),
                         pairedRatio(ours, "ms", qtAsOurs, "ms"), QStringLiteral("(comparison)")};
        part.rows << Row{QStringLiteral("(a)   cells on the first screen, SQLite %1").arg(size.label),
                         QString::number(ours["cells"]),
                         QStringLiteral("Qt %1, laid out as ours %2").arg(qt["cells"]).arg(qtAsOurs["cells"]),
                         QStringLiteral("—"), QStringLiteral("(breakdown)")};
    }
    if (first.ours.contains(QStringLiteral("10M"))) {
        const Figures &large = first.ours.value(QStringLiteral("10M"));
        const Figures &small = first.ours.value(QStringLiteral("1M"));
        part.rows << Row{QStringLiteral("(a) ours 10M / ours 1M, SQLite"), milliseconds(large["ms"]),
                         QStringLiteral("ours 1M %1").arg(milliseconds(small["ms"])),
                         pairedRatio(large, "ms", small, "ms"), QStringLiteral("≤ 1.1")};
    }
    for (auto it = first.ours.cbegin(); it != first.ours.cend(); ++it)
        part.noteFailure(QStringLiteral("first rows %1, ours").arg(it.key()), it.value());
    for (auto it = first.qt.cbegin(); it != first.qt.cend(); ++it)
        part.noteFailure(QStringLiteral("first rows %1, Qt").arg(it.key()), it.value());
    return part;
}

// (d) over SQLite: the resident set at the first rows of the largest result.
Row rssAfterFirstRows(const FirstRows &first, const SqliteData &sqlite)
{
    const QString &label = sqlite.sizes.last().label;
    const Figures &ours = first.ours.value(label);
    const Figures &qt = first.qt.value(label);
    return Row{QStringLiteral("(d) RSS after the first rows, SQLite %1").arg(label), mebibytes(ours["rss"]),
               QStringLiteral("Qt QSqlQueryModel %1").arg(mebibytes(qt["rss"])), pairedRatio(ours, "rss", qt, "rss"),
               QStringLiteral("≤ 60 MiB")};
}

// (a), (d) and (k) over PostgreSQL and MariaDB; their reading of many rows goes with SQLite's.
struct ServerParts
{
    Part firstRows;  // (a) and the notes on the servers
    QList<Row> firstMemory;
    QList<Row> roundTrips;
    QList<Row> reconnect;
    QList<ReadingFigures> readings;
};

// (m): the command after a lost connection, connecting again and running a small SELECT, beside
// the same SELECT on the live connection and the shell's connect and SELECT.
QList<Row> reconnectRows(const ServerFigures &server)
{
    const Figures &ours = server.reconnect;
    const Figures &shell = server.shellConnect;
    return {Row{QStringLiteral("(m) lost connection, next Execute → first rows painted, %1").arg(server.server),
                milliseconds(ours["ms"]), QStringLiteral("live connection %1").arg(milliseconds(ours["liveMs"])),
                pairedRatio(ours, "ms", ours, "liveMs"), QStringLiteral("(figure)")},
            Row{QStringLiteral("(m)   the same beside the shell's connect and SELECT, %1").arg(server.server),
                milliseconds(ours["ms"]),
                QStringLiteral("%1 %2").arg(server.shellConnectName, milliseconds(shell["ms"])),
                pairedRatio(ours, "ms", shell, "ms"), QStringLiteral("(comparison)")},
            Row{QStringLiteral("(m)   the first Execute after the login, %1").arg(server.server),
                milliseconds(ours["firstMs"]), QStringLiteral("live connection %1").arg(milliseconds(ours["liveMs"])),
                pairedRatio(ours, "firstMs", ours, "liveMs"), QStringLiteral("(breakdown)")},
            Row{QStringLiteral("(m)   the loss reported in, %1").arg(server.server), milliseconds(ours["lossMs"]),
                QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("(figure)")}};
}

void addServer(ServerParts &parts, const ServerFigures &server)
{
    parts.readings << server.reading;
    const QString error = !server.error.isEmpty() ? server.error
                          : !server.ours.isOk()   ? QStringLiteral("ours: ") + server.ours.error
                          : !server.qt.isOk()     ? QStringLiteral("Qt: ") + server.qt.error
                                                  : QString();
    if (!error.isEmpty())
        parts.firstRows.notes << QStringLiteral("%1: %2").arg(server.server, error);
    parts.firstRows.rows << Row{QStringLiteral("(a) Execute → first rows painted, %1 1M").arg(server.server),
                                milliseconds(server.ours["ms"]),
                                QStringLiteral("Qt %1 %2").arg(server.qtDriver, milliseconds(server.qt["ms"])),
                                pairedRatio(server.ours, "ms", server.qt, "ms"), QStringLiteral("≤ 1.0")};
    for (const QStringList &row : server.roundTrips)
        parts.roundTrips << Row{row.value(0), row.value(1), row.value(2), row.value(3), row.value(4)};
    if (server.error.isEmpty()) {
        parts.reconnect << reconnectRows(server);
        noteFailure(parts.firstRows.notes, QStringLiteral("%1 reconnect, ours").arg(server.server), server.reconnect);
        noteFailure(parts.firstRows.notes,
                    QStringLiteral("%1 reconnect, %2").arg(server.server, server.shellConnectName),
                    server.shellConnect);
    }
    parts.firstMemory << Row{QStringLiteral("(d) RSS after the first rows, %1 1M").arg(server.server),
                             mebibytes(server.ours["rss"]),
                             QStringLiteral("Qt %1 %2").arg(server.qtDriver, mebibytes(server.qt["rss"])),
                             pairedRatio(server.ours, "rss", server.qt, "rss"), QStringLiteral("≤ 60 MiB")};
}

ServerParts overTheServers(const Options &options)
{
    ServerParts parts;
    // Empty parts are enough to leave the servers out: there are then no rows to add and no
    // readings to go through.
    if (!options.withServers)
        return parts;
    ServerRuns serverRuns;
    serverRuns.quickRuns = options.quickRuns;
    serverRuns.runs = options.runs;
    serverRuns.runsLarge = options.runsLarge;
    // Both flags have to be set, so --no-10m drops the large tables everywhere and
    // --no-servers-10m only those on the servers.
    serverRuns.withLarge = options.withLarge && options.withServersLarge;
    for (const ServerFigures &server : measureServers(serverRuns))
        addServer(parts, server);
    return parts;
}

// (b) and (c) over SQLite: fetching all, its time and the memory per cached row.
struct FetchAll
{
    QList<Row> fetch;  // (b)
    QList<Row> cache;  // (c)
    QStringList notes;
};

// Qt's model fetching all beside ours: its time beside the shell's, its memory beside the raw values.
void qtFetchAll(FetchAll &fetched, const SqliteSize &size, const Figures &qt, const Figures &shell, double raw)
{
    noteFailure(fetched.notes, QStringLiteral("fetch all %1, Qt").arg(size.label), qt);
    const double qtPerRow = (qt["rss"] - qt["rssBefore"]) / qt["rows"];
    fetched.cache << Row{QStringLiteral("(c) Qt QSqlQueryModel RSS per row, SQLite %1").arg(size.label),
                         bytesPerRow(qtPerRow), QStringLiteral("raw values %1").arg(bytesPerRow(raw)),
                         ratioOfRuns(eachRun(qt,
                                             [raw](const QJsonObject &run) {
                                                 return (runValue(run, "rss") - runValue(run, "rssBefore"))
                                                        / runValue(run, "rows") / raw;
                                             })),
                         QStringLiteral("(for comparison)")};
    fetched.fetch << Row{QStringLiteral("(b) Qt QSqlQueryModel fetch all, SQLite %1").arg(size.label),
                         milliseconds(qt["ms"]), QStringLiteral("sqlite3 shell %1").arg(milliseconds(shell["ms"])),
                         pairedRatio(qt, "ms", shell, "ms"), QStringLiteral("(for comparison)")};
}

void fetchAllOfSize(FetchAll &fetched, const SqliteData &sqlite, const SqliteSize &size, bool withQt)
{
    // Qt's model takes its turns in the same loop, at most 3 of them (it is slow, and at 10M it
    // holds about 5 GB).
    QList<Runner> sides{childRun(QStringLiteral("ours-fetchall"), sqlite.oursParams(size.alias)),
                        [&] { return timeSqliteShell(size.path); }};
    if (withQt)
        sides << childRun(QStringLiteral("qt-fetchall"), qtParams(size.path));
    const QList<Figures> turns = medianOfTurns(QStringLiteral("SQLite %1 fetch all, ours, sqlite3 shell%2")
                                                   .arg(size.label, withQt ? QStringLiteral(", Qt") : QString()),
                                               size.runs, sides, {0, 0, std::min(size.runs, 3)});
    const Figures &ours = turns[0];
    const Figures &shell = turns[1];
    noteFailure(fetched.notes, QStringLiteral("fetch all %1, ours").arg(size.label), ours);
    noteFailure(fetched.notes, QStringLiteral("fetch all %1, sqlite3 shell").arg(size.label), shell);
    fetched.fetch << Row{
        QStringLiteral("(b) fetch all, SQLite %1").arg(size.label), milliseconds(ours["ms"]),
        QStringLiteral("sqlite3 shell %1").arg(milliseconds(shell["ms"])), pairedRatio(ours, "ms", shell, "ms"),
        size.label == QStringLiteral("10M") ? QStringLiteral("≤ 1.0") : QStringLiteral("(≤ 1.0 at 10M)")};
    const double rowCount = ours["rows"];
    const double raw = ours["rawBytes"] / rowCount;
    const double perRow = (ours["rss"] - ours["rssBefore"]) / rowCount;
    fetched.cache << Row{QStringLiteral("(c) RSS per cached row, SQLite %1").arg(size.label), bytesPerRow(perRow),
                         QStringLiteral("raw values %1").arg(bytesPerRow(raw)),
                         ratioOfRuns(eachRun(ours,
                                             [](const QJsonObject &run) {
                                                 return (runValue(run, "rss") - runValue(run, "rssBefore"))
                                                        / runValue(run, "rawBytes");
                                             })),
                         QStringLiteral("≤ 1.2")};
    if (withQt)
        qtFetchAll(fetched, size, turns[2], shell, raw);
}

FetchAll fetchAllAndRssPerRow(const SqliteData &sqlite, const Options &options)
{
    FetchAll fetched;
    // Qt's model always takes part on 1M; on 10M only with --qt-10m.
    for (const SqliteSize &size : sqlite.sizes)
        fetchAllOfSize(fetched, sqlite, size, size.label == QStringLiteral("1M") || options.isQtLarge);
    return fetched;
}

// (f)-(i) over SQLite: reading many rows through the grid, beside the engine and the shell.
ReadingFigures measureSqliteReading(const SqliteData &sqlite, int runs)
{
    QList<ReadingSize> readingSizes;
    for (const SqliteSize &size : sqlite.sizes) {
        const QString path = size.path;
        readingSizes << ReadingSize{size.label, sqlite.oursParams(size.alias), [path] { return timeSqliteShell(path); },
                                    size.runs};
    }
    return measureReading(QStringLiteral("SQLite"), QStringLiteral("sqlite3"), readingSizes, runs);
}

// (i) on one size: Ctrl+End beside the engine's fetch and the shell, and the engine beside the shell.
void ctrlEndOfSize(Part &part, const ReadingFigures &reading, const QString &size)
{
    const QString &backend = reading.backend;
    const Figures &ours = reading.ctrlEnd.value(size);
    const Figures &engine = reading.engine.value(size);
    const Figures &shell = reading.shellRead.value(size);
    part.noteFailure(QStringLiteral("Ctrl+End %1 %2, ours").arg(backend, size), ours);
    part.noteFailure(QStringLiteral("Ctrl+End %1 %2, the engine's fetch").arg(backend, size), engine);
    part.noteFailure(QStringLiteral("Ctrl+End %1 %2, %3").arg(backend, size, reading.shell), shell);
    part.rows << Row{QStringLiteral("(i) Ctrl+End, Execute → last row, %1 %2").arg(backend, size),
                     milliseconds(ours["ms"]), QStringLiteral("engine's fetch %1").arg(milliseconds(engine["ms"])),
                     pairedRatio(ours, "ms", engine, "ms"), QStringLiteral("≤ 1.1")};
    part.rows << Row{QStringLiteral("(i)   the same beside the shell, %1 %2").arg(backend, size),
                     milliseconds(ours["ms"]), QStringLiteral("%1 %2").arg(reading.shell, milliseconds(shell["ms"])),
                     pairedRatio(ours, "ms", shell, "ms"), QStringLiteral("(comparison)")};
    part.rows << Row{QStringLiteral("(i)   the engine's fetch beside the shell, %1 %2").arg(backend, size),
                     milliseconds(engine["ms"]), QStringLiteral("%1 %2").arg(reading.shell, milliseconds(shell["ms"])),
                     pairedRatio(engine, "ms", shell, "ms"), QStringLiteral("(comparison)")};
}

// (i): Ctrl+End on every size, then its time per row on 10M over that on 1M.
Part ctrlEnd(const ReadingFigures &reading)
{
    Part part;
    for (auto it = reading.ctrlEnd.cbegin(); it != reading.ctrlEnd.cend(); ++it)
        ctrlEndOfSize(part, reading, it.key());
    if (!reading.ctrlEnd.contains(QStringLiteral("10M")))
        return part;
    const Figures &small = reading.ctrlEnd.value(QStringLiteral("1M"));
    const Figures &large = reading.ctrlEnd.value(QStringLiteral("10M"));
    const auto perRow = [](const QJsonObject &run) { return runValue(run, "ms") / runValue(run, "rows"); };
    const double smallPerRow = small["ms"] * 1e6 / small["rows"];
    const double largePerRow = large["ms"] * 1e6 / large["rows"];
    part.rows << Row{QStringLiteral("(i) Ctrl+End time per row, 10M / 1M, %1").arg(reading.backend),
                     QStringLiteral("%1 ns/row").arg(largePerRow, 0, 'f', 0),
                     QStringLiteral("1M %1 ns/row").arg(smallPerRow, 0, 'f', 0),
                     pairedRatio(eachRun(large, perRow), eachRun(small, perRow)), QStringLiteral("≤ 1.1")};
    return part;
}

// (h): the resident set after closing the largest result, over the one before it was opened.
Row rssAfterClosing(const ReadingFigures &reading)
{
    const Figures &full = reading.ctrlEnd.value(reading.largest);
    return Row{QStringLiteral("(h) RSS after closing a %1 Ctrl+End, %2").arg(reading.largest, reading.backend),
               mebibytes(full["rssClosed"]),
               QStringLiteral("before Execute %1 (at the end %2)")
                   .arg(mebibytes(full["rssBefore"]), mebibytes(full["rssFull"])),
               pairedRatio(full, "rssClosed", full, "rssBefore"), QStringLiteral("≤ 1.2")};
}

// (g): the read-ahead taking the 1M result to its end, beside the engine's fetch and the shell.
Part readAhead(const ReadingFigures &reading)
{
    const QString &backend = reading.backend;
    const Figures &engineSmall = reading.engine.value(QStringLiteral("1M"));
    const Figures &shellSmall = reading.shellRead.value(QStringLiteral("1M"));
    Part part;
    part.noteFailure(QStringLiteral("read-ahead %1 1M").arg(backend), reading.readAhead);
    part.rows << Row{QStringLiteral("(g) read-ahead, Execute → statement finished, %1 1M").arg(backend),
                     milliseconds(reading.readAhead["ms"]),
                     QStringLiteral("engine's fetch %1").arg(milliseconds(engineSmall["ms"])),
                     pairedRatio(reading.readAhead, "ms", engineSmall, "ms"), QStringLiteral("≤ 1.1")};
    part.rows << Row{QStringLiteral("(g)   processor time of it, %1 1M").arg(backend),
                     milliseconds(reading.readAhead["cpuMs"]),
                     QStringLiteral("engine's fetch %1").arg(milliseconds(engineSmall["cpuMs"])),
                     pairedRatio(reading.readAhead, "cpuMs", engineSmall, "cpuMs"), QStringLiteral("(breakdown)")};
    part.rows << Row{
        QStringLiteral("(g)   of which the window's thread, %1 1M").arg(backend),
        milliseconds(reading.readAhead["guiCpuMs"]),
        QStringLiteral("after the first rows %1").arg(milliseconds(reading.readAhead["guiCpuAfterFirstMs"])),
        QStringLiteral("—"), QStringLiteral("(breakdown)")};
    part.rows << Row{QStringLiteral("(g)   first rows shown → statement finished, %1 1M").arg(backend),
                     milliseconds(reading.readAhead["afterFirstMs"]),
                     QStringLiteral("%1 %2").arg(reading.shell, milliseconds(shellSmall["ms"])),
                     pairedRatio(reading.readAhead, "afterFirstMs", shellSmall, "ms"), QStringLiteral("(comparison)")};
    return part;
}

// (f): Esc a moment into Ctrl+End on the largest result, until the program is idle again.
Part escapeToIdle(const ReadingFigures &reading)
{
    Part part;
    part.noteFailure(QStringLiteral("Esc %1").arg(reading.backend), reading.escape);
    part.rows << Row{QStringLiteral("(f) Esc during Ctrl+End → idle, %1 %2").arg(reading.backend, reading.largest),
                     milliseconds(reading.escape["ms"]),
                     QStringLiteral("after %1 rows").arg(reading.escape["rows"], 0, 'f', 0), QStringLiteral("—"),
                     QStringLiteral("(figure)")};
    return part;
}

// (f), (g), (h) and (i) on every backend, each figure's rows together.
Part readingManyRows(const QList<ReadingFigures> &readings)
{
    QList<Row> escapeRows;
    QList<Row> readAheadRows;
    QList<Row> closedMemoryRows;
    QList<Row> ctrlEndRows;
    QStringList notes;
    for (const ReadingFigures &reading : readings) {
        if (reading.ctrlEnd.isEmpty())
            continue;  // the server gave no figures; its note says why
        const Part ctrlEndPart = ctrlEnd(reading);
        const Part readAheadPart = readAhead(reading);
        const Part escapePart = escapeToIdle(reading);
        ctrlEndRows << ctrlEndPart.rows;
        closedMemoryRows << rssAfterClosing(reading);
        readAheadRows << readAheadPart.rows;
        escapeRows << escapePart.rows;
        notes << ctrlEndPart.notes << readAheadPart.notes << escapePart.notes;
    }
    return Part{escapeRows + readAheadRows + closedMemoryRows + ctrlEndRows, notes};
}

// (e): start-up to the main window's first paint, the program against a bare Qt window.
Part startUp(const Options &options, const QString &aliasFile)
{
    const QString probe = QDir(options.buildDir).filePath(QStringLiteral("bench/libbench_startprobe.so"));
    const QString program = QDir(options.buildDir).filePath(QStringLiteral("kvelorna"));
    const QString bare = QDir(options.buildDir).filePath(QStringLiteral("bench/bench_bare_window"));
    timeStartUp(program, "TForm1", probe, aliasFile);  // once unmeasured, so both find the libraries cached
    timeStartUp(bare, "QWidget", probe, aliasFile);
    const QList<Figures> started =
        medianOfTurns(QStringLiteral("start-up, kvelorna and a bare Qt window"), options.quickRuns,
                      {[&] { return timeStartUp(program, "TForm1", probe, aliasFile); },
                       [&] { return timeStartUp(bare, "QWidget", probe, aliasFile); }});
    const Figures &ours = started[0];
    const Figures &bareStart = started[1];
    Part part;
    part.noteFailure(QStringLiteral("start-up, kvelorna"), ours);
    part.noteFailure(QStringLiteral("start-up, bare Qt window"), bareStart);
    part.rows << Row{QStringLiteral("(e) start-up → main window painted"), milliseconds(ours["ms"]),
                     QStringLiteral("bare Qt window %1").arg(milliseconds(bareStart["ms"])),
                     pairedRatio(ours, "ms", bareStart, "ms"), QStringLiteral("≤ 1.3")};
    part.rows << Row{QStringLiteral("(e) of which process start and libraries loaded"), milliseconds(ours["loadMs"]),
                     QStringLiteral("bare Qt window %1").arg(milliseconds(bareStart["loadMs"])),
                     pairedRatio(ours, "loadMs", bareStart, "loadMs"), QStringLiteral("(breakdown)")};
    part.rows << Row{
        QStringLiteral("(e) of which application object → painted"), milliseconds(ours["applicationToPaintMs"]),
        QStringLiteral("bare Qt window %1").arg(milliseconds(bareStart["applicationToPaintMs"])),
        pairedRatio(ours, "applicationToPaintMs", bareStart, "applicationToPaintMs"), QStringLiteral("(breakdown)")};
    return part;
}

// (j): a 50 MB value in a cell: its time to paint, the memory it takes, and moving around it.
Part fiftyMegabyteCell(const SqliteData &sqlite, int runs)
{
    QJsonObject params = sqlite.oursParams(QStringLiteral("HUGE"));
    params.insert(QStringLiteral("statement"), QStringLiteral("SELECT id, label, body FROM huge ORDER BY id"));
    const Figures huge = medianOfTurns(QStringLiteral("a 50 MB cell"), std::min(runs, 3),
                                       {childRun(QStringLiteral("ours-hugecell"), params)})[0];
    Part part;
    part.noteFailure(QStringLiteral("a 50 MB cell"), huge);
    const double value = huge["valueBytes"];
    const QString size = QStringLiteral("value %1").arg(mebibytes(value));
    // What a resident set taken in a run grew by over the one before Open(), over the value's size.
    const auto overValue = [&huge](const char *key) {
        return eachRun(huge, [key](const QJsonObject &run) {
            return (runValue(run, key) - runValue(run, "rssBefore")) / runValue(run, "valueBytes");
        });
    };
    part.rows << Row{QStringLiteral("(j) a 50 MB cell: Execute → painted"), milliseconds(huge["ms"]),
                     QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("≤ 2 s")};
    part.rows << Row{QStringLiteral("(j) a 50 MB cell: peak RSS growth over the value"),
                     mebibytes(huge["peak"] - huge["rssBefore"]), size, ratioOfRuns(overValue("peak")),
                     QStringLiteral("≤ 3.0")};
    part.rows << Row{QStringLiteral("(j) a 50 MB cell: RSS growth once painted"),
                     mebibytes(huge["rssOpened"] - huge["rssBefore"]), size, ratioOfRuns(overValue("rssOpened")),
                     QStringLiteral("(breakdown)")};
    part.rows << Row{QStringLiteral("(j) a 50 MB cell: key press → repainted, slowest of 10"),
                     milliseconds(huge["keyMaxMs"]), QStringLiteral("median %1").arg(milliseconds(huge["keyMedianMs"])),
                     QStringLiteral("—"), QStringLiteral("≤ 50 ms")};
    return part;
}

QString ratiosLine()
{
    return QStringLiteral("Ours/ref: the median of the ratios of the runs' pairs (the two sides of one run ran one "
                          "right after the other); in brackets their range, up to 7 pairs, or the middle half of "
                          "them, from 8 on");
}

QStringList machineAndRuns(const Options &options)
{
    QStringList machine = machineDescription();
    machine << QStringLiteral("runs: medians; first rows and start-up %1 runs, fetch all %2 (10M: %3), Qt's "
                              "fetch all at most 3; the sides of a comparison take turns, in the reverse order "
                              "every other run; warm page cache; QPA offscreen")
                   .arg(options.quickRuns)
                   .arg(options.runs)
                   .arg(options.runsLarge);
    machine << ratiosLine();
    return machine;
}

}  // namespace

// The figures are measured in this order; the table groups some of them otherwise.
int runSuite(const QStringList &arguments)
{
    int argc = 1;
    static char programName[] = "kvbench";
    char *argv[] = {programName, nullptr};
    QCoreApplication application(argc, argv);

    const std::optional<Options> options = parseOptions(arguments);
    if (!options)
        return 2;
    if (options->isEditorOnly) {
        printTable(machineDescription() << ratiosLine(), measureEditor(options->quickRuns), {});
        return 0;
    }
    const std::optional<SqliteData> sqlite = prepareSqliteData(*options);
    if (!sqlite)
        return 1;

    const FirstRows first = measureFirstRows(*sqlite, options->quickRuns);
    const Part firstRows = executeToFirstRows(first, *sqlite);
    ServerParts servers = overTheServers(*options);
    const FetchAll fetched = fetchAllAndRssPerRow(*sqlite, *options);
    servers.readings.prepend(measureSqliteReading(*sqlite, options->runs));
    const Part reading = readingManyRows(servers.readings);
    const Part started = startUp(*options, sqlite->aliasFile);
    const Part huge = fiftyMegabyteCell(*sqlite, options->runs);
    const QList<Row> editor = measureEditor(options->quickRuns);

    QList<Row> rows = firstRows.rows + servers.firstRows.rows + fetched.fetch + fetched.cache;
    rows << rssAfterFirstRows(first, *sqlite) << servers.firstMemory << servers.roundTrips << servers.reconnect;
    rows << reading.rows << started.rows << huge.rows << editor;
    const QStringList notes =
        firstRows.notes + servers.firstRows.notes + fetched.notes + reading.notes + started.notes + huge.notes;
    printTable(machineAndRuns(*options), rows, notes);
    return 0;
}

// Measures only the servers' round trips and needs no SQLite data. Apart from --quick-runs, its
// arguments are ignored.
int runRoundTrips(const QStringList &arguments)
{
    // Static, so they outlast the application object, which goes on referring to them.
    static int argc = 1;
    static char programName[] = "kvbench";
    static char *argv[] = {programName, nullptr};
    QCoreApplication application(argc, argv);
    // Without the option indexOf gives -1 and the default of 15 holds. If its number is missing,
    // value() returns an empty text, which becomes 0 and then 1.
    const qsizetype runsAt = arguments.indexOf(QStringLiteral("--quick-runs"));
    const int runs = runsAt >= 0 ? std::max(1, arguments.value(runsAt + 1).toInt()) : 15;
    QList<Row> rows;
    QStringList notes;
    ServerRuns serverRuns;
    serverRuns.quickRuns = runs;
    serverRuns.roundTripsOnly = true;
    // A server with an error adds its note, and whatever rows it still delivered are printed; the
    // next server is measured all the same.
    for (const ServerFigures &server : measureServers(serverRuns)) {
        if (!server.error.isEmpty())
            notes << QStringLiteral("%1: %2").arg(server.server, server.error);
        for (const QStringList &row : server.roundTrips)
            rows << Row{row.value(0), row.value(1), row.value(2), row.value(3), row.value(4)};
    }
    QStringList machine = machineDescription();
    // A delay of 25 ms each way adds 50 ms to every round trip, so an action that needs three of
    // them takes at least 150 ms. The times here therefore mainly show how many trips an action
    // makes.
    machine << QStringLiteral("runs: medians of %1; a proxy on 127.0.0.1 delays both ways by 25 ms").arg(runs);
    printTable(machine, rows, notes);
    return 0;
}

}  // namespace bench
