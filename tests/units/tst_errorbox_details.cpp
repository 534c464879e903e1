// The error box of Execute and Show all records: its own caption, text, icon and button, and the
// database's reason under it as details, on SQLite, PostgreSQL and MariaDB.

#include "platform/Database.h"
#include "support/FormFixture.h"
#include "support/Servers.h"

#include <QtTest>

namespace {

const QString setUpTable = QStringLiteral("CREATE TABLE t (id integer PRIMARY KEY, name varchar(20));\n"
                                          "INSERT INTO t VALUES (1, 'a');\n");

// Four lines, so that Show all records runs it again without its condition.
const QString badColumn = QStringLiteral("SELECT region\nFROM t\nWHERE 1 = 1\nORDER BY id");

struct ShownBox
{
    QString text;
    QString caption;
    int flags = 0;
    QString details;
};

}  // namespace

class TestErrorBoxDetails : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    PostgresServer m_postgres;
    MariaDbServer m_mariaDb;
    std::unique_ptr<LoginAnswerer> m_login;
    QList<ShownBox> m_boxes;

    bool prepare(const QString &database, QString *error)
    {
        QString output;
        if (database == QLatin1String("sqlite")) {
            const QString path = m_dir.filePath(QStringLiteral("details.db"));
            QFile::remove(path);
            output = sqliteShell(path, setUpTable);
            useAlias(m_dir, sqliteAliasSection(QStringLiteral("ZIV"), path));
            *error = output;
            return output.isEmpty();
        }
        if (database == QLatin1String("postgres")) {
            useAlias(m_dir, m_postgres.aliasSection(QStringLiteral("ZIV")));
            const bool ok = m_postgres.exec(QStringLiteral("DROP TABLE IF EXISTS t;\n") + setUpTable
                                                + QStringLiteral("ALTER TABLE t OWNER TO root;\n"),
                                            &output);
            *error = output;
            return ok;
        }
        useAlias(m_dir, m_mariaDb.aliasSection(QStringLiteral("ZIV")));
        const bool ok = m_mariaDb.exec(QStringLiteral("DROP TABLE IF EXISTS t;\n") + setUpTable, &output);
        *error = output;
        return ok;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        startServers(m_postgres, m_mariaDb);
        m_login = std::make_unique<LoginAnswerer>(QStringLiteral("root"), testPassword());
    }

    void cleanup()
    {
        destroyWindows();
        FreeSession();
        Application->setMessageBoxDetailsHook({});
    }

    void detailsName_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("reason");  // what the database says, somewhere in the details
        QTest::newRow("sqlite") << "sqlite"
                                << "no such column: region";
        QTest::newRow("postgres") << "postgres"
                                  << "column \"region\" does not exist";
        QTest::newRow("mariadb") << "mariadb"
                                 << "Unknown column 'region'";
    }
    void detailsName()
    {
        QFETCH(QString, database);
        QFETCH(QString, reason);
        QString error;
        QVERIFY2(prepare(database, &error), qPrintable(error));
        m_boxes.clear();
        Application->setMessageBoxDetailsHook(
            [this](const QString &text, const QString &caption, int flags, const QString &details) {
                m_boxes.push_back({text, caption, flags, details});
                return 1;
            });
        QVERIFY2(createWindows(&error), qPrintable(error));

        Form1->Memo1->setPlainText(badColumn);
        clickButton(Form1->Button4);  // Execute
        clickButton(Form1->Button5);  // Show all records: the same column, without the condition
        QCOMPARE(m_boxes.size(), 2);
        for (const ShownBox &box : std::as_const(m_boxes)) {
            QCOMPARE(box.caption, errorBoxCaption);
            QCOMPARE(box.text, errorBoxText);
            QCOMPARE(box.flags, int(MB_OK | MB_ICONERROR));
            QVERIFY2(box.details.contains(reason), qPrintable(box.details));
            // As the general error display words a message: a full stop after a last letter.
            QCOMPARE(box.details, generalErrorText(box.details));
        }
        QVERIFY(!Form1->Query1->Active());
    }
};

KVELORNA_WINDOW_TEST_MAIN(TestErrorBoxDetails)
#include "tst_errorbox_details.moc"
