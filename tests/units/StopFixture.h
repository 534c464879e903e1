#pragma once

// For the tests that stop statements under the real main window (their boxes, details and all,
// kept by support/FormDriving.h's BoxRecorder): one Execute with Esc pressed at a chosen moment
// and what the running window said meanwhile, an alias that goes through a relay, and the account
// table whose balance tells from outside whether a change was made.

#include "support/DelayProxy.h"
#include "support/FormFixture.h"
#include "support/Servers.h"

#include <QFile>
#include <QProgressDialog>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>

// The alias section of a server's, its port replaced by the relay's.
inline QString throughRelay(QString section, int serverPort, const DelayProxy &relay)
{
    return section.replace(QStringLiteral("PORT=%1\n").arg(serverPort), QStringLiteral("PORT=%1\n").arg(relay.port()));
}

// What one Execute did: how long the click took, when Esc went, and every text the running window
// showed, in order.
struct ExecuteRecord
{
    qint64 ms = 0;
    qint64 escAtMs = -1;
    qint64 escAgainAtMs = -1;
    QStringList windowTexts;

    bool showed(const QString &leadingWords) const
    {
        for (const QString &text : windowTexts) {
            if (text.startsWith(leadingWords))
                return true;
        }
        return false;
    }
    QString describe() const
    {
        return QStringLiteral("after %1 ms, Esc at %2 ms (again at %3 ms), the window said: «%4»")
            .arg(ms)
            .arg(escAtMs)
            .arg(escAgainAtMs)
            .arg(windowTexts.join(QStringLiteral("» «")));
    }
};

// Puts statement into the editor and clicks Execute. escAfterMs after the click Esc is pressed
// (never when negative), on the running window when it is up, else on the main window, as a
// user's key reaches whichever is active; once the running window's text starts with
// escAgainOnText (when given), Esc is pressed once more.
inline ExecuteRecord executeStatement(const QString &statement, int escAfterMs = -1,
                                      std::chrono::milliseconds hang = std::chrono::seconds(60),
                                      const QString &escAgainOnText = {})
{
    ExecuteRecord record;
    QElapsedTimer clock;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        QProgressDialog *window = runningWindow();
        if (window && (record.windowTexts.isEmpty() || record.windowTexts.last() != window->labelText()))
            record.windowTexts << window->labelText();
        if (record.escAtMs < 0 && escAfterMs >= 0 && clock.elapsed() >= escAfterMs) {
            record.escAtMs = clock.elapsed();
            QTest::keyClick(window ? static_cast<QWidget *>(window) : Form1, Qt::Key_Escape);
        } else if (record.escAtMs >= 0 && record.escAgainAtMs < 0 && !escAgainOnText.isEmpty() && window
                   && window->labelText().startsWith(escAgainOnText)) {
            record.escAgainAtMs = clock.elapsed();
            QTest::keyClick(window, Qt::Key_Escape);
        }
    });
    Form1->Memo1->setPlainText(statement);
    clock.start();
    poll.start();
    {
        StepBound bound("Execute: " + statement.toStdString(), hang);
        clickButton(Form1->Button4);
    }
    poll.stop();
    record.ms = clock.elapsed();
    return record;
}

// The account table: one row, id 1 with the balance 1000.
inline const QString postgresAccounts =
    QStringLiteral("SET client_min_messages = warning;\n"
                   "DROP SCHEMA public CASCADE;\n"
                   "CREATE SCHEMA public AUTHORIZATION root;\n"
                   "SET ROLE root;\n"
                   "CREATE TABLE acct (id integer PRIMARY KEY, balance integer NOT NULL);\n"
                   "INSERT INTO acct VALUES (1, 1000);\n");
inline const QString mariaDbAccounts =
    QStringLiteral("DROP TABLE IF EXISTS acct;\n"
                   "CREATE TABLE acct (id int PRIMARY KEY, balance int NOT NULL) ENGINE = InnoDB;\n"
                   "INSERT INTO acct VALUES (1, 1000);\n");

// What a file holds from byte offset on (a server log since a step began).
inline QString fileTextFrom(const QString &path, qint64 offset)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return {};
    return QString::fromUtf8(file.readAll());
}

inline qint64 fileSize(const QString &path)
{
    return QFile(path).size();
}
