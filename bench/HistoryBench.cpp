// The statement history's figures: the history window opened and filled with 10,000 entries, a
// key typed into its search box, and Execute's time to its first rows with and without recording
// the run. Prints the figures; fails on none of them.
#include "Bench.h"
#include "history/HistoryStore.h"
#include "platform/Application.h"
#include "platform/Database.h"
#include "platform/History.h"
#include "platform/HistoryWindow.h"
#include "platform/Memo.h"
#include "platform/Query.h"
#include "ui_HistoryWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double maximum(const std::vector<double> &values)
{
    return *std::max_element(values.begin(), values.end());
}

void print(const char *what, const std::vector<double> &ms)
{
    std::printf("%-58s median %8.2f ms   max %8.2f ms   (%zu runs)\n", what, median(ms), maximum(ms), ms.size());
}

double sinceMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    QTemporaryDir temp;
    bench::useOwnSurroundings(temp);
    TApplication application(argc, argv);

    // --- 10,000 entries of statements a few lines long ---------------------------------------
    history::Store &store = *historyStore();
    QElapsedTimer filling;
    filling.start();
    for (int i = 0; i < 10'000; ++i) {
        history::Entry entry;
        entry.atMs = QDateTime::currentMSecsSinceEpoch() - (10'000 - i) * 1000;
        entry.command = QStringLiteral("Execute");
        entry.text = QStringLiteral("SELECT id, name, city, email\nFROM clients_%1\nWHERE city = '%2'\nORDER BY name")
                         .arg(i)
                         .arg(i % 3 == 0 ? QStringLiteral("Львів") : QStringLiteral("Kyiv %1").arg(i));
        entry.database = QStringLiteral("/data/clients.db");
        entry.durationMs = i % 500;
        entry.rowsShown = i % 1000;
        store.record(std::move(entry));
    }
    const double recordMs = sinceMs(filling);
    store.waitIdle();
    std::printf("history: 10,000 entries recorded in %.1f ms on the GUI thread, written in %.1f ms in all\n", recordMs,
                sinceMs(filling));

    TMemo editor;
    editor.resize(600, 150);

    // --- the window opened and filled --------------------------------------------------------
    std::vector<double> openMs;
    std::vector<double> keyMs;
    for (int run = 0; run < 15; ++run) {
        QElapsedTimer timer;
        timer.start();
        HistoryWindow window(store, editor);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window, 5000))
            std::printf("history: the window was never exposed\n");
        window.repaint();  // painted with its first rows
        openMs.push_back(sinceMs(timer));
        if (window.model().totalCount() != 10'000)
            std::printf("history: the window shows %d entries, not 10,000\n", window.model().totalCount());
        // --- keys typed into the search box: narrowed and painted ---------------------------
        QLineEdit *search = window.ui().searchEdit;
        for (const QString &typed : {QStringLiteral("where"), QStringLiteral("львів"), QStringLiteral("clients_99")}) {
            search->clear();
            for (const QChar key : typed) {
                QElapsedTimer keyTimer;
                keyTimer.start();
                // A key as the window system gives it (QTest's key names are ASCII only).
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(key));
                QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(key));
                QCoreApplication::sendEvent(search, &press);
                QCoreApplication::sendEvent(search, &release);
                window.repaint();
                keyMs.push_back(sinceMs(keyTimer));
            }
        }
        window.close();
        QCoreApplication::processEvents();
    }
    print("history window opened and filled, 10,000 entries", openMs);
    print("a key in the search box, narrowed and painted", keyMs);

    // --- Execute's first rows with and without recording -------------------------------------
    const QString dbPath = temp.filePath(QStringLiteral("t.db"));
    QString error;
    if (!bench::generateSqliteTable(dbPath, 200'000, &error)) {
        std::printf("history: no table: %s\n", qPrintable(error));
        return 1;
    }
    bench::useSqliteAlias(temp, dbPath);
    QWidget holder;
    auto *database = new TDatabase(&holder);
    database->setObjectName(QStringLiteral("Database1"));
    database->setAliasName(QStringLiteral("ZIV"));
    database->setDatabaseName(QStringLiteral("Baza"));
    database->setLoginPrompt(false);
    database->Open();
    auto *query = new TQuery(&holder);
    query->setObjectName(QStringLiteral("Query1"));
    query->setDatabaseName(QStringLiteral("Baza"));
    query->SQL().add("SELECT * FROM t");
    query->SQL().add("WHERE id % 7 <> 3");
    std::vector<double> plainMs;
    std::vector<double> recordedMs;
    for (int run = 0; run < 41; ++run) {
        // The sides take turns, so a change in the machine's load falls on both alike.
        for (const bool isRecorded : {run % 2 == 0, run % 2 != 0}) {
            query->Close();
            QCoreApplication::processEvents();
            QElapsedTimer timer;
            timer.start();
            if (isRecorded)
                recordRun(
                    *query, QStringLiteral("Execute"), [query] { query->Open(); },
                    QStringLiteral("SELECT * FROM t\nWHERE id % 7 <> 3"));
            else
                query->Open();
            (isRecorded ? recordedMs : plainMs).push_back(sinceMs(timer));
        }
    }
    query->Close();
    print("Execute to its first rows, not recorded", plainMs);
    print("Execute to its first rows, recorded", recordedMs);
    std::printf("recording adds %+.3f ms to the median\n", median(recordedMs) - median(plainMs));
    store.waitIdle();
    return 0;
}
