// Rows taken out of the grid: the TSV and CSV field rules, the copy keys and the context menu
// over a real SQLite result, a CSV of a result larger than the cache may hold, and a cancelled
// save that leaves no file.

#include "platform/DBGrid.h"
#include "platform/Database.h"
#include "platform/Exceptions.h"
#include "platform/GridDelegate.h"
#include "platform/GridExport.h"
#include "platform/Query.h"
#include "platform/Running.h"
#include "platform/ValueViewer.h"
#include "support/GridFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

class GridExportTest : public QObject, protected GridFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void fieldRules_data();
    void fieldRules();
    void copyKeys();
    void contextMenu_data();
    void contextMenu();
    void fileDialogStartsAtHome();  // before any other save: the first of the run
    void csvOfTheWholeResult();
    void csvLargerThanTheBudget();
    void cancelledSaveLeavesNoFile();
    void csvKeepsTheDatabasesBytes();
    void valueWindowShowsTheWholeValue_data();
    void valueWindowShowsTheWholeValue();
    void lineBreaksAndTabsArePaintedAsMarks();
    void saveRefusesASpecialFile();
    void failedWriteTellsTheSystemsReason();

private:
    // A cell as the grid shows it (a BLOB in the driver's text form).
    QString shown(int row, int column) const;
    // Opens the grid's menu with the Menu key and picks the entry of that text.
    void pickFromMenu(const QString &text);
};

void GridExportTest::initTestCase()
{
    const QString path = useSqliteDatabase(QStringLiteral("export.db"));
    QVERIFY(!path.isEmpty());
    // Made by the sqlite3 shell, so that the rows do not depend on the driver being tested.
    QCOMPARE(sqliteShell(path, QStringLiteral("CREATE TABLE t (id INTEGER, name TEXT, note TEXT, data BLOB);"
                                              "INSERT INTO t VALUES (1, 'plain', NULL, X'00FF'),"
                                              " (2, 'tab' || char(9) || 'here', 'line' || char(10) || 'break', 'ok'),"
                                              " (3, 'say \"hi\", Ліна 🙂', '', X'C3A9');")),
             QString());
}

void GridExportTest::init()
{
    openForm(GridLoads::Last, QRect(8, 8, 600, 300), QSize(620, 320));
    m_grid->setFocus();
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
}

void GridExportTest::cleanup()
{
    gridexport::setSaveFileNameHook({});
    qunsetenv("KVELORNA_MEMORY_BUDGET");
    TQuery::setReadAheadLimits(TQuery::defaultReadAheadRows, TQuery::defaultReadAheadBytes);
    closeForm();
}

void GridExportTest::cleanupTestCase()
{
    FreeSession();
}

QString GridExportTest::shown(int row, int column) const
{
    return m_grid->model()->index(row, column).data().toString();
}

void GridExportTest::pickFromMenu(const QString &text)
{
    bool isPicked = false;
    QTimer::singleShot(0, this, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions()) {
            if (action->text() == text && action->isEnabled()) {
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                isPicked = true;
                return;
            }
        }
        menu->close();
    });
    QTest::keyClick(m_grid, Qt::Key_Menu);
    QVERIFY2(isPicked, qPrintable(text));
}

void GridExportTest::fieldRules_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("tsv");
    QTest::addColumn<QByteArray>("csv");

    QTest::newRow("plain") << QByteArray("abc") << QByteArray("abc") << QByteArray("abc");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("comma") << QByteArray("a,b") << QByteArray("a,b") << QByteArray("\"a,b\"");
    QTest::newRow("tab") << QByteArray("a\tb") << QByteArray("\"a\tb\"") << QByteArray("a\tb");
    QTest::newRow("line feed") << QByteArray("a\nb") << QByteArray("\"a\nb\"") << QByteArray("\"a\nb\"");
    QTest::newRow("CR LF") << QByteArray("a\r\nb") << QByteArray("\"a\r\nb\"") << QByteArray("\"a\r\nb\"");
    QTest::newRow("quotes doubled") << QByteArray("say \"hi\"") << QByteArray("\"say \"\"hi\"\"\"")
                                    << QByteArray("\"say \"\"hi\"\"\"");
    QTest::newRow("leading quote") << QByteArray("\"") << QByteArray("\"\"\"\"") << QByteArray("\"\"\"\"");
    QTest::newRow("spaces kept") << QByteArray(" a ") << QByteArray(" a ") << QByteArray(" a ");
    QTest::newRow("Cyrillic and emoji") << QByteArray("Ліна 🙂") << QByteArray("Ліна 🙂")
                                        << QByteArray("Ліна 🙂");
}

void GridExportTest::fieldRules()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, tsv);
    QFETCH(QByteArray, csv);
    QByteArray out;
    gridexport::appendTsvField(out, value);
    QCOMPARE(out, tsv);
    out.clear();
    gridexport::appendCsvField(out, value);
    QCOMPARE(out, csv);
}

void GridExportTest::copyKeys()
{
    run(QStringLiteral("SELECT id, name, note, data FROM t ORDER BY id"));
    QClipboard *clipboard = QGuiApplication::clipboard();
    // The value itself, a NULL as nothing, a binary value as the grid shows it.
    const struct
    {
        int row, column;
        QString text;
    } cells[] = {{0, 1, QStringLiteral("plain")},
                 {0, 2, QString()},
                 {0, 3, shown(0, 3)},
                 {1, 1, QStringLiteral("tab\there")},
                 {1, 2, QStringLiteral("line\nbreak")},
                 {2, 1, QStringLiteral("say \"hi\", Ліна 🙂")},
                 {2, 3, shown(2, 3)}};
    QVERIFY(!shown(0, 3).isEmpty() && !shown(2, 3).isEmpty());
    for (const auto &cell : cells) {
        m_grid->setCurrentIndex(m_grid->model()->index(cell.row, cell.column));
        clipboard->setText(QStringLiteral("before"));
        QTest::keyClick(m_grid, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(clipboard->text(), cell.text);
        clipboard->setText(QStringLiteral("before"));
        QTest::keyClick(m_grid, Qt::Key_Insert, Qt::ControlModifier);
        QCOMPARE(clipboard->text(), cell.text);
    }
    // The blank grid of a closed query copies nothing.
    m_query->Close();
    clipboard->setText(QStringLiteral("before"));
    QTest::keyClick(m_grid, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), QStringLiteral("before"));
}

void GridExportTest::contextMenu_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("expected");

    QTest::newRow("cell") << QStringLiteral("Копіювати") << 1 << QStringLiteral("tab\there");
    // %1 and %2: the BLOBs of the first and third rows as the grid shows them.
    QTest::newRow("row with a NULL") << QStringLiteral("Копіювати рядок") << 0 << QStringLiteral("1\tplain\t\t%1");
    QTest::newRow("row with quotes") << QStringLiteral("Копіювати рядок") << 1
                                     << QStringLiteral("2\t\"tab\there\"\t\"line\nbreak\"\tok");
    QTest::newRow("all with titles") << QStringLiteral("Копіювати все з заголовками") << 0
                                     << QStringLiteral("id\tname\tnote\tdata\n"
                                                       "1\tplain\t\t%1\n"
                                                       "2\t\"tab\there\"\t\"line\nbreak\"\tok\n"
                                                       "3\t\"say \"\"hi\"\", Ліна 🙂\"\t\"\"\t%2\n");
}

void GridExportTest::contextMenu()
{
    QFETCH(QString, entry);
    QFETCH(int, row);
    QFETCH(QString, expected);
    run(QStringLiteral("SELECT id, name, note, data FROM t ORDER BY id"));
    m_grid->setCurrentIndex(m_grid->model()->index(row, 1));
    pickFromMenu(entry);
    if (expected.contains(QStringLiteral("%2")))
        expected = expected.arg(shown(0, 3), shown(2, 3));
    else if (expected.contains(QStringLiteral("%1")))
        expected = expected.arg(shown(0, 3));
    QCOMPARE(QGuiApplication::clipboard()->text(), expected);
}

void GridExportTest::csvOfTheWholeResult()
{
    // Rows still to come are read through the open result: more than the first batch, and the
    // statement is not run again (a random value per row would differ).
    run(QStringLiteral("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000) "
                       "SELECT x, random() AS r FROM n"));
    const QString target = m_dir.filePath(QStringLiteral("whole.csv"));
    QString suggested;
    gridexport::setSaveFileNameHook([&](QWidget *parent, const QString &name) {
        suggested = name;
        Q_UNUSED(parent)
        return target;
    });
    pickFromMenu(QStringLiteral("Зберегти як CSV…"));
    QVERIFY(suggested.endsWith(QStringLiteral(".csv")));
    QVERIFY(m_query->isAllFetched());
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray expected = "x,r\r\n";
    for (qint64 row = 0; row < m_query->rows().rowCount(); ++row)
        expected +=
            m_query->rows().value(row, 0).toByteArray() + ',' + m_query->rows().value(row, 1).toByteArray() + "\r\n";
    QCOMPARE(m_query->rows().rowCount(), 5000);
    QCOMPARE(file.readAll(), expected);

    // The file of the first table: NULL empty, the empty text "", quotes doubled, line breaks
    // kept in quotes.
    run(QStringLiteral("SELECT id, name, note, data FROM t ORDER BY id"));
    pickFromMenu(QStringLiteral("Зберегти як CSV…"));
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("id,name,note,data\r\n"
                                                               "1,plain,,%1\r\n"
                                                               "2,tab\there,\"line\nbreak\",ok\r\n"
                                                               "3,\"say \"\"hi\"\", Ліна 🙂\",\"\",%2\r\n")
                                                    .arg(shown(0, 3), shown(2, 3)));
}

void GridExportTest::csvLargerThanTheBudget()
{
    // With 256 KiB to spare, 200,000 rows are saved whole; the cache keeps about the budget.
    constexpr int rowCount = 200000;
    qputenv("KVELORNA_MEMORY_BUDGET", QByteArray::number(256 << 10));
    TQuery::setReadAheadLimits(0, 0);
    run(QStringLiteral("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1) "
                       "SELECT x, 'text, with a comma' AS label FROM n")
            .arg(rowCount));
    const QString target = m_dir.filePath(QStringLiteral("large.csv"));
    gridexport::setSaveFileNameHook([&](QWidget *, const QString &) { return target; });
    pickFromMenu(QStringLiteral("Зберегти як CSV…"));
    QVERIFY(m_query->rows().memoryBytes() <= (1 << 20));
    QVERIFY(m_query->rows().rowCount() < rowCount);
    QVERIFY(m_query->isAllFetched());

    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readLine(), QByteArray("x,label\r\n"));
    qint64 lines = 0;
    while (!file.atEnd()) {
        ++lines;
        QCOMPARE(file.readLine(), QByteArray::number(lines) + ",\"text, with a comma\"\r\n");
    }
    QCOMPARE(lines, rowCount);
}

void GridExportTest::cancelledSaveLeavesNoFile()
{
    // A result without end, within the budget and beyond it: Esc in the running window ends the
    // save, and neither the file nor its temporary stays.
    const QString target = m_dir.filePath(QStringLiteral("cancelled.csv"));
    gridexport::setSaveFileNameHook([&](QWidget *, const QString &) { return target; });
    for (const bool isBeyondBudget : {false, true}) {
        if (isBeyondBudget)
            qputenv("KVELORNA_MEMORY_BUDGET", QByteArray::number(64 << 10));
        run(QStringLiteral("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n"));
        const QStringList before = QDir(m_dir.path()).entryList(QDir::Files);
        // Esc in the running window; should it never show, the save is cancelled all the same.
        QVERIFY(
            escOnceProgressShows([&] { pickFromMenu(QStringLiteral("Зберегти як CSV…")); }, [] { running::cancel(); }));
        QVERIFY(!QFile::exists(target));
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files), before);
        QVERIFY(m_query->Active());
    }
}

void GridExportTest::csvKeepsTheDatabasesBytes()
{
    // A text holding a byte that is not UTF-8, an empty text and a NULL: the file has the text's
    // own bytes, "" and nothing; the clipboard, which holds Unicode, the replacement character.
    run(QStringLiteral("SELECT CAST(X'41FF42' AS TEXT) AS raw, '' AS empty, NULL AS missing, 'x' AS last"));
    const QString target = m_dir.filePath(QStringLiteral("bytes.csv"));
    gridexport::setSaveFileNameHook([&](QWidget *, const QString &) { return target; });
    pickFromMenu(QStringLiteral("Зберегти як CSV…"));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("raw,empty,missing,last\r\nA\xFF"
                                        "B,\"\",,x\r\n"));
    pickFromMenu(QStringLiteral("Копіювати рядок"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("A\uFFFDB\t\"\"\t\tx"));
}

void GridExportTest::valueWindowShowsTheWholeValue_data()
{
    QTest::addColumn<QString>("select");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("size");
    QTest::newRow("text with a line break") << "SELECT note FROM t WHERE id = 2" << QStringLiteral("Значення поля note")
                                            << "line\nbreak" << QStringLiteral("Байтів: 10");
    // Longer than a grid cell shows: the window has every character.
    QTest::newRow("longer than a cell")
        << "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000) "
           "SELECT group_concat('ab', '') AS s FROM n"
        << QStringLiteral("Значення поля s") << QString(QStringLiteral("ab").repeated(5000))
        << QStringLiteral("Байтів: 10\u00A0000");
    QTest::newRow("BLOB as a hex dump")
        << "SELECT data FROM t WHERE id = 1 UNION ALL SELECT X'48656C6C6F2C20776F726C642100010203' ORDER BY 1 DESC"
        << QStringLiteral("Значення поля data")
        << QStringLiteral("00000000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 00 01 02  |Hello, world!...|\n"
                          "00000010  03                                                |.|\n")
        << QStringLiteral("Байтів: 17");
}

void GridExportTest::valueWindowShowsTheWholeValue()
{
    QFETCH(QString, select);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, size);
    run(select);
    m_grid->setCurrentIndex(m_grid->model()->index(0, 0));
    QString seenTitle, seenText, seenSize;
    bool isReadOnly = false;
    QTimer waiting;
    waiting.setInterval(5);
    connect(&waiting, &QTimer::timeout, this, [&] {
        auto *viewer = qobject_cast<ValueViewer *>(QApplication::activeModalWidget());
        if (!viewer)
            return;
        waiting.stop();
        seenTitle = viewer->windowTitle();
        seenText = viewer->shownText();
        seenSize = viewer->findChild<QLabel *>(QStringLiteral("sizeLabel"))->text();
        isReadOnly = viewer->findChild<QPlainTextEdit *>(QStringLiteral("valueText"))->isReadOnly();
        QTest::keyClick(viewer, Qt::Key_Escape);
    });
    waiting.start();
    pickFromMenu(QStringLiteral("Переглянути значення…"));
    QCOMPARE(seenTitle, title);
    QCOMPARE(seenText, text);
    QCOMPARE(seenSize, size);
    QVERIFY(isReadOnly);
    QVERIFY(!QApplication::activeModalWidget());
}

void GridExportTest::lineBreaksAndTabsArePaintedAsMarks()
{
    // The cell is one line with a mark for each break and tab; the value (the model's text, what
    // a screen reader and the copies take) keeps them.
    run(QStringLiteral("SELECT 'a' || char(13, 10) || 'b' || char(10) || 'c' || char(9) || 'd' AS v"));
    const QModelIndex cell = m_grid->model()->index(0, 0);
    QCOMPARE(cell.data().toString(), QStringLiteral("a\r\nb\nc\td"));
    QStyleOptionViewItem option;
    option.initFrom(m_grid);
    option.font = m_grid->font();
    auto *delegate = qobject_cast<GridDelegate *>(m_grid->itemDelegate());
    QVERIFY(delegate);
    delegate->forgetMeasured();
    const QFontMetricsF metrics(option.font);
    const int margins = delegate->sizeHint(option, m_grid->model()->index(0, 0)).width()
                        - int(std::ceil(metrics.horizontalAdvance(QStringLiteral("a\u21B5b\u21B5c\u21E5d"))));
    run(QStringLiteral("SELECT '' AS v"));
    delegate->forgetMeasured();
    QCOMPARE(delegate->sizeHint(option, m_grid->model()->index(0, 0)).width(), margins);
    // A NULL cell of the same view cannot open the value window.
    run(QStringLiteral("SELECT NULL AS v"));
    m_grid->setCurrentIndex(m_grid->model()->index(0, 0));
    bool isEnabled = true;
    QTimer::singleShot(0, this, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *action : menu->actions()) {
            if (action->text() == QStringLiteral("Переглянути значення…"))
                isEnabled = action->isEnabled();
        }
        menu->close();
    });
    QTest::keyClick(m_grid, Qt::Key_Menu);
    QVERIFY(!isEnabled);
}

void GridExportTest::saveRefusesASpecialFile()
{
    // A pipe under the chosen name stays a pipe: nothing opens it, nothing replaces it.
    run(QStringLiteral("SELECT id, name FROM t ORDER BY id"));
    const QString target = m_dir.filePath(QStringLiteral("pipe.csv"));
    QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
    gridexport::setSaveFileNameHook([&](QWidget *, const QString &) { return target; });
    QString message;
    try {
        gridexport::saveAsCsv(*m_grid);
    } catch (const Exception &failure) {
        message = QString::fromUtf8(failure.what());
    }
    QCOMPARE(message, QStringLiteral("Файл %1 не записано: це не звичайний файл, а канал, пристрій чи сокет")
                          .arg(QDir::toNativeSeparators(target)));
    struct stat status
    {
    };
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &status), 0);
    QVERIFY(S_ISFIFO(status.st_mode));
    QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral("pipe.csv*")}, QDir::Files | QDir::System),
             QStringList{QStringLiteral("pipe.csv")});
}

void GridExportTest::failedWriteTellsTheSystemsReason()
{
    // The file may grow to 64 KiB only, as a full disk would let it: the failure names the
    // system's reason, and no file is left.
    run(QStringLiteral("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
                       "SELECT x, 'a line of some length' FROM n"));
    const QString target = m_dir.filePath(QStringLiteral("limited.csv"));
    gridexport::setSaveFileNameHook([&](QWidget *, const QString &) { return target; });
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before;
    limited.rlim_cur = 64 << 10;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    QString message;
    try {
        gridexport::saveAsCsv(*m_grid);
    } catch (const Exception &failure) {
        message = QString::fromUtf8(failure.what());
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(message, QStringLiteral("Файл %1 не записано: %2")
                          .arg(QDir::toNativeSeparators(target), QString::fromLocal8Bit(std::strerror(EFBIG))));
    QVERIFY(QDir(m_dir.path()).entryList({QStringLiteral("limited.csv*")}, QDir::Files).isEmpty());
}

void GridExportTest::fileDialogStartsAtHome()
{
    // The first save of a run is offered in the home directory, the next where the last went.
    run(QStringLiteral("SELECT id FROM t"));
    QString suggested;
    const QString target = m_dir.filePath(QStringLiteral("here.csv"));
    gridexport::setSaveFileNameHook([&](QWidget *, const QString &name) {
        suggested = name;
        return QString();
    });
    pickFromMenu(QStringLiteral("Зберегти як CSV…"));
    QCOMPARE(QFileInfo(suggested).absolutePath(), QDir::homePath());
    gridexport::setSaveFileNameHook([&](QWidget *, const QString &) { return target; });
    pickFromMenu(QStringLiteral("Зберегти як CSV…"));
    gridexport::setSaveFileNameHook([&](QWidget *, const QString &name) {
        suggested = name;
        return QString();
    });
    pickFromMenu(QStringLiteral("Зберегти як CSV…"));
    QCOMPARE(QFileInfo(suggested).absolutePath(), m_dir.path());
}

QTEST_MAIN(GridExportTest)
#include "tst_gridexport.moc"
