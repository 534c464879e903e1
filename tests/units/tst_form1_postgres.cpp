// The main window over PostgreSQL: the login at start-up, and the main cases of Execute, Show all
// records, Search and Filter against a real server.

#include "platform/Exceptions.h"
#include "support/FormDriving.h"
#include "support/Servers.h"

#include <QDialog>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {

// Rebuilt before each test by init(), so a row that one test inserts is never seen by the next.
// Row 2 carries the awkward values: an apostrophe in its name, doubled here only for SQL, and a
// null note. Ownership goes to root because that is the user the login dialog offers.
const char *const goodsTable = R"(
DROP TABLE IF EXISTS goods;
CREATE TABLE goods (id integer PRIMARY KEY, name text NOT NULL, price integer, note text);
INSERT INTO goods VALUES
 (1, 'хліб', 20, 'свіжий'),
 (2, 'м''ясо', 250, NULL),
 (3, 'молоко', 40, 'у пляшці'),
 (4, 'сир', 180, 'твердий');
ALTER TABLE goods OWNER TO root;
)";

const QString goodsQuery = QStringLiteral("SELECT name, price, note\nFROM goods\nWHERE 1 = 0\nORDER BY id");

// What the login dialog showed when it came up.
struct LoginSeen
{
    QString caption;
    QString databaseName;
    QString userName;
    QString password;
    bool isFocusInPassword = false;
};

// Answers the next login dialog: the password typed and OK pressed, or, without a password,
// Esc.
void answerLogin(std::optional<QString> password, LoginSeen *seen)
{
    // The login dialog is modal and blocks the code that opens it, so the answer has to come from
    // a timer armed beforehand. The lambda writes through seen later on, so the caller's LoginSeen
    // must outlive the dialog.
    auto *timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, password, seen] {
        // Until the login dialog is the active modal widget a tick does nothing, and the next one
        // looks again 5 ms later.
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->objectName() != QLatin1String("TLoginDialog"))
            return;
        // Stopped before any key is sent, so no further tick can answer twice. Deletion is
        // deferred because this code runs inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        auto *userName = dialog->findChild<QLineEdit *>(QStringLiteral("userNameEdit"));
        auto *passwordEdit = dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"));
        // Everything is read before typing, so password holds what the dialog came up with and not
        // what is entered below.
        seen->caption = dialog->windowTitle();
        seen->databaseName = dialog->findChild<QLabel *>(QStringLiteral("databaseNameLabel"))->text();
        seen->userName = userName->text();
        seen->password = passwordEdit->text();
        seen->isFocusInPassword = dialog->focusWidget() == passwordEdit;
        // The test is for a value being present: an empty password would still be typed and
        // confirmed, and only nullopt presses Esc.
        if (password) {
            passwordEdit->setText(*password);
            QTest::keyClick(passwordEdit, Qt::Key_Return);
        } else {
            QTest::keyClick(passwordEdit, Qt::Key_Escape);
        }
    });
    timer->start();
}

}  // namespace

class TestForm1Postgres : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_server;
    BoxRecorder m_recorder;

    // Goes to the server directly and not through the window, so it can confirm what the window
    // did. A failed command is only logged and the test goes on.
    QString psql(const QString &sql)
    {
        QString output;
        if (!m_server.exec(sql, &output))
            qWarning() << "psql failed:" << output;
        return output.trimmed();
    }

    void execute(const QString &text)
    {
        Form1->Memo1->setPlainText(text);
        clickButton(Form1->Button4);
    }

    // The answer is arranged before the click, because the click is what brings the dialog up. Any
    // command other than "search" is taken as a filter.
    void narrow(const QString &command, const QString &typed)
    {
        if (command == QLatin1String("search")) {
            answerDialog(Form2, typed);
            clickButton(Form1->Button3);
        } else {
            answerDialog(Form3, typed);
            clickButton(Form1->Button2);
        }
    }

    // The size is checked first, so first() is never called on an empty list. A failing QCOMPARE
    // returns from this helper only, and the calling test carries on. Callers clear the recorder
    // afterwards if they go on to count boxes again.
    void verifyOneBox(const QString &text, const QString &caption, int flags)
    {
        QCOMPARE(m_recorder.boxes.size(), 1);
        QCOMPARE(m_recorder.boxes.first().text, text);
        QCOMPARE(m_recorder.boxes.first().caption, caption);
        QCOMPARE(m_recorder.boxes.first().flags, flags);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        // The server is started before its alias section is asked for, and the variable is set
        // before any test creates a window.
        const QString aliasPath = writeAliasFile(m_dir, m_server.aliasSection(QStringLiteral("ZIV")));
        qputenv("DBENGINE_CONFIG", aliasPath.toUtf8());
    }

    void init()
    {
        psql(QString::fromUtf8(goodsTable));
        // Installed before the windows exist, so boxes shown during start-up are recorded too.
        m_recorder.install();
    }

    void cleanup()
    {
        // The recorder stays installed until the windows are gone, so a box raised while they
        // close is still caught.
        destroyWindows();
        m_recorder.uninstall();
    }

    void loginComesFirst()
    {
        LoginSeen seen;
        answerLogin(testPassword(), &seen);
        QString error;
        QVERIFY2(createWindows(&error), qPrintable(error));

        QCOMPARE(seen.caption, QStringLiteral("Database Login"));
        QCOMPARE(seen.databaseName, QStringLiteral("Baza"));
        QCOMPARE(seen.userName, QStringLiteral("root"));
        QCOMPARE(seen.password, QString());
        QVERIFY(seen.isFocusInPassword);
        QVERIFY(Form1->Database1->Connected());
        QVERIFY(m_recorder.boxes.isEmpty());
    }

    void startupFailures_data()
    {
        QTest::addColumn<bool>("isConfirmed");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("message");
        QTest::newRow("cancelled") << false << "EDatabaseError" << QStringLiteral("Cannot connect to database 'Baza'");
        QTest::newRow("wrong password") << true << "EDBEngineError" << QString();
    }
    void startupFailures()
    {
        QFETCH(bool, isConfirmed);
        QFETCH(QString, className);
        QFETCH(QString, message);
        LoginSeen seen;
        answerLogin(isConfirmed ? std::optional<QString>(QStringLiteral("wrong")) : std::nullopt, &seen);

        QString caughtClass;
        QString caughtMessage;
        try {
            Application->CreateForm(Form1);
        } catch (const std::exception &failure) {
            caughtClass = failureClassName(failure);
            caughtMessage = failureMessage(failure);
        }
        QCOMPARE(caughtClass, className);
        if (!message.isEmpty())
            QCOMPARE(caughtMessage, message);
        QVERIFY(!caughtMessage.isEmpty());
        QVERIFY(Form1 == nullptr);
        QVERIFY(Application->MainForm() == nullptr);
    }

    void mainCases()
    {
        LoginSeen seen;
        answerLogin(testPassword(), &seen);
        QString error;
        QVERIFY2(createWindows(&error), qPrintable(error));

        // Execute: a SELECT shows its rows, Cyrillic included.
        execute(QStringLiteral("SELECT name, price\nFROM goods\nWHERE price > 30\nORDER BY price"));
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridTitles(Form1->DBGrid1), (QStringList{"name", "price"}));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0),
                 (QStringList{QStringLiteral("молоко"), QStringLiteral("сир"), QStringLiteral("м'ясо")}));

        // Execute: an INSERT runs once and is reported with its count.
        execute(QStringLiteral("INSERT INTO goods (id, name, price)\nVALUES (5, 'чай', 60)"));
        verifyOneBox(QStringLiteral("Запит виконано. Змінено рядків: 1."), QStringLiteral("Квелорна"),
                     MB_OK | MB_ICONINFORMATION);
        QCOMPARE(psql(QStringLiteral("SELECT count(*) FROM goods WHERE name = 'чай';")), QStringLiteral("1"));
        m_recorder.boxes.clear();

        // Filter with an apostrophe, then a search that replaces it.
        execute(goodsQuery);
        narrow(QStringLiteral("filter"), QStringLiteral("м'ясо"));
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QStringLiteral("м'ясо")});
        QVERIFY(queryText(Form1->Query1).at(2).startsWith(QStringLiteral(" WHERE name LIKE ")));
        narrow(QStringLiteral("search"), QStringLiteral("'сир'"));
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(queryText(Form1->Query1).at(2), QStringLiteral(" WHERE name='сир'"));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), QStringList{QStringLiteral("сир")});
        QCOMPARE(editorLines(Form1->Memo1), queryText(Form1->Query1));

        // Show all records.
        clickButton(Form1->Button5);
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(queryText(Form1->Query1).at(2), QStringLiteral(" "));
        QCOMPARE(gridColumn(Form1->DBGrid1, 0).size(), 5);

        // An empty search: the server's own message reaches the general error display.
        const QString editorBefore = Form1->Memo1->toPlainText();
        narrow(QStringLiteral("search"), QString());
        QCOMPARE(m_recorder.boxes.size(), 1);
        QCOMPARE(m_recorder.boxes.first().caption, Application->Title());
        QVERIFY2(m_recorder.boxes.first().text.startsWith(QStringLiteral("Query1: ")),
                 qPrintable(m_recorder.boxes.first().text));
        QVERIFY(!Form1->Query1->Active());
        QCOMPARE(Form1->Memo1->toPlainText(), editorBefore);
        m_recorder.boxes.clear();

        // Show all records of an UPDATE that failed to execute changes no row.
        execute(QStringLiteral("UPDATE goods\nSET price = 0\nWHERE nosuchcolumn = 1"));
        verifyOneBox(errorBoxText, errorBoxCaption, MB_OK | MB_ICONERROR);
        m_recorder.boxes.clear();
        clickButton(Form1->Button5);
        verifyOneBox(errorBoxText, errorBoxCaption, MB_OK | MB_ICONERROR);
        QCOMPARE(psql(QStringLiteral("SELECT count(*) FROM goods WHERE price = 0;")), QStringLiteral("0"));
        m_recorder.boxes.clear();

        // An unquoted time is a parameter marker; nothing reaches the server.
        execute(goodsQuery);
        narrow(QStringLiteral("search"), QStringLiteral("12:30"));
        verifyOneBox(QStringLiteral("Query1: No value for parameter '30'"), Application->Title(), MB_OK | MB_ICONERROR);
        QVERIFY(!Form1->Query1->Active());
    }

    // Filter on a column of each kind: PostgreSQL's LIKE takes text only, so a number or a date
    // is matched by its text form; a text column (citext included, whose LIKE ignores case)
    // keeps the plain clause.
    void filterByColumnKind_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("conditionLine");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("numeric") << 1 << "19"
                                 << " WHERE CAST(price AS text) LIKE '%19%'"
                                 << QStringList{QStringLiteral("хліб"), QStringLiteral("сир")};
        QTest::newRow("date") << 2 << "-03-"
                              << " WHERE CAST(made AS text) LIKE '%-03-%'" << QStringList{QStringLiteral("молоко")};
        QTest::newRow("integer") << 3 << "2"
                                 << " WHERE CAST(qty AS text) LIKE '%2%'"
                                 << QStringList{QStringLiteral("хліб"), QStringLiteral("молоко")};
        QTest::newRow("text") << 0 << QStringLiteral("ло") << QStringLiteral(" WHERE name LIKE '%ло%'")
                              << QStringList{QStringLiteral("молоко")};
        QTest::newRow("varchar") << 4 << "B-"
                                 << " WHERE code LIKE '%B-%'" << QStringList{QStringLiteral("сир")};
        QTest::newRow("citext") << 5 << "TWIN"
                                << " WHERE tag LIKE '%TWIN%'"
                                << QStringList{QStringLiteral("молоко"), QStringLiteral("сир")};
    }
    void filterByColumnKind()
    {
        QFETCH(int, column);
        QFETCH(QString, typed);
        QFETCH(QString, conditionLine);
        QFETCH(QStringList, names);
        psql(QStringLiteral("CREATE EXTENSION IF NOT EXISTS citext;"
                            "DROP TABLE IF EXISTS stock;"
                            "CREATE TABLE stock (id integer, name text, price numeric(8,2), made date, qty integer,"
                            " code varchar(10), tag citext);"
                            "INSERT INTO stock VALUES"
                            " (1, 'хліб', 19.90, '2024-01-15', 12, 'A-1', 'plain'),"
                            " (2, 'молоко', 42.00, '2024-03-02', 2, 'A-2', 'twin pack'),"
                            " (3, 'сир', 119.00, '2024-05-30', 7, 'B-7', 'Twin'),"
                            " (4, 'чай', NULL, NULL, NULL, NULL, NULL);"
                            "ALTER TABLE stock OWNER TO root;"));
        LoginSeen seen;
        answerLogin(testPassword(), &seen);
        QString error;
        QVERIFY2(createWindows(&error), qPrintable(error));

        execute(QStringLiteral("SELECT name, price, made, qty, code, tag\nFROM stock\nWHERE 1 = 1\nORDER BY id"));
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 0).size(), 4);
        Form1->DBGrid1->setCurrentIndex(Form1->DBGrid1->model()->index(0, column));
        narrow(QStringLiteral("filter"), typed);
        QVERIFY2(m_recorder.boxes.isEmpty(), qPrintable(m_recorder.boxes.value(0).text));
        QCOMPARE(queryText(Form1->Query1).at(2), conditionLine);
        QCOMPARE(editorLines(Form1->Memo1).at(2), conditionLine);
        QCOMPARE(gridColumn(Form1->DBGrid1, 0), names);
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestForm1Postgres)

#include "tst_form1_postgres.moc"
