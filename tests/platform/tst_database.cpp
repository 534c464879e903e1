// The connection: its effective parameters, the login, and the failures while it opens. Each case
// starts the engine afresh on its own alias file.

#include "engine/Driver.h"
#include "platform/Database.h"
#include "platform/Exceptions.h"
#include "platform/LoginDialog.h"
#include "support/Failures.h"
#include "support/Servers.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace {

// "NAME=value|NAME=value" for the tables below.
engine::ParamList paramList(const QString &text)
{
    engine::ParamList params;
    for (const QString &line : text.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        // Splits at the first equals sign only, so "OPTIONS=a=b" gives the name "OPTIONS" and the
        // value "a=b". Each entry needs a sign: with none, indexOf gives -1 and the whole text
        // would become both name and value.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        params.append({line.left(equals), line.mid(equals + 1)});
    }
    return params;
}

// The reverse of paramList. It keeps the order of the list, so a comparison of two texts checks
// the order and the spelling of the names as well as the values.
QString paramText(const engine::ParamList &params)
{
    QStringList lines;
    for (const engine::Param &param : params)
        lines.append(param.name + QLatin1Char('=') + param.value);
    return lines.join(QLatin1Char('|'));
}

// Answers every login dialog that comes up, and remembers what it showed.
class LoginAnswerer : public QObject
{
public:
    // A copy of the dialog's state taken before the answer is given, so it can still be read once
    // the dialog is gone.
    struct Shown
    {
        QString databaseName;
        QString userName;
        QString password;
        bool isPasswordFocused = false;
    };
    using Answer = std::function<void(TLoginDialog *dialog)>;

    // Polling is needed because opening a database blocks the test while the modal dialog is up.
    // The timer then fires from the dialog's own event loop. The answerer must therefore exist
    // before the call that may ask for a login, and live until that call returns.
    explicit LoginAnswerer(Answer answer) : m_answer(std::move(answer))
    {
        m_poll.setInterval(10);
        QObject::connect(&m_poll, &QTimer::timeout, this, [this] { answerIfShown(); });
        m_poll.start();
    }
    const QList<Shown> &shown() const { return m_shown; }

    // Builds an answer that fills in the dialog and presses OK. The texts are captured by copy
    // because the answer runs later, from the timer. A null user name leaves the offered one in
    // place, while an empty but non-null one would clear the field.
    static Answer confirm(const QString &userName, const QString &password)
    {
        return [userName, password](TLoginDialog *dialog) {
            if (!userName.isNull())
                dialog->findChild<QLineEdit *>(QStringLiteral("userNameEdit"))->setText(userName);
            dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(password);
            dialog->findChild<QPushButton *>(QStringLiteral("okButton"))->click();
        };
    }

private:
    void answerIfShown()
    {
        auto *dialog = qobject_cast<TLoginDialog *>(QApplication::activeModalWidget());
        if (!dialog || dialog == m_last)
            return;
        m_last = dialog;
        const auto *passwordEdit = dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"));
        m_shown.append({dialog->findChild<QLabel *>(QStringLiteral("databaseNameLabel"))->text(),
                        dialog->findChild<QLineEdit *>(QStringLiteral("userNameEdit"))->text(), passwordEdit->text(),
                        dialog->focusWidget() == passwordEdit});
        m_answer(dialog);
    }

    Answer m_answer;
    QTimer m_poll;
    // A QPointer becomes null when the dialog is destroyed, so a later dialog created at the same
    // address isn't taken for one already answered.
    QPointer<TLoginDialog> m_last;
    QList<Shown> m_shown;
};

}  // namespace

class DatabaseTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void effectiveParams_data();
    void effectiveParams();

    void designedConnectedOpensWhenLoaded();
    void loginConfirmed_data();
    void loginConfirmed();
    void loginNotConfirmed_data();
    void loginNotConfirmed();
    void unknownAlias_data();
    void unknownAlias();
    void engineStartFails_data();
    void engineStartFails();
    void serverLogin_data();
    void serverLogin();

private:
    TDatabase *makeDatabase(const QStringList &params = {QStringLiteral("USER NAME=root")});

    // Declared first and so destroyed last, after the servers and the form.
    QTemporaryDir m_dir;
    QString m_sqlitePath;
    PostgresServer m_postgres;
    MariaDbServer m_mariadb;
    // Parent of the databases a case makes, and thereby their owner.
    std::unique_ptr<QWidget> m_form;
};

// Runs once, before the first case. If a check fails here, for instance because a server doesn't
// start, Qt Test runs none of the cases.
void DatabaseTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_sqlitePath = m_dir.filePath(QStringLiteral("login.db"));
    QFile file(m_sqlitePath);
    QVERIFY(file.open(QIODevice::WriteOnly));  // an empty file is an empty database
    file.close();
    QString error;
    QVERIFY2(m_postgres.start(&error), qPrintable(error));
    QVERIFY2(m_mariadb.start(&error), qPrintable(error));
}

void DatabaseTest::init()
{
    m_form = std::make_unique<QWidget>();
}

void DatabaseTest::cleanup()
{
    // Deletes the case's databases along with their parent, before the session is freed below.
    // This also runs after a case that stopped at a failed check, so nothing is carried over to
    // the next one.
    m_form.reset();
    // The next case starts the engine on its own alias file.
    FreeSession();
}

// The database belongs to m_form, so callers must not delete it. Alias name and database name
// differ on purpose: "ZIV" selects the alias section, while "Baza" is what the dialog and the
// messages show.
TDatabase *DatabaseTest::makeDatabase(const QStringList &params)
{
    auto *database = new TDatabase(m_form.get());
    database->setObjectName(QStringLiteral("Database1"));
    database->setAliasName(QStringLiteral("ZIV"));
    database->setDatabaseName(QStringLiteral("Baza"));
    database->setParams(params);
    return database;
}

void DatabaseTest::effectiveParams_data()
{
    QTest::addColumn<QString>("aliasParams");
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<QString>("expected");

    QTest::newRow("user name replaced") << "SERVER NAME=db|USER NAME=admin|PORT=5432" << QStringList{"USER NAME=root"}
                                        << "SERVER NAME=db|USER NAME=root|PORT=5432";
    QTest::newRow("names compare without case") << "USER NAME=admin" << QStringList{"user name=bob"} << "USER NAME=bob";
    QTest::newRow("password never taken")
        << "USER NAME=admin|PASSWORD=kept" << QStringList{"USER NAME=root", "PASSWORD=typed"}
        << "USER NAME=root|PASSWORD=kept";
    QTest::newRow("names the alias lacks ignored")
        << "USER NAME=admin" << QStringList{"SERVER NAME=elsewhere", "USER NAME=root", "PASSWORD="} << "USER NAME=root";
    QTest::newRow("value holding an equals sign")
        << "OPTIONS=|USER NAME=admin" << QStringList{"OPTIONS=a=b"} << "OPTIONS=a=b|USER NAME=admin";
    QTest::newRow("line without equals sign ignored")
        << "USER NAME=admin" << QStringList{"USER NAME"} << "USER NAME=admin";
    QTest::newRow("empty value taken") << "USER NAME=admin" << QStringList{"USER NAME="} << "USER NAME=";
    QTest::newRow("no params") << "DATABASE NAME=x.db" << QStringList() << "DATABASE NAME=x.db";
}

void DatabaseTest::effectiveParams()
{
    QFETCH(QString, aliasParams);
    QFETCH(QStringList, params);
    QFETCH(QString, expected);
    QCOMPARE(paramText(TDatabase::effectiveParams(paramList(aliasParams), params)), expected);
}

void DatabaseTest::designedConnectedOpensWhenLoaded()
{
    useAlias(m_dir, sqliteAliasSection(QStringLiteral("ZIV"), m_sqlitePath));
    LoginAnswerer answerer([](TLoginDialog *dialog) { dialog->reject(); });
    TDatabase *database = makeDatabase();

    database->setConnected(true);  // while the form is read: only noted
    QVERIFY(!database->Connected());
    QVERIFY(!Session().isEngineStarted());

    database->Loaded();
    QVERIFY(database->Connected());
    QVERIFY(answerer.shown().isEmpty());  // the alias asks for no user name
    QCOMPARE(Session().FindDatabase(QStringLiteral("BAZA")), database);

    database->setConnected(false);
    QVERIFY(!database->Connected());
}

void DatabaseTest::loginConfirmed_data()
{
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("typed");  // null: the offered name is kept
    QTest::addColumn<QString>("userNameLine");

    QTest::newRow("designed user name") << QStringList{"USER NAME=root", "PASSWORD="} << "root" << QString()
                                        << "USER NAME=root";
    QTest::newRow("another user name typed") << QStringList{"USER NAME=root", "PASSWORD="} << "root"
                                             << "Оксана"
                                             << "USER NAME=Оксана";
    QTest::newRow("empty entry: the alias's own")
        << QStringList{"USER NAME=", "PASSWORD="} << "aliasuser" << QString() << "USER NAME=aliasuser";
}

void DatabaseTest::loginConfirmed()
{
    QFETCH(QStringList, params);
    QFETCH(QString, offered);
    QFETCH(QString, typed);
    QFETCH(QString, userNameLine);
    useAlias(m_dir, QStringLiteral("[ZIV]\nDRIVER=SQLITE\nDATABASE NAME=%1\nUSER NAME=aliasuser\n").arg(m_sqlitePath));
    LoginAnswerer answerer(LoginAnswerer::confirm(typed, QStringLiteral("секрет")));
    TDatabase *database = makeDatabase(params);

    database->Open();
    QVERIFY(database->Connected());
    QCOMPARE(answerer.shown().size(), 1);
    const LoginAnswerer::Shown &shown = answerer.shown().first();
    QCOMPARE(shown.databaseName, QStringLiteral("Baza"));
    QCOMPARE(shown.userName, offered);
    QCOMPARE(shown.password, QString());
    QVERIFY(shown.isPasswordFocused);
    // The confirmed user name stays for the run; the typed password is kept nowhere.
    QVERIFY2(database->Params().contains(userNameLine), qPrintable(database->Params().join(u'|')));
    QVERIFY(!database->Params().join(u'|').contains(QStringLiteral("секрет")));
}

void DatabaseTest::loginNotConfirmed_data()
{
    QTest::addColumn<int>("way");
    QTest::newRow("Cancel") << 0;
    QTest::newRow("Esc") << 1;
    QTest::newRow("close box") << 2;
}

void DatabaseTest::loginNotConfirmed()
{
    QFETCH(int, way);
    // Were the engine asked to open, this alias would fail with its own text instead.
    useAlias(m_dir, QStringLiteral("[ZIV]\nDRIVER=SQLITE\nDATABASE NAME=%1\nUSER NAME=x\n")
                        .arg(m_dir.filePath(QStringLiteral("missing.db"))));
    LoginAnswerer answerer([way](TLoginDialog *dialog) {
        if (way == 0)
            dialog->findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
        else if (way == 1)
            QTest::keyClick(dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit")), Qt::Key_Escape);
        else
            dialog->close();
    });
    TDatabase *database = makeDatabase();

    const std::optional<Failure> failure = failureOf([&] { database->Open(); });
    QVERIFY(failure);
    QCOMPARE(failure->className, QStringLiteral("EDatabaseError"));
    QCOMPARE(failure->message, QStringLiteral("Cannot connect to database 'Baza'"));
    QVERIFY(!database->Connected());
    QCOMPARE(answerer.shown().size(), 1);
}

void DatabaseTest::unknownAlias_data()
{
    QTest::addColumn<QString>("aliases");
    QTest::addColumn<bool>("isOpened");
    QTest::newRow("no alias of the connection's name")
        << QStringLiteral("[OTHER]\nDRIVER=SQLITE\nDATABASE NAME=%1\nUSER NAME=x\n") << false;
    QTest::newRow("an alias of the connection's name")
        << QStringLiteral("[BAZA]\nDRIVER=SQLITE\nDATABASE NAME=%1\nUSER NAME=x\n") << true;
}

void DatabaseTest::unknownAlias()
{
    QFETCH(QString, aliases);
    QFETCH(bool, isOpened);
    useAlias(m_dir, aliases.arg(m_sqlitePath));
    LoginAnswerer answerer([](TLoginDialog *dialog) { dialog->reject(); });
    TDatabase *database = makeDatabase();

    const std::optional<Failure> failure = failureOf([&] { database->Open(); });
    QCOMPARE(database->Connected(), isOpened);
    QVERIFY(answerer.shown().isEmpty());  // no login, whatever the other alias asks for
    if (!isOpened) {
        QVERIFY(failure);
        QCOMPARE(failure->className, QStringLiteral("EDBEngineError"));
        QCOMPARE(failure->errorCode, 0x2A01);
        QVERIFY2(failure->message.contains(QStringLiteral("Baza")), qPrintable(failure->message));
    } else {
        QVERIFY2(!failure, failure ? qPrintable(failure->message) : "");
    }
}

void DatabaseTest::engineStartFails_data()
{
    QTest::addColumn<QString>("aliases");  // null: no alias file at all
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<bool>("isPointerBusyBefore");

    QTest::newRow("no alias file") << QString() << 0x2C01 << false;
    QTest::newRow("malformed alias file") << "[ZIV\nDRIVER=SQLITE\n" << 0x2C03 << false;
    QTest::newRow("unknown driver") << "[ZIV]\nDRIVER=NOSUCH\nUSER NAME=root\n" << 0x2C04 << false;
    QTest::newRow("no alias file, pointer already busy") << QString() << 0x2C01 << true;
}

void DatabaseTest::engineStartFails()
{
    QFETCH(QString, aliases);
    QFETCH(int, errorCode);
    QFETCH(bool, isPointerBusyBefore);
    if (aliases.isNull())
        qputenv("DBENGINE_CONFIG", m_dir.filePath(QStringLiteral("no-such-aliases.ini")).toUtf8());
    else
        useAlias(m_dir, aliases);
    LoginAnswerer answerer([](TLoginDialog *dialog) { dialog->reject(); });
    TDatabase *database = makeDatabase();
    if (isPointerBusyBefore)
        QGuiApplication::setOverrideCursor(QCursor(Qt::BusyCursor));

    const std::optional<Failure> failure = failureOf([&] { database->Open(); });

    // The pointer is as it was before the start, also after the failure.
    if (isPointerBusyBefore) {
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
        QGuiApplication::restoreOverrideCursor();
    }
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(failure);
    QCOMPARE(failure->className, QStringLiteral("EDBEngineError"));
    QCOMPARE(failure->errorCode, errorCode);
    const QString code = QStringLiteral("%1").arg(errorCode, 4, 16, QLatin1Char('0')).toUpper();
    const QString firstLine = QStringLiteral("An error occurred while initializing the database engine: $") + code;
    QVERIFY2(failure->message.startsWith(firstLine), qPrintable(failure->message));
    QVERIFY(answerer.shown().isEmpty());
    QVERIFY(!database->Connected());
    QVERIFY(!Session().isEngineStarted());
}

// Two rows for each server. addRow is used because it formats the row name, while newRow takes a
// finished one.
void DatabaseTest::serverLogin_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("isRightPassword");
    for (const char *server : {"postgresql", "mariadb"}) {
        QTest::addRow("%s, right password", server) << server << true;
        QTest::addRow("%s, wrong password", server) << server << false;
    }
}

void DatabaseTest::serverLogin()
{
    QFETCH(QString, server);
    QFETCH(bool, isRightPassword);
    const QString alias = QStringLiteral("ZIV");
    useAlias(m_dir, server == u"postgresql" ? m_postgres.aliasSection(alias) : m_mariadb.aliasSection(alias));
    const QString password = isRightPassword ? testPassword() : testPassword() + QStringLiteral("x");
    LoginAnswerer answerer(LoginAnswerer::confirm(QString(), password));
    TDatabase *database = makeDatabase({QStringLiteral("USER NAME=root"), QStringLiteral("PASSWORD=")});

    const std::optional<Failure> failure = failureOf([&] { database->Open(); });
    QCOMPARE(answerer.shown().size(), 1);  // asked once, never again after a refusal
    QCOMPARE(answerer.shown().first().userName, QStringLiteral("root"));
    QCOMPARE(database->Connected(), isRightPassword);
    if (isRightPassword) {
        QVERIFY2(!failure, failure ? qPrintable(failure->message) : "");
        std::unique_ptr<engine::Cursor> cursor = database->connection()->execute("SELECT 1", false);
        QVERIFY(cursor->hasResultSet());
    } else {
        QVERIFY(failure);
        QCOMPARE(failure->className, QStringLiteral("EDBEngineError"));
        QCOMPARE(failure->errorCode, 0x2A02);
        QVERIFY(!failure->message.contains(password));
    }
}

// Supplies main() with a QApplication, which the form and the login dialogs need. The .moc file is
// included below because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(DatabaseTest)
#include "tst_database.moc"
