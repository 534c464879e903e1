// The main window over an SQLite database: its design, Execute, Show all records, Exit, and
// Search and Filter with their dialogs.

#include "support/FormDriving.h"
#include "support/FormFixture.h"
#include "support/Servers.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Five goods; one has no note, one name holds an apostrophe, one a space.
const char *const goodsTable = R"(
CREATE TABLE goods (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price INTEGER, note TEXT);
INSERT INTO goods VALUES
 (1, 'хліб', 20, 'свіжий'),
 (2, 'м''ясо', 250, NULL),
 (3, 'молоко', 40, 'у пляшці'),
 (4, 'сир', 180, 'твердий'),
 (5, 'біла булка', 25, 'свіжа');
)";

// Every goods column, ordered by id, with a WHERE line that finds nothing.
const QString goodsQuery = QStringLiteral("SELECT name, price, note\nFROM goods\nWHERE 1 = 0\nORDER BY id");

}  // namespace

class TestForm1 : public QObject
{
    Q_OBJECT

private:
    // Holds both the database and the alias file; the directory is removed with its contents when
    // the test object is destroyed.
    QTemporaryDir m_dir;
    // Set once in initTestCase() and also written into the alias file, so the program and the
    // sqlite3 shell work on the same file.
    QString m_databasePath;
    // Collects boxes over a whole test. A test that expects a second box must clear the list
    // first, because verifyOneBox() demands exactly one.
    BoxRecorder m_recorder;

    QString sqlite(const QString &sql) const { return sqliteShell(m_databasePath, sql); }

    // Replaces the whole editor text and presses Execute. It checks nothing itself, since some
    // callers want the statement to fail.
    void execute(const QString &text)
    {
        Form1->Memo1->setPlainText(text);
        clickButton(Form1->Button4);
    }

    void verifyNoBoxes()
    {
        // Logs each box before the check fails, so that the test output shows what the program
        // complained about and not just that the list was not empty.
        for (const RecordedBox &box : m_recorder.boxes)
            qWarning() << "unexpected box:" << box.caption << box.text;
        QVERIFY(m_recorder.boxes.isEmpty());
    }

    void verifyOneBox(const QString &text, const QString &caption, int flags)
    {
        // The size check comes first because it leaves the function on a mismatch, and first()
        // must not be called on an empty list.
        QCOMPARE(m_recorder.boxes.size(), 1);
        QCOMPARE(m_recorder.boxes.first().text, text);
        QCOMPARE(m_recorder.boxes.first().caption, caption);
        QCOMPARE(m_recorder.boxes.first().flags, flags);
    }

    // Runs Search (Button3) or Filter (Button2) with the dialog answered.
    void narrow(const QString &command, const QString &typed, DialogAnswer answer = DialogAnswer::Confirm)
    {
        if (command == QLatin1String("search")) {
            answerDialog(Form2, typed, answer);
            clickButton(Form1->Button3);
        } else {
            answerDialog(Form3, typed, answer);
            clickButton(Form1->Button2);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_databasePath = m_dir.filePath(QStringLiteral("goods.db"));
        // No USER NAME: the connection opens without a login dialog.
        QVERIFY(useAlias(m_dir, sqliteAliasSection(QStringLiteral("ZIV"), m_databasePath)));
    }

    void init()
    {
        QFile::remove(m_databasePath);
        sqlite(QString::fromUtf8(goodsTable));
        QCOMPARE(sqlite(QStringLiteral("SELECT count(*) FROM goods;")), QStringLiteral("5"));
        openRecordedWindows(m_recorder);
    }

    // Undoes init() in reverse order: the recorder stays in place until the windows are gone. Qt
    // Test calls this after a failed test as well.
    void cleanup()
    {
        destroyWindows();
        m_recorder.uninstall();
    }

    void designOfTheMainWindow()
    {
        QCOMPARE(Form1->windowTitle(), QStringLiteral("Квелорна"));
        QCOMPARE(Form1->size(), QSize(619, 367));
        QCOMPARE(Form1->font().family(), QStringLiteral("Tahoma"));
        QCOMPARE(QFontInfo(Form1->font()).pixelSize(), 11);

        struct Control
        {
            QWidget *widget;
            QRect geometry;
            QString text;
        };
        const QList<Control> controls = {
            {Form1->Memo1, {8, 8, 601, 153}, {}},
            {Form1->DBGrid1, {8, 176, 601, 137}, {}},
            {Form1->Button1, {534, 328, 75, 25}, QStringLiteral("Вихід")},
            {Form1->Button2, {206, 328, 75, 25}, QStringLiteral("Фільтр")},
            {Form1->Button3, {107, 328, 75, 25}, QStringLiteral("Пошук")},
            {Form1->Button4, {8, 328, 75, 25}, QStringLiteral("Виконати")},
            {Form1->Button5, {304, 328, 121, 25}, QStringLiteral("Показати всі записи")},
        };
        for (const Control &control : controls) {
            QCOMPARE(control.widget->geometry(), control.geometry);
            if (auto *button = qobject_cast<QPushButton *>(control.widget)) {
                QCOMPARE(button->text(), control.text);
                QVERIFY(!button->isDefault());
            }
        }

        // Tab order: the editor, the grid, then the buttons from "Вихід" on.
        QWidget *widget = Form1->Memo1;
        for (qsizetype step = 1; step < controls.size(); ++step) {
            do
                widget = widget->nextInFocusChain();
            while (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisibleTo(Form1));
            QCOMPARE(widget, controls.at(step).widget);
        }

        QCOMPARE(Form1->Memo1->toPlainText(), QStringLiteral("SELECT <поля>\nFROM <з якої таблиці>\nWHERE <умова>"));
        QVERIFY(Form1->Memo1->WordWrap());

        QCOMPARE(Form1->Database1->AliasName(), QStringLiteral("ZIV"));
        QCOMPARE(Form1->Database1->DatabaseName(), QStringLiteral("Baza"));
        // The password entry stays empty: the password is typed at the login only.
        QCOMPARE(Form1->Database1->Params(),
                 QStringList({QStringLiteral("USER NAME=root"), QStringLiteral("PASSWORD=")}));
        QVERIFY(Form1->Database1->Connected());
        QCOMPARE(Form1->Query1->DatabaseName(), QStringLiteral("Baza"));
        QVERIFY(Form1->Query1->ParamCheck());
        QVERIFY(!Form1->Query1->RequestLive());
        QCOMPARE(Form1->DataSource1->DataSet(), Form1->Query1);
        QCOMPARE(Form1->DBGrid1->DataSource(), Form1->DataSource1);
        for (QWidget *component : {static_cast<QWidget *>(Form1->Query1), static_cast<QWidget *>(Form1->DataSource1),
                                   static_cast<QWidget *>(Form1->Database1)})
            QVERIFY(!component->isVisible());

        // At start-up the query text is empty and the grid blank.
        QCOMPARE(Form1->Query1->SQL().count(), 0);
        QVERIFY(!Form1->Query1->Active());
        QVERIFY(isGridBlank(Form1->DBGrid1));
    }

    void executeFailures_data()
    {
        QTest::addColumn<QString>("editorText");
        // A null text tells the test to leave the start-up template in the editor and execute
        // that.
        QTest::newRow("template lines") << QString();
        QTest::newRow("empty editor") << QStringLiteral("");
        // The query checks for parameters, so ":v" is taken as one, and nothing ever gives it a
        // value.
        QTest::newRow("parameter marker") << QStringLiteral("SELECT name\nFROM goods\nWHERE name = :v");
        QTest::newRow("unknown table") << QStringLiteral("SELECT *\nFROM nosuchtable");
    }
    void executeFailures()
    {
        QFETCH(QString, editorText);
        if (!editorText.isNull())
            Form1->Memo1->setPlainText(editorText);
        // Read back from the editor and not taken from the data row, so that the comparison also
        // covers the template case.
        const QString before = Form1->Memo1->toPlainText();

        clickButton(Form1->Button4);

        verifyOneBox(errorBoxText, errorBoxCaption, MB_OK | MB_ICONERROR);
        QVERIFY(!Form1->Query1->Active());
        QVERIFY(isGridBlank(Form1->DBGrid1));
        QCOMPARE(Form1->Memo1->toPlainText(), before);
        // The query takes over the editor's lines even when they fail to run.
        // showAllNeverChangesData() builds on this.
        QCOMPARE(queryText(Form1->Query1), editorLines(Form1->Memo1));
    }

    void executeSelect()
    {
        const QString text = QStringLiteral("SELECT name, price\nFROM goods\nWHERE price > 30\nORDER BY price");
        execute(text);
        verifyNoBoxes();
        QVERIFY(Form1->Query1->Active());
        QCOMPARE(gridTitles(Form1->DBGrid1), (QStringList{"name", "price"}));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0),
                 (QStringList{QStringLiteral("молоко"), QStringLiteral("сир"), QStringLiteral("м'ясо")}));
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), (QStringList{"40", "180", "250"}));
        QCOMPARE(queryText(Form1->Query1), text.split(QLatin1Char('\n')));
        QCOMPARE(Form1->Memo1->toPlainText(), text);  // Execute does not refresh the editor

        // Running again puts the selection back on the first column.
        Form1->DBGrid1->setSelectedIndex(1);
        QCOMPARE(Form1->DBGrid1->SelectedField()->FieldName(), QStringLiteral("price"));
        clickButton(Form1->Button4);
        verifyNoBoxes();
        QCOMPARE(Form1->DBGrid1->SelectedIndex(), 0);
        QCOMPARE(Form1->DBGrid1->SelectedField()->FieldName(), QStringLiteral("name"));
    }

    void executeChangingData_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("expected");
        QTest::newRow("insert") << QStringLiteral("INSERT INTO goods (name, price)\nVALUES ('чай', 60)")
                                << QStringLiteral("Запит виконано. Змінено рядків: 1.")
                                << QStringLiteral("SELECT count(*) FROM goods WHERE name = 'чай';")
                                << QStringLiteral("1");
        QTest::newRow("update of two rows")
            << QStringLiteral("UPDATE goods\nSET price = price + 1\nWHERE price < 30")
            << QStringLiteral("Запит виконано. Змінено рядків: 2.")
            << QStringLiteral("SELECT group_concat(price) FROM goods WHERE id IN (1, 5);") << QStringLiteral("21,26");
    }
    void executeChangingData()
    {
        QFETCH(QString, statement);
        QFETCH(QString, expectedText);
        QFETCH(QString, check);
        QFETCH(QString, expected);

        execute(statement);

        verifyOneBox(expectedText, QStringLiteral("Квелорна"), MB_OK | MB_ICONINFORMATION);
        QVERIFY(!Form1->Query1->Active());
        QVERIFY(isGridBlank(Form1->DBGrid1));
        QCOMPARE(sqlite(check), expected);  // run exactly once
        QCOMPARE(Form1->Memo1->toPlainText(), statement);
    }

    void showAllDoesNothingOnTwoLinesOrFewer_data()
    {
        QTest::addColumn<QString>("executed");
        // Null means that nothing is executed, which leaves the query text with no lines at all.
        QTest::newRow("right after start-up") << QString();
        QTest::newRow("one line") << QStringLiteral("SELECT name FROM goods");
        QTest::newRow("two lines") << QStringLiteral("SELECT name\nFROM goods");
    }
    void showAllDoesNothingOnTwoLinesOrFewer()
    {
        QFETCH(QString, executed);
        if (!executed.isNull())
            execute(executed);
        verifyNoBoxes();
        // True for the rows that ran a SELECT, false right after start-up; either state has to
        // survive the click.
        const bool wasActive = Form1->Query1->Active();
        const QStringList textBefore = queryText(Form1->Query1);
        // Differs from the query text on purpose, so that an unwanted refresh of the editor would
        // be noticed.
        Form1->Memo1->setPlainText(QStringLiteral("edited"));

        clickButton(Form1->Button5);

        verifyNoBoxes();
        QCOMPARE(Form1->Query1->Active(), wasActive);
        QCOMPARE(queryText(Form1->Query1), textBefore);
        QCOMPARE(Form1->Memo1->toPlainText(), QStringLiteral("edited"));
    }

    void showAllBlanksTheConditionAndRefreshesTheEditor()
    {
        execute(QStringLiteral("SELECT name, price\nFROM goods\nWHERE price > 100\nORDER BY name"));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), (QStringList{QStringLiteral("м'ясо"), QStringLiteral("сир")}));
        Form1->DBGrid1->setSelectedIndex(1);
        // Typed as a user would type it, because the end of this test expects undo to bring this
        // text back.
        typeIntoEditor(Form1->Memo1, QStringLiteral("SELECT 1"));  // not run: Show all ignores it

        clickButton(Form1->Button5);

        verifyNoBoxes();
        // The condition line becomes a single space and is not removed, so ORDER BY keeps its
        // place as the fourth line.
        const QStringList expected = {"SELECT name, price", "FROM goods", " ", "ORDER BY name"};
        QCOMPARE(queryText(Form1->Query1), expected);
        QCOMPARE(editorLines(Form1->Memo1), expected);
        // SQLite compares text by its bytes here, so м'ясо comes before молоко: the apostrophe
        // sorts ahead of the Cyrillic о.
        QCOMPARE(gridColumn(Form1->DBGrid1, 0),
                 (QStringList{QStringLiteral("біла булка"), QStringLiteral("м'ясо"), QStringLiteral("молоко"),
                              QStringLiteral("сир"), QStringLiteral("хліб")}));
        QCOMPARE(Form1->DBGrid1->SelectedIndex(), 0);

        // A second run reruns the already blank text.
        clickButton(Form1->Button5);
        verifyNoBoxes();
        QCOMPARE(queryText(Form1->Query1), expected);
        QCOMPARE(gridColumn(Form1->DBGrid1, 0).size(), 5);

        // The refresh is an edit like any other: Ctrl+Z brings back what the user had typed.
        Form1->Memo1->setFocus();
        // Show all has run twice since the text was typed, and Ctrl+Z is pressed twice to get back
        // behind both runs.
        QTest::keyClick(Form1->Memo1, Qt::Key_Z, Qt::ControlModifier);
        QTest::keyClick(Form1->Memo1, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(Form1->Memo1->toPlainText(), QStringLiteral("SELECT 1"));
    }

    // A statement that failed to execute stays in the query text; showing all records of it
    // must not run it with its condition gone.
    void showAllNeverChangesData()
    {
        // Only the third line is wrong. With it blanked, the first two lines form a valid UPDATE
        // that would set all five prices to 0.
        const QString update = QStringLiteral("UPDATE goods\nSET price = 0\nWHERE nosuchcolumn = 1");
        execute(update);
        verifyOneBox(errorBoxText, errorBoxCaption, MB_OK | MB_ICONERROR);
        // Drops the box from Execute, so that the next check counts only the one from Show all.
        m_recorder.boxes.clear();

        clickButton(Form1->Button5);

        verifyOneBox(errorBoxText, errorBoxCaption, MB_OK | MB_ICONERROR);
        // No price is 0 in the fresh table, so even one such row would mean that the statement had
        // run.
        QCOMPARE(sqlite(QStringLiteral("SELECT count(*) FROM goods WHERE price = 0;")), QStringLiteral("0"));
        QVERIFY(!Form1->Query1->Active());
        // The third line is already blank in the query text although the statement was refused.
        QCOMPARE(queryText(Form1->Query1), (QStringList{"UPDATE goods", "SET price = 0", " "}));
        QCOMPARE(Form1->Memo1->toPlainText(), update);  // not refreshed after a failure
    }

    void searchAndFilterClauses_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("clause");
        QTest::addColumn<QStringList>("names");
        const QString bread = QStringLiteral("хліб"), meat = QStringLiteral("м'ясо"), milk = QStringLiteral("молоко"),
                      cheese = QStringLiteral("сир"), bun = QStringLiteral("біла булка");

        QTest::newRow("search a text value")
            << "search" << 0 << QStringLiteral("'сир'") << QStringLiteral(" WHERE name='сир'") << QStringList{cheese};
        QTest::newRow("search a number") << "search" << 1 << QStringLiteral("250") << QStringLiteral(" WHERE price=250")
                                         << QStringList{meat};
        QTest::newRow("search keeps spaces") << "search" << 0 << QStringLiteral("  'хліб' ")
                                             << QStringLiteral(" WHERE name=  'хліб' ") << QStringList{bread};
        QTest::newRow("filter") << "filter" << 0 << QStringLiteral("ол") << QStringLiteral(" WHERE name LIKE '%ол%'")
                                << QStringList{milk};
        QTest::newRow("filter with an apostrophe")
            << "filter" << 0 << QStringLiteral("м'ясо") << QStringLiteral(" WHERE name LIKE '%м''ясо%'")
            << QStringList{meat};
        QTest::newRow("filter with an inner space")
            << "filter" << 0 << QStringLiteral("а б") << QStringLiteral(" WHERE name LIKE '%а б%'") << QStringList{bun};
        QTest::newRow("filter keeps a trailing space")
            << "filter" << 0 << QStringLiteral("булка ") << QStringLiteral(" WHERE name LIKE '%булка %'")
            << QStringList{QString()};
        QTest::newRow("empty filter matches every non-null value")
            << "filter" << 2 << QString() << QStringLiteral(" WHERE note LIKE '%%'")
            << QStringList{bread, milk, cheese, bun};
    }
    void searchAndFilterClauses()
    {
        QFETCH(QString, command);
        QFETCH(int, column);
        QFETCH(QString, typed);
        QFETCH(QString, clause);
        QFETCH(QStringList, names);

        execute(goodsQuery);
        verifyNoBoxes();
        Form1->DBGrid1->setSelectedIndex(column);
        Form1->Memo1->setPlainText(QStringLiteral("typed since the last run"));

        narrow(command, typed);

        verifyNoBoxes();
        QVERIFY(Form1->Query1->Active());
        const QStringList expected = {"SELECT name, price, note", "FROM goods", clause, "ORDER BY id"};
        QCOMPARE(queryText(Form1->Query1), expected);
        QCOMPARE(editorLines(Form1->Memo1), expected);
        QCOMPARE(gridTitles(Form1->DBGrid1), (QStringList{"name", "price", "note"}));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), names);
        QCOMPARE(Form1->DBGrid1->SelectedIndex(), 0);
    }

    void searchWithEmptyTextFailsToTheGeneralErrorDisplay()
    {
        execute(goodsQuery);
        const QString editorBefore = Form1->Memo1->toPlainText();

        // The clause becomes " WHERE name=" with ORDER BY right after it, which is a syntax error.
        narrow(QStringLiteral("search"), QString());

        QCOMPARE(m_recorder.boxes.size(), 1);
        const RecordedBox box = m_recorder.boxes.first();
        QCOMPARE(box.caption, Application->Title());
        QCOMPARE(box.flags, MB_OK | MB_ICONERROR);
        // Errors from Search go to the application's general display, which puts the component
        // name in front, and not to the fixed text that Execute shows.
        QVERIFY2(box.text.startsWith(QStringLiteral("Query1: ")), qPrintable(box.text));
        QVERIFY(box.text != errorBoxText);
        QVERIFY(!Form1->Query1->Active());
        QVERIFY(isGridBlank(Form1->DBGrid1));
        // The failed clause stays in the query text, while the editor keeps what it had.
        QCOMPARE(queryText(Form1->Query1).at(2), QStringLiteral(" WHERE name="));
        QCOMPARE(Form1->Memo1->toPlainText(), editorBefore);
    }

    void unquotedTimeIsTakenForAParameter()
    {
        execute(goodsQuery);
        const QString editorBefore = Form1->Memo1->toPlainText();

        narrow(QStringLiteral("search"), QStringLiteral("12:30"));

        verifyOneBox(QStringLiteral("Query1: No value for parameter '30'"), Application->Title(), MB_OK | MB_ICONERROR);
        QVERIFY(!Form1->Query1->Active());
        QCOMPARE(queryText(Form1->Query1).at(2), QStringLiteral(" WHERE name=12:30"));
        QCOMPARE(Form1->Memo1->toPlainText(), editorBefore);
    }

    void queryTextShapes_data()
    {
        QTest::addColumn<QString>("executed");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expectedText");
        QTest::addColumn<QStringList>("names");

        // The clause always goes into the third line, so a missing second line is filled with a
        // single space.
        QTest::newRow("one line gets two more")
            << QStringLiteral("SELECT name FROM goods") << "search" << QStringLiteral("'сир'")
            << QStringList{"SELECT name FROM goods", " ", QStringLiteral(" WHERE name='сир'")}
            << QStringList{QStringLiteral("сир")};
        QTest::newRow("two lines get a third")
            << QStringLiteral("SELECT name\nFROM goods") << "search" << QStringLiteral("'сир'")
            << QStringList{"SELECT name", "FROM goods", QStringLiteral(" WHERE name='сир'")}
            << QStringList{QStringLiteral("сир")};
        // The names containing л come out in falling order, which shows that the ORDER BY split
        // over lines four and five still works.
        QTest::newRow("five lines: only the third changes")
            << QStringLiteral("SELECT name\nFROM goods\nWHERE 1 = 0\nORDER BY\nname DESC") << "filter"
            << QStringLiteral("л")
            << QStringList{"SELECT name", "FROM goods", QStringLiteral(" WHERE name LIKE '%л%'"), "ORDER BY",
                           "name DESC"}
            << QStringList{QStringLiteral("хліб"), QStringLiteral("молоко"), QStringLiteral("біла булка")};
        // The clause overwrites the ORDER BY, so the rows come in table order. Had the descending
        // order survived, молоко would come before м'ясо.
        QTest::newRow("an ORDER BY in third place is lost")
            << QStringLiteral("SELECT name\nFROM goods\nORDER BY name DESC") << "filter" << QStringLiteral("о")
            << QStringList{"SELECT name", "FROM goods", QStringLiteral(" WHERE name LIKE '%о%'")}
            << QStringList{QStringLiteral("м'ясо"), QStringLiteral("молоко")};
    }
    void queryTextShapes()
    {
        QFETCH(QString, executed);
        QFETCH(QString, command);
        QFETCH(QString, typed);
        QFETCH(QStringList, expectedText);
        QFETCH(QStringList, names);

        execute(executed);
        verifyNoBoxes();
        // The column is not set here: Execute has just put the selection on the first one, name.
        narrow(command, typed);

        verifyNoBoxes();
        QCOMPARE(queryText(Form1->Query1), expectedText);
        QCOMPARE(editorLines(Form1->Memo1), expectedText);
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), names);
    }

    void cancelChangesNothing_data()
    {
        QTest::addColumn<QString>("command");
        // The dialog answer travels through the data table as an int and is cast back in the call
        // to narrow().
        QTest::addColumn<int>("answer");
        QTest::newRow("search, Відмінити") << "search" << int(DialogAnswer::CancelButton);
        QTest::newRow("search, close box") << "search" << int(DialogAnswer::CloseBox);
        QTest::newRow("filter, Відмінити") << "filter" << int(DialogAnswer::CancelButton);
        QTest::newRow("filter, close box") << "filter" << int(DialogAnswer::CloseBox);
    }
    void cancelChangesNothing()
    {
        QFETCH(QString, command);
        QFETCH(int, answer);
        execute(QStringLiteral("SELECT name, price\nFROM goods\nWHERE price > 30\nORDER BY price"));
        Form1->DBGrid1->setSelectedIndex(1);
        Form1->Memo1->setPlainText(QStringLiteral("typed since the last run"));
        const QStringList textBefore = queryText(Form1->Query1);
        const QStringList pricesBefore = gridColumn(Form1->DBGrid1, 1);

        // The typed text would change the rows if it were accepted, so an ignored Cancel could not
        // go unnoticed.
        narrow(command, QStringLiteral("'сир'"), DialogAnswer(answer));

        verifyNoBoxes();
        QVERIFY(Form1->Query1->Active());
        QCOMPARE(queryText(Form1->Query1), textBefore);
        QCOMPARE(Form1->Memo1->toPlainText(), QStringLiteral("typed since the last run"));
        QCOMPARE(Form1->DBGrid1->SelectedIndex(), 1);
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), pricesBefore);
    }

    void searchAndFilterReplaceEachOther()
    {
        execute(goodsQuery);
        narrow(QStringLiteral("filter"), QStringLiteral("о"));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), (QStringList{QStringLiteral("м'ясо"), QStringLiteral("молоко")}));

        // Had the search been added to the earlier filter, nothing would be found, because сир
        // contains no о.
        narrow(QStringLiteral("search"), QStringLiteral("'сир'"));
        QCOMPARE(queryText(Form1->Query1).at(2), QStringLiteral(" WHERE name='сир'"));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QStringLiteral("сир")});

        narrow(QStringLiteral("filter"), QStringLiteral("хл"));
        QCOMPARE(queryText(Form1->Query1).at(2), QStringLiteral(" WHERE name LIKE '%хл%'"));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QStringLiteral("хліб")});
        // Three commands in a row still leave four lines, as each one replaces the third.
        QCOMPARE(queryText(Form1->Query1).size(), 4);
        verifyNoBoxes();
    }

    void searchAndFilterDoNothingWhileTheQueryIsClosed_data()
    {
        QTest::addColumn<QString>("executed");
        QTest::newRow("right after start-up") << QString();
        QTest::newRow("after a failed Execute") << QStringLiteral("SELECT *\nFROM nosuchtable\nWHERE 1 = 1");
    }
    void searchAndFilterDoNothingWhileTheQueryIsClosed()
    {
        QFETCH(QString, executed);
        if (!executed.isNull())
            execute(executed);
        // Removes the box that the failed Execute left, so that the later check sees only what
        // Search and Filter cause.
        m_recorder.boxes.clear();
        const QStringList textBefore = queryText(Form1->Query1);
        bool isDialogShown = false;
        for (TForm *dialog : {static_cast<TForm *>(Form2), static_cast<TForm *>(Form3)}) {
            // Notes a dialog that opens against expectation and closes it at once, so that the
            // test fails on the flag and does not wait for an answer.
            whenShown(dialog, [dialog, &isDialogShown] {
                isDialogShown = true;
                dialog->close();
            });
        }

        clickButton(Form1->Button3);
        clickButton(Form1->Button2);

        QVERIFY(!isDialogShown);
        verifyNoBoxes();
        QCOMPARE(queryText(Form1->Query1), textBefore);
        QVERIFY(!Form1->Query1->Active());
    }

    // Last: closing the main window ends the application.
    void exitClosesTheMainWindow()
    {
        // The spy must exist before the click, since it records only signals sent after it was
        // made.
        QSignalSpy closed(Form1, &TForm::closed);
        clickButton(Form1->Button1);
        QCOMPARE(closed.count(), 1);
        QVERIFY(!Form1->isVisible());
        verifyNoBoxes();
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestForm1)

#include "tst_form1.moc"
