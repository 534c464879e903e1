// Text through the main window on SQLite, PostgreSQL and MariaDB: Cyrillic and emoji in the
// editor's statement, in a column's name and in the values typed into Search and Filter reach
// the database and come back in the grid and the editor unchanged.

#include "platform/Database.h"
#include "support/FormDriving.h"
#include "support/FormFixture.h"
#include "support/Servers.h"

#include <QDialog>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The same rows on every database; the column that is searched has a Cyrillic name.
const QString rowsSql = QStringLiteral(
    "INSERT INTO words VALUES (1, 'Київ'), (2, 'лисиця 🦊'), (3, 'Ґанок'), (4, 'plain');\n");
const QString sqliteSetUp = QStringLiteral("CREATE TABLE words (id INTEGER PRIMARY KEY, слово TEXT);\n") + rowsSql;
const QString postgresSetUp = QStringLiteral("DROP TABLE IF EXISTS words;\n"
                                             "CREATE TABLE words (id integer PRIMARY KEY, слово text);\n"
                                             "ALTER TABLE words OWNER TO root;\n")
                              + rowsSql;
const QString mariaDbSetUp = QStringLiteral("SET NAMES utf8mb4;\n"
                                            "DROP TABLE IF EXISTS words;\n"
                                            "CREATE TABLE words (id int PRIMARY KEY, слово varchar(40))"
                                            " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;\n")
                             + rowsSql;

// Answers the login dialog of a server alias with the test password.
void confirmNextLogin()
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, qApp, [timer] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->objectName() != QLatin1String("TLoginDialog"))
            return;
        timer->stop();
        timer->deleteLater();
        auto *password = dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"));
        password->setText(testPassword());
        QTest::keyClick(password, Qt::Key_Return);
    });
    timer->start();
}

}  // namespace

class TestUnicode : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
    BoxRecorder m_recorder;

    bool prepare(const QString &database, QString *error)
    {
        QString alias;
        bool ok = false;
        if (database == QLatin1String("sqlite")) {
            const QString path = m_dir.filePath(QStringLiteral("words.db"));
            QFile::remove(path);
            *error = sqliteShell(path, sqliteSetUp);
            ok = !error->startsWith(QLatin1String("FAILED"));
            alias = sqliteAliasSection(QStringLiteral("ZIV"), path);
        } else if (database == QLatin1String("postgresql")) {
            ok = m_postgres.exec(postgresSetUp, error);
            alias = m_postgres.aliasSection(QStringLiteral("ZIV"));
            confirmNextLogin();
        } else {
            ok = m_mariaDb.exec(mariaDbSetUp, error);
            alias = m_mariaDb.aliasSection(QStringLiteral("ZIV"));
            confirmNextLogin();
        }
        useAlias(m_dir, alias);
        return ok;
    }

    void narrow(TForm *dialog, QPushButton *button, const QString &typed)
    {
        // The column of the Cyrillic name is the second one; every reopen selects the first.
        Form1->DBGrid1->setSelectedIndex(1);
        QCOMPARE(Form1->DBGrid1->SelectedField()->FieldName(), QStringLiteral("слово"));
        whenShown(dialog, [dialog, typed] {
            typeText(dialog->findChild<QLineEdit *>(QStringLiteral("Edit1")), typed);
            dialog->findChild<QPushButton *>(QStringLiteral("Button1"))->click();
        });
        clickButton(button);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        startServers(m_postgres, m_mariaDb);
    }

    void cleanup()
    {
        closeRecordedWindows(m_recorder);  // the next row starts the engine over its own alias file
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("database");
        QTest::newRow("SQLite") << "sqlite";
        QTest::newRow("PostgreSQL") << "postgresql";
        QTest::newRow("MariaDB") << "mariadb";
    }

    void roundTrip()
    {
        QFETCH(QString, database);
        QString error;
        QVERIFY2(prepare(database, &error), qPrintable(error));
        m_recorder.install();
        QVERIFY2(createWindows(&error), qPrintable(error));

        // Execute: a literal with an emoji in the statement, the Cyrillic column's title.
        Form1->Memo1->setPlainText(
            QStringLiteral("SELECT id, слово\nFROM words\nWHERE слово <> '🦊 нема'\nORDER BY id"));
        clickButton(Form1->Button4);
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridTitles(Form1->DBGrid1), (QStringList{"id", QStringLiteral("слово")}));
        QCOMPARE(gridColumn(Form1->DBGrid1, 1),
                 (QStringList{QStringLiteral("Київ"), QStringLiteral("лисиця 🦊"), QStringLiteral("Ґанок"),
                              QStringLiteral("plain")}));

        // Filter by an emoji typed into the dialog.
        narrow(Form3, Form1->Button2, QStringLiteral("🦊"));
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), QStringList{QStringLiteral("лисиця 🦊")});
        QCOMPARE(editorLines(Form1->Memo1).value(2), QStringLiteral(" WHERE слово LIKE '%🦊%'"));

        // Search by a Cyrillic value with a letter outside Russian's alphabet.
        narrow(Form2, Form1->Button3, QStringLiteral("'Ґанок'"));
        QVERIFY(m_recorder.boxes.isEmpty());
        QCOMPARE(gridColumn(Form1->DBGrid1, 1), QStringList{QStringLiteral("Ґанок")});
        QCOMPARE(editorLines(Form1->Memo1),
                 (QStringList{QStringLiteral("SELECT id, слово"), QStringLiteral("FROM words"),
                              QStringLiteral(" WHERE слово='Ґанок'"), QStringLiteral("ORDER BY id")}));
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestUnicode)

#include "tst_unicode.moc"
