#include "Bench.h"
#include "engine/RowCache.h"

#include "engine/Alias.h"
#include "engine/DriverTable.h"
#include "platform/Application.h"
#include "platform/DBGrid.h"
#include "platform/Database.h"
#include "platform/Exceptions.h"
#include "platform/Query.h"

#ifdef KVBENCH_HAVE_SERVERS
#include "support/Servers.h"
#endif

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFile>
#include <QHeaderView>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQueryModel>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <malloc.h>
#include <memory>

namespace bench {
namespace {

// The grids of both sides get the same size: a window a user would work in.
constexpr int gridWidth = 1000;
constexpr int gridHeight = 600;
// Twenty minutes, 1,200,000 ms: the default limit of waitUntil, so that a wait that never succeeds
// ends in a reported failure instead of a child that hangs.
constexpr int waitLimitMs = 20 * 60 * 1000;

// Never returns, so callers need nothing after it. The exit code follows from the result alone: 1
// if it holds the key "error", 0 otherwise. A measurement must therefore not use that key for an
// ordinary figure.
[[noreturn]] void finish(const QJsonObject &result)
{
    // The compact form has no line breaks, which keeps the whole result on the marker's line.
    const QByteArray line = QJsonDocument(result).toJson(QJsonDocument::Compact);
    std::fprintf(stdout, "%s%s\n", resultMarker, line.constData());
    // _Exit runs no destructors or exit handlers and need not write out buffered output, so
    // without this flush the result could be lost when standard output is a pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    // The figures are taken; tearing down millions of cached rows or a server's pending result
    // would only add time nobody reads.
    std::_Exit(result.contains(QStringLiteral("error")) ? 1 : 0);
}

// Sends a failure the same way as a result, so the parent reads one format for both. Being
// noreturn, it can stand in a plain if, and the code after it may rely on the condition it
// checked.
[[noreturn]] void fail(const QString &message)
{
    finish(QJsonObject{{QStringLiteral("error"), message}});
}

// In a build without the servers there is no password to give, and a null string comes back; the
// callers need no #ifdef of their own.
QString databasePassword()
{
#ifdef KVBENCH_HAVE_SERVERS
    return testPassword();
#else
    return {};
#endif
}

// Processor time used so far by the whole process, or by the calling thread alone.
qint64 cpuNs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Processes events until the condition holds; false when the limit passed first.
bool waitUntil(const std::function<bool()> &isDone, int limitMs = waitLimitMs)
{
    QTimer wakeUp;  // so that waiting for more events always comes back to look
    wakeUp.start(50);
    const QDeadlineTimer deadline(limitMs);
    // The condition is looked at before the deadline, so one that already holds gives true without
    // an event being processed. A condition that is constantly false turns the call into a pause
    // that still handles events; the callers use it so with 200 ms to let a window settle. The
    // deadline is only checked between rounds of events, so a pause can run over by a timer tick
    // or a slow handler.
    while (!isDone()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Notes when a view's viewport has finished its first paint that shows rows. The paint itself
// belongs to the figure (cells are converted for display as they are painted), so the time is
// taken by a zero timer, which runs once the paint that was going on has ended.
class FirstRowsPaint : public QObject
{
public:
    FirstRowsPaint(QWidget *viewport, std::function<bool()> hasRows) : QObject(viewport), m_hasRows(std::move(hasRows))
    {
        viewport->installEventFilter(this);
    }
    qint64 doneAt() const noexcept { return m_doneAt; }
    qint64 doneCpu() const noexcept { return m_doneCpu; }  // the thread's processor time then

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_isPending && m_hasRows()) {
            m_isPending = true;
            QTimer::singleShot(0, this, [this] {
                m_doneAt = monotonicNs();
                m_doneCpu = cpuNs(CLOCK_THREAD_CPUTIME_ID);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool()> m_hasRows;
    bool m_isPending = false;
    qint64 m_doneAt = 0;
    qint64 m_doneCpu = 0;
};

// How many cells the first screen of a view shows: rows on the viewport times columns.
double cellsOnScreen(const QTableView *view)
{
    const QWidget *viewport = view->viewport();
    // rowAt and columnAt give -1 where the viewport reaches past the last row or column; the
    // model's last one is taken then. With 8 rows and 3 columns that leave blank space on both
    // sides, rows come to 7 - 0 + 1 = 8, columns to 3, and the result is 24. A row or column cut
    // off by the edge counts in full.
    const int lastRow = view->rowAt(viewport->height() - 1);
    const int lastColumn = view->columnAt(viewport->width() - 1);
    const int rows = (lastRow < 0 ? view->model()->rowCount() - 1 : lastRow) - view->rowAt(0) + 1;
    const int columns = (lastColumn < 0 ? view->model()->columnCount() - 1 : lastColumn) - view->columnAt(0) + 1;
    return double(rows) * columns;
}

// Answers the login dialog of a connection whose alias names a user, as a user would: the
// password typed into the masked box, then OK. Counts the dialogs answered into *answered.
void answerLogins(QObject *parent, int *answered = nullptr)
{
    auto *timer = new QTimer(parent);
    QObject::connect(timer, &QTimer::timeout, parent, [answered] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        for (QLineEdit *edit : dialog->findChildren<QLineEdit *>()) {
            if (edit->echoMode() == QLineEdit::Password)
                edit->setText(databasePassword());
        }
        dialog->accept();
        if (answered)
            ++*answered;
    });
    timer->start(10);
}

// Our side: the components of the main window, bound as its design binds them.
struct OurWindow
{
    // Leaves the connection open and the query closed with its statement set, so that a
    // measurement that starts its clock just before Open does not count connecting or logging in.
    explicit OurWindow(const QJsonObject &params, bool withGrid)
    {
        // Set first, so that the alias file is already named when the database component is
        // created and connected.
        qputenv("DBENGINE_CONFIG", params.value(QStringLiteral("aliasFile")).toString().toLocal8Bit());
        form.setObjectName(QStringLiteral("Form1"));
        database = new TDatabase(&form);
        database->setObjectName(QStringLiteral("Database1"));
        database->setAliasName(params.value(QStringLiteral("alias")).toString());
        database->setDatabaseName(QStringLiteral("Baza"));
        database->setConnected(true);
        query = new TQuery(&form);
        query->setObjectName(QStringLiteral("Query1"));
        query->setDatabaseName(QStringLiteral("Baza"));
        source = new TDataSource(&form);
        source->setObjectName(QStringLiteral("DataSource1"));
        source->setDataSetName(QStringLiteral("Query1"));
        if (withGrid) {
            grid = new TDBGrid(&form);
            grid->setObjectName(QStringLiteral("DBGrid1"));
            grid->setDataSourceName(QStringLiteral("DataSource1"));
            grid->setGeometry(8, 8, gridWidth, gridHeight);
            form.resize(gridWidth + 16, gridHeight + 16);
        }
        // Called once every component has its name and the names it refers to. The checks below
        // link the source, link the grid and open the database only where that is still to be
        // done.
        form.Loaded();
        if (!source->DataSet())
            source->setDataSet(query);
        if (grid && !grid->DataSource())
            grid->setDataSource(source);
        if (!database->Connected())
            database->Open();
        query->SQL().assign({params.value(QStringLiteral("statement")).toString().toStdString()});
    }

    // The form is passed as owner to each component below, which are held here as plain pointers.
    // The grid stays null when the window was built without one, so code that uses it needs
    // withGrid true.
    TForm form;
    TDatabase *database = nullptr;
    TQuery *query = nullptr;
    TDataSource *source = nullptr;
    TDBGrid *grid = nullptr;
};

QSqlDatabase openQtDatabase(const QJsonObject &params)
{
    QSqlDatabase db =
        QSqlDatabase::addDatabase(params.value(QStringLiteral("driver")).toString(), QStringLiteral("bench"));
    db.setDatabaseName(params.value(QStringLiteral("database")).toString());
    if (params.contains(QStringLiteral("host")))
        db.setHostName(params.value(QStringLiteral("host")).toString());
    if (params.contains(QStringLiteral("port")))
        db.setPort(params.value(QStringLiteral("port")).toInt());
    if (params.contains(QStringLiteral("user")))
        db.setUserName(params.value(QStringLiteral("user")).toString());
    if (params.value(QStringLiteral("withPassword")).toBool())
        db.setPassword(databasePassword());
    db.setConnectOptions(params.value(QStringLiteral("options")).toString());
    if (!db.open())
        fail(QStringLiteral("Qt cannot open the database: ") + db.lastError().text());
    return db;
}

// Adds up the sizes of the values alone, without what the cache needs to hold them, for comparison
// with the cache's own memoryBytes. It visits every cell, so it belongs after the clock has
// stopped.
qint64 rawValueBytes(const engine::RowCache &rows)
{
    qint64 total = 0;
    for (qint64 row = 0; row < rows.rowCount(); ++row) {
        for (int column = 0; column < rows.columnCount(); ++column)
            total += rows.value(row, column).size();
    }
    return total;
}

void oursFirstRows(const QJsonObject &params)
{
    if (params.value(QStringLiteral("login")).toBool())
        answerLogins(qApp);
    OurWindow window(params, true);
    if (params.value(QStringLiteral("noReadAhead")).toBool())
        TQuery::setReadAheadLimits(0, 0);
    window.form.show();
    if (!waitUntil([&] { return window.form.windowHandle() && window.form.windowHandle()->isExposed(); }))
        fail(QStringLiteral("the window was never exposed"));
    waitUntil([] { return false; }, 200);  // let the blank grid's paints settle
    TQuery *query = window.query;
    FirstRowsPaint watch(window.grid->viewport(), [query] { return query->Active() && query->rows().rowCount() > 0; });
    const qint64 residentBefore = residentBytes();
    const qint64 start = monotonicNs();
    query->Open();
    const qint64 opened = monotonicNs();
    if (!waitUntil([&] { return watch.doneAt() != 0; }))
        fail(QStringLiteral("no rows were painted"));
    finish({{QStringLiteral("ms"), double(watch.doneAt() - start) / 1e6},
            {QStringLiteral("openMs"), double(opened - start) / 1e6},
            {QStringLiteral("rowsFetched"), double(query->rows().rowCount())},
            {QStringLiteral("cells"), cellsOnScreen(window.grid)},
            {QStringLiteral("rssBefore"), double(residentBefore)},
            {QStringLiteral("rss"), double(residentBytes())}});
}

// The query's open alone, without a grid: the statement's run and its first batch of rows.
void oursOpenOnly(const QJsonObject &params)
{
    if (params.value(QStringLiteral("login")).toBool())
        answerLogins(qApp);
    OurWindow window(params, false);
    // The clock stops as soon as Open returns, before this function would let the event loop bring
    // in rows read ahead.
    const qint64 start = monotonicNs();
    window.query->Open();
    const qint64 opened = monotonicNs();
    finish({{QStringLiteral("ms"), double(opened - start) / 1e6},
            {QStringLiteral("rowsFetched"), double(window.query->rows().rowCount())}});
}

// The highest resident set this process has had, from /proc/self/status.
qint64 peakResidentBytes()
{
    // The kernel gives the peak in kilobytes: for "VmHWM:   2048 kB", mid(6) cuts the label, the
    // first word left is 2048, and the result is 2048 * 1024 = 2,097,152 bytes. Zero means the
    // file could not be opened or has no such line.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

// One huge cell in the grid: Execute until its rows are painted, the memory that took, then key
// presses that move the current cell onto the huge cell and around it, each timed until its
// whole screen is painted again.
void oursHugeCell(const QJsonObject &params)
{
    OurWindow window(params, true);
    window.form.show();
    if (!waitUntil([&] { return window.form.windowHandle() && window.form.windowHandle()->isExposed(); }))
        fail(QStringLiteral("the window was never exposed"));
    waitUntil([] { return false; }, 200);
    TQuery *query = window.query;
    TDBGrid *grid = window.grid;
    FirstRowsPaint watch(grid->viewport(), [query] { return query->Active() && query->rows().rowCount() > 0; });
    const qint64 residentBefore = residentBytes();
    const qint64 start = monotonicNs();
    query->Open();
    if (!waitUntil([&] { return watch.doneAt() != 0; }))
        fail(QStringLiteral("no rows were painted"));
    const qint64 painted = watch.doneAt();
    const qint64 residentOpened = residentBytes();
    const qint64 valueBytes = query->rows().value(0, 2).size();

    grid->setFocus();
    const Qt::Key keys[] = {Qt::Key_Right, Qt::Key_Right, Qt::Key_Down, Qt::Key_Up,   Qt::Key_Left,
                            Qt::Key_Right, Qt::Key_Down,  Qt::Key_Up,   Qt::Key_Left, Qt::Key_Right};
    QList<double> keyMs;
    for (const Qt::Key key : keys) {
        const qint64 pressed = monotonicNs();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(grid, &press);
        QApplication::sendEvent(grid, &release);
        grid->viewport()->repaint();
        QCoreApplication::processEvents();
        keyMs << double(monotonicNs() - pressed) / 1e6;
    }
    std::sort(keyMs.begin(), keyMs.end());
    finish({{QStringLiteral("ms"), double(painted - start) / 1e6},
            {QStringLiteral("valueBytes"), double(valueBytes)},
            {QStringLiteral("rssBefore"), double(residentBefore)},
            {QStringLiteral("rssOpened"), double(residentOpened)},
            {QStringLiteral("rss"), double(residentBytes())},
            {QStringLiteral("peak"), double(peakResidentBytes())},
            {QStringLiteral("keyMedianMs"), keyMs.at(keyMs.size() / 2)},
            {QStringLiteral("keyMaxMs"), keyMs.last()}});
}

// The reference for oursFirstRows: a plain Qt table view over a query model, with the same grid
// size, the same wait and the same way of noting the paint, so that the two times can be compared.
void qtFirstRows(const QJsonObject &params)
{
    QSqlDatabase db = openQtDatabase(params);
    QWidget form;
    auto *view = new QTableView(&form);
    view->setGeometry(8, 8, gridWidth, gridHeight);
    form.resize(gridWidth + 16, gridHeight + 16);
    QSqlQueryModel model;
    view->setModel(&model);
    form.show();
    if (!waitUntil([&] { return form.windowHandle() && form.windowHandle()->isExposed(); }))
        fail(QStringLiteral("the window was never exposed"));
    waitUntil([] { return false; }, 200);
    FirstRowsPaint watch(view->viewport(), [&model] { return model.rowCount() > 0; });
    const qint64 residentBefore = residentBytes();
    const qint64 start = monotonicNs();
    model.setQuery(params.value(QStringLiteral("statement")).toString(), db);
    if (params.value(QStringLiteral("sameLayout")).toBool()) {
        // Laid out as our grid: rows one text line high, columns fitted to the rows on screen.
        view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
        // Has to come before the columns are resized: with precision 0 Qt measures only the rows
        // in view. This layout work lies inside the timed stretch, as part of both openMs and ms.
        view->horizontalHeader()->setResizeContentsPrecision(0);
        view->resizeColumnsToContents();
    }
    const qint64 opened = monotonicNs();
    // setQuery returns nothing, so a failed statement shows only here. Without this check the wait
    // below would run to its limit, as no rows would ever be painted.
    if (model.lastError().isValid())
        fail(QStringLiteral("Qt's query failed: ") + model.lastError().text());
    if (!waitUntil([&] { return watch.doneAt() != 0; }))
        fail(QStringLiteral("no rows were painted"));
    finish({{QStringLiteral("ms"), double(watch.doneAt() - start) / 1e6},
            {QStringLiteral("openMs"), double(opened - start) / 1e6},
            {QStringLiteral("rowsFetched"), double(model.rowCount())},
            {QStringLiteral("cells"), cellsOnScreen(view)},
            {QStringLiteral("rssBefore"), double(residentBefore)},
            {QStringLiteral("rss"), double(residentBytes())}});
}

// Times reading the whole result through the query component with no grid attached, so no display
// work is counted.
void oursFetchAll(const QJsonObject &params)
{
    if (params.value(QStringLiteral("login")).toBool())
        answerLogins(qApp);
    OurWindow window(params, false);
    TQuery *query = window.query;
    const qint64 residentBefore = residentBytes();
    const qint64 start = monotonicNs();
    query->Open();
    // The rows read ahead after the open come with the events; the rest, if any, is asked for.
    while (!query->isAllFetched()) {
        // While a read-ahead is going on the rows arrive through events, so the loop only handles
        // those. Otherwise it asks for up to 65,536 rows at a time until the query reports its
        // end.
        if (query->isReadingAhead())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        else
            query->fetchMore(1 << 16);
    }
    const qint64 end = monotonicNs();
    // Taken before the result is put together, because rawValueBytes then walks through every
    // cached value.
    const qint64 residentAfter = residentBytes();
    finish({{QStringLiteral("ms"), double(end - start) / 1e6},
            {QStringLiteral("rows"), double(query->rows().rowCount())},
            {QStringLiteral("rawBytes"), double(rawValueBytes(query->rows()))},
            {QStringLiteral("cacheBytes"), double(query->rows().memoryBytes())},
            {QStringLiteral("rssBefore"), double(residentBefore)},
            {QStringLiteral("rss"), double(residentAfter)}});
}

// Shows our window, opens the query and waits for its first rows painted; returns the time of
// the open's start, and the time of that paint in *painted.
struct Opened
{
    qint64 start = 0;
    qint64 painted = 0;
    qint64 paintedCpu = 0;  // the window thread's processor time at that paint
    qint64 residentBefore = 0;
};

void showSettled(OurWindow &window)
{
    window.form.show();
    if (!waitUntil([&] { return window.form.windowHandle() && window.form.windowHandle()->isExposed(); }))
        fail(QStringLiteral("the window was never exposed"));
    waitUntil([] { return false; }, 200);  // let the blank grid's paints settle
}

// Opens the query of a window on the screen and waits for its first rows painted.
Opened paintAfterOpen(OurWindow &window)
{
    TQuery *query = window.query;
    FirstRowsPaint watch(window.grid->viewport(), [query] { return query->Active() && query->rows().rowCount() > 0; });
    Opened opened;
    opened.residentBefore = residentBytes();
    opened.start = monotonicNs();
    query->Open();
    if (!waitUntil([&] { return watch.doneAt() != 0; }))
        fail(QStringLiteral("no rows were painted"));
    opened.painted = watch.doneAt();
    opened.paintedCpu = watch.doneCpu();
    return opened;
}

Opened openAndPaint(OurWindow &window)
{
    showSettled(window);
    return paintAfterOpen(window);
}

// The grid stands on the last row of the whole result.
void checkAtLastRow(const OurWindow &window)
{
    // Rows are numbered from zero, so with 1,000,000 rows the current one must be 999,999. The
    // model's count is compared too, since the query could hold rows that the grid has not been
    // told of.
    const qint64 rows = window.query->rows().rowCount();
    if (!window.query->isAllFetched())
        fail(QStringLiteral("the result was not read to its end (%1 rows)").arg(rows));
    if (window.grid->currentIndex().row() != rows - 1 || window.grid->model()->rowCount() != rows)
        fail(QStringLiteral("the grid does not stand on the last of %1 rows").arg(rows));
}

// Ctrl+End right after the first rows show: from Execute until the grid stands on the last row
// of the whole result. Then the query closes, and the resident set is taken again.
void oursCtrlEnd(const QJsonObject &params)
{
    if (params.value(QStringLiteral("login")).toBool())
        answerLogins(qApp);
    OurWindow window(params, true);
    const Opened opened = openAndPaint(window);
    window.grid->setFocus();
    // keyClick delivers the key directly and returns when the grid has handled it, so the time
    // after it is the end of the command. Should the reading not be finished by then,
    // checkAtLastRow fails the case instead of reporting a time that is too short.
    const qint64 pressed = monotonicNs();
    QTest::keyClick(window.grid, Qt::Key_End, Qt::ControlModifier);
    const qint64 end = monotonicNs();
    checkAtLastRow(window);
    // The row count and the full resident set are taken before Close, while the query still holds
    // the result.
    const qint64 rows = window.query->rows().rowCount();
    const qint64 residentFull = residentBytes();
    window.query->Close();
    waitUntil([] { return false; }, 300);  // the closed grid's paint, deferred deletes
    const qint64 residentClosed = residentBytes();
    if (params.value(QStringLiteral("diagnose")).toBool()) {
        // malloc_trim gives free heap memory back to the system, so the drop after it shows how
        // much the allocator was keeping and not live objects. The reported rssClosed was taken
        // earlier and does not change.
        malloc_trim(0);
        const qint64 trimmed = residentBytes();
        delete window.grid;
        window.grid = nullptr;
        waitUntil([] { return false; }, 100);
        malloc_trim(0);
        // Goes to standard error, which leaves standard output to the result line.
        std::fprintf(stderr, "closed %lld, trimmed again %lld, grid gone %lld\n",
                     static_cast<long long>(residentClosed), static_cast<long long>(trimmed),
                     static_cast<long long>(residentBytes()));
    }
    // If the rows are painted 40 ms after the start, the key is pressed at 41 and the command ends
    // at 900, then firstMs is 40, fromKeyMs 859 and ms 900.
    finish({{QStringLiteral("ms"), double(end - opened.start) / 1e6},
            {QStringLiteral("fromKeyMs"), double(end - pressed) / 1e6},
            {QStringLiteral("firstMs"), double(opened.painted - opened.start) / 1e6},
            {QStringLiteral("rows"), double(rows)},
            {QStringLiteral("rssBefore"), double(opened.residentBefore)},
            {QStringLiteral("rssFull"), double(residentFull)},
            {QStringLiteral("rssClosed"), double(residentClosed)}});
}

// The read-ahead: from Execute (and from the first rows painted) until the statement has been
// read to its end by itself, the grid told of every row.
void oursReadAhead(const QJsonObject &params)
{
    if (params.value(QStringLiteral("login")).toBool())
        answerLogins(qApp);
    OurWindow window(params, true);
    showSettled(window);
    const qint64 cpuStart = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
    const qint64 guiCpuStart = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    const Opened opened = paintAfterOpen(window);
    TQuery *query = window.query;
    if (!waitUntil([&] { return !query->isReadingAhead(); }))
        fail(QStringLiteral("the read-ahead did not end"));
    const qint64 end = monotonicNs();
    const qint64 cpu = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    const qint64 guiCpu = cpuNs(CLOCK_THREAD_CPUTIME_ID) - guiCpuStart;
    const qint64 rows = query->rows().rowCount();
    if (!query->isAllFetched())
        fail(QStringLiteral("the read-ahead stopped before the end of the result (%1 rows)").arg(rows));
    if (window.grid->model()->rowCount() != rows)
        fail(QStringLiteral("the grid knows of %1 of %2 rows").arg(window.grid->model()->rowCount()).arg(rows));
    finish({{QStringLiteral("ms"), double(end - opened.start) / 1e6},
            {QStringLiteral("afterFirstMs"), double(end - opened.painted) / 1e6},
            {QStringLiteral("cpuMs"), double(cpu) / 1e6},
            {QStringLiteral("guiCpuMs"), double(guiCpu) / 1e6},
            {QStringLiteral("guiCpuAfterFirstMs"), double(guiCpu - (opened.paintedCpu - guiCpuStart)) / 1e6},
            {QStringLiteral("rows"), double(rows)}});
}

// Esc while Ctrl+End reads: from the key until the program is idle again (the command returned).
void oursEscape(const QJsonObject &params)
{
    if (params.value(QStringLiteral("login")).toBool())
        answerLogins(qApp);
    OurWindow window(params, true);
    openAndPaint(window);
    window.grid->setFocus();
    qint64 escaped = 0;
    QTimer::singleShot(params.value(QStringLiteral("escAfterMs")).toInt(300), window.grid, [&] {
        escaped = monotonicNs();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(window.grid, &press);
    });
    QTest::keyClick(window.grid, Qt::Key_End, Qt::ControlModifier);
    const qint64 idle = monotonicNs();
    if (escaped == 0)
        fail(QStringLiteral("Ctrl+End ended before Esc"));
    if (window.query->isAllFetched())
        fail(QStringLiteral("every row came before Esc was seen"));
    finish({{QStringLiteral("ms"), double(idle - escaped) / 1e6},
            {QStringLiteral("rows"), double(window.query->rows().rowCount())}});
}

#ifdef KVBENCH_HAVE_SERVERS
// The server ends the program's session, as its operator would from outside: through the
// server's shell, pg_terminate_backend by the program's application_name, or KILL CONNECTION of
// the program's thread (the shell's own session, over TCP as well, left out). Returns once the
// server has let go of it.
void endOurSession(const QString &server, int port)
{
    const bool isPostgres = server == QStringLiteral("PostgreSQL");
    const QString ours =
        isPostgres
            ? QStringLiteral("FROM pg_stat_activity WHERE application_name = 'kvelorna'")
            : QStringLiteral("FROM information_schema.processlist WHERE user = 'root' AND host LIKE '127.0.0.1:%' "
                             "AND id <> CONNECTION_ID()");
    QString output;
    if (isPostgres) {
        if (!runShell(serverShell(server, port, QStringLiteral("SELECT pg_terminate_backend(pid) ") + ours), &output)
            || output != QStringLiteral("t"))
            fail(QStringLiteral("the session could not be ended: ") + output);
    } else {
        if (!runShell(serverShell(server, port, QStringLiteral("SELECT id ") + ours), &output) || output.isEmpty()
            || output.contains(QLatin1Char('\n')))
            fail(QStringLiteral("the program's one session was not found: ") + output);
        const QString id = output;
        if (!runShell(serverShell(server, port, QStringLiteral("KILL CONNECTION %1").arg(id)), &output))
            fail(QStringLiteral("the session could not be ended: ") + output);
    }
    const QDeadlineTimer deadline(30 * 1000);
    for (;;) {
        if (!runShell(serverShell(server, port, QStringLiteral("SELECT count(*) ") + ours), &output))
            fail(QStringLiteral("the sessions could not be counted: ") + output);
        if (output == QStringLiteral("0"))
            return;
        if (deadline.hasExpired())
            fail(QStringLiteral("the server did not let go of the session"));
        waitUntil([] { return false; }, 20);
    }
}

// A lost connection and the command after it, the window as in (a) on a small SELECT: Execute
// once after the login, then again on the live connection (its first rows timed); the server
// ends the session; the next Execute meets the loss (timed until it has failed); the one after it
// connects again with the credentials kept from the login and runs: timed from its Open() until
// its first rows are painted.
void oursReconnect(const QJsonObject &params)
{
    int logins = 0;
    answerLogins(qApp, &logins);
    OurWindow window(params, true);
    TQuery *query = window.query;
    const auto closeSettled = [&] {
        query->Close();
        waitUntil([] { return false; }, 100);  // the blank grid's paint
    };
    showSettled(window);
    const Opened first = paintAfterOpen(window);
    const qint64 rows = query->rows().rowCount();
    closeSettled();
    const Opened live = paintAfterOpen(window);
    closeSettled();

    endOurSession(params.value(QStringLiteral("server")).toString(), params.value(QStringLiteral("port")).toInt());
    const int loginsBefore = logins;
    QString lossFailure;
    const qint64 lossStart = monotonicNs();
    try {
        query->Open();
    } catch (const std::exception &failure) {
        lossFailure = failureClassName(failure);
    }
    const qint64 lossEnd = monotonicNs();
    if (lossFailure.isEmpty())
        fail(QStringLiteral("the command after the session ended did not meet the loss"));
    if (query->Active())
        fail(QStringLiteral("the query stands open after the loss"));
    waitUntil([] { return false; }, 100);

    const Opened again = paintAfterOpen(window);
    if (logins != loginsBefore)
        fail(QStringLiteral("connecting again asked for the login"));
    if (query->rows().rowCount() != rows || !query->isAllFetched())
        fail(QStringLiteral("connected again, the statement gave %1 rows, not %2")
                 .arg(query->rows().rowCount())
                 .arg(rows));
    finish({{QStringLiteral("ms"), double(again.painted - again.start) / 1e6},
            {QStringLiteral("liveMs"), double(live.painted - live.start) / 1e6},
            {QStringLiteral("firstMs"), double(first.painted - first.start) / 1e6},
            {QStringLiteral("lossMs"), double(lossEnd - lossStart) / 1e6},
            {QStringLiteral("rows"), double(rows)}});
}
#endif

// The engine's own fetch of the same rows: the driver's cursor into one row cache, nothing else.
void engineFetch(const QJsonObject &params)
{
    const engine::AliasFile aliases = engine::AliasFile::load(params.value(QStringLiteral("aliasFile")).toString());
    const std::optional<engine::Alias> alias = aliases.find(params.value(QStringLiteral("alias")).toString());
    if (!alias)
        fail(QStringLiteral("no such alias"));
    const QByteArray password =
        params.value(QStringLiteral("login")).toBool() ? databasePassword().toUtf8() : QByteArray();
    std::unique_ptr<engine::Connection> connection = engine::openConnection(alias->driver, alias->params, password);
    const qint64 cpuStart = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
    const qint64 start = monotonicNs();
    // Run as our side's Open() runs it (as Execute does, read-write) unless asked otherwise.
    std::unique_ptr<engine::Cursor> cursor =
        connection->execute(params.value(QStringLiteral("statement")).toString().toUtf8(),
                            params.value(QStringLiteral("readOnly")).toBool());
    engine::RowCache rows(static_cast<int>(cursor->columnNames().size()));
    while (!cursor->atEnd() && cursor->fetch(rows, 1 << 16) > 0) {
    }
    const qint64 end = monotonicNs();
    finish({{QStringLiteral("ms"), double(end - start) / 1e6},
            {QStringLiteral("cpuMs"), double(cpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpuStart) / 1e6},
            {QStringLiteral("rows"), double(rows.rowCount())}});
}

void qtFetchAll(const QJsonObject &params)
{
    QSqlDatabase db = openQtDatabase(params);
    QSqlQueryModel model;
    const qint64 residentBefore = residentBytes();
    const qint64 start = monotonicNs();
    model.setQuery(params.value(QStringLiteral("statement")).toString(), db);
    if (model.lastError().isValid())
        fail(QStringLiteral("Qt's query failed: ") + model.lastError().text());
    // Qt's model reads in batches where the driver cannot tell the size of a result, so it has to
    // be asked again until nothing is left. No view is attached that would do so while scrolling.
    while (model.canFetchMore())
        model.fetchMore();
    const qint64 end = monotonicNs();
    finish({{QStringLiteral("ms"), double(end - start) / 1e6},
            {QStringLiteral("rows"), double(model.rowCount())},
            {QStringLiteral("rssBefore"), double(residentBefore)},
            {QStringLiteral("rss"), double(residentBytes())}});
}

}  // namespace

int runCase(const QString &name, const QJsonObject &params)
{
    static int argc = 1;
    static char programName[] = "kvbench";
    static char *argv[] = {programName, nullptr};
    if (name.startsWith(QStringLiteral("editor")))
        return runEditorCase(name, params);
    try {
        if (name.startsWith(QStringLiteral("ours"))) {
            TApplication application(argc, argv);
            if (name == QStringLiteral("ours-first"))
                oursFirstRows(params);
            if (name == QStringLiteral("ours-open"))
                oursOpenOnly(params);
            if (name == QStringLiteral("ours-fetchall"))
                oursFetchAll(params);
            if (name == QStringLiteral("ours-hugecell"))
                oursHugeCell(params);
            if (name == QStringLiteral("ours-ctrlend"))
                oursCtrlEnd(params);
            if (name == QStringLiteral("ours-readahead"))
                oursReadAhead(params);
            if (name == QStringLiteral("ours-esc"))
                oursEscape(params);
#ifdef KVBENCH_HAVE_SERVERS
            if (name == QStringLiteral("ours-reconnect"))
                oursReconnect(params);
#endif
        } else if (name == QStringLiteral("engine-fetch")) {
            QCoreApplication application(argc, argv);
            engineFetch(params);
        } else {
            QApplication application(argc, argv);
            if (name == QStringLiteral("qt-first"))
                qtFirstRows(params);
            if (name == QStringLiteral("qt-fetchall"))
                qtFetchAll(params);
        }
    } catch (const std::exception &failure) {
        fail(QStringLiteral("%1: %2").arg(failureClassName(failure), failureMessage(failure)));
    }
    fail(QStringLiteral("unknown case ") + name);
}

}  // namespace bench
