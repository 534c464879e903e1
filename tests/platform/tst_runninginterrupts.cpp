// A stop is for the statement that runs when Esc is pressed, and may take longer than that
// statement (a cancel request or a MariaDB kill that connects through a slow path): the next
// command waits for it, so it never reaches the next statement; Esc then cuts the link. What the
// stop comes to decides what happens next: another server at the address means a cut at once, a
// server undoing the statement is waited for. A connection a stop still uses is not freed under it.

#include "engine/Driver.h"
#include "engine/EngineError.h"
#include "platform/DatabaseLink.h"
#include "platform/Exceptions.h"
#include "platform/Running.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set by the connection below: whether it has gone, and whether its stop was still inside it
// afterwards. Not members: they must be readable once the connection is freed.
std::atomic<bool> isConnectionGone{false};
std::atomic<bool> wasUsedAfterGone{false};
std::atomic<int> stopsEnded{0};
std::atomic<int> stopTakesMs{0};
std::atomic<int> stopResult{int(engine::InterruptResult::Sent)};
std::atomic<int> stopProgressAnswer{int(engine::StopProgress::Unknown)};
std::atomic<Clock::rep> stopEndedAt{0};
std::atomic<int> liveConnections{0};

void resetConnectionState(int takesMs, engine::InterruptResult result = engine::InterruptResult::Sent,
                          engine::StopProgress progress = engine::StopProgress::Unknown)
{
    // A connection of the test before may still be going with the stop thread that freed it.
    for (int waited = 0; liveConnections.load() > 0 && waited < 10000; waited += 10)
        std::this_thread::sleep_for(10ms);
    isConnectionGone = false;
    wasUsedAfterGone = false;
    stopsEnded = 0;
    stopTakesMs = takesMs;
    stopResult = int(result);
    stopProgressAnswer = int(progress);
    stopEndedAt = 0;
}

// A connection whose stop takes as long as the test says and answers as it says.
class FakeConnection final : public engine::Connection
{
public:
    FakeConnection() { ++liveConnections; }
    ~FakeConnection() override
    {
        isConnectionGone = true;
        --liveConnections;
        if (!goneMarker.isEmpty()) {
            QFile marker(goneMarker);
            marker.open(QIODevice::WriteOnly);
        }
    }

    // A file made when the connection is freed, for a process that is gone by the time it is looked at.
    static inline QString goneMarker;

    std::unique_ptr<engine::Cursor> execute(const QByteArray &, bool) override { throw std::logic_error("not used"); }
    QByteArray quoteString(const QByteArray &text) const override { return text; }
    QByteArray likeOperand(const QByteArray &column, engine::ColumnKind) const override { return column; }
    engine::InterruptResult interrupt() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(stopTakesMs.load()));
        if (isConnectionGone)
            wasUsedAfterGone = true;
        // As a server does: a stop that finds no statement running stops nothing.
        if (isStatementRunning)
            isInterrupted = true;
        stopEndedAt = Clock::now().time_since_epoch().count();
        ++stopsEnded;
        return engine::InterruptResult(stopResult.load());
    }
    engine::StopProgress stopProgress() override { return engine::StopProgress(stopProgressAnswer.load()); }
    void breakConnection() override { isCut = true; }
    bool isLost() const override { return isCut; }
    bool isInTransaction() const override { return false; }

    // A statement on the server: it ends when it is stopped or the link is cut, or after so long.
    void runStatement(std::chrono::milliseconds longest)
    {
        isStatementRunning = true;
        const auto until = Clock::now() + longest;
        while (Clock::now() < until) {
            if (isCut || isInterrupted.exchange(false)) {
                isStatementRunning = false;
                if (isCut)
                    throw engine::EngineError(engine::ErrorCode::ConnectionLost, {QStringLiteral("cut")});
                throw engine::EngineError(engine::ErrorCode::Interrupted, {QStringLiteral("stopped")});
            }
            std::this_thread::sleep_for(5ms);
        }
        isStatementRunning = false;
    }

    std::atomic<bool> isCut{false};
    std::atomic<bool> isStatementRunning{false};
    std::atomic<bool> isInterrupted{false};
};

// A process of its own that ends while its stop is still on its way: the link goes at once, the
// stop takes half a second more, and then frees the connection.
int endWhileAStopIsOnItsWay(const QString &marker)
{
    resetConnectionState(500);
    FakeConnection::goneMarker = marker;
    {
        DatabaseLink link(std::make_unique<FakeConnection>());
        link.stop()->isWatchOver = true;
    }
    return isConnectionGone ? 2 : 0;  // freed before the stop was over
}

constexpr char stopAtExitVariable[] = "KVTEST_END_WHILE_A_STOP_IS_ON_ITS_WAY";

QString runningWindowText()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<QProgressDialog *>(widget); window && window->isVisible())
            return window->labelText();
    }
    return {};
}

}  // namespace

class RunningInterruptsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Esc while a statement ends by itself, its stop still on its way: the command returns at
    // its usual time and its outcome stands; the next command waits, the running window saying
    // why, and its statement starts only once the stop has arrived.
    void lateStopHoldsTheNextStatement()
    {
        resetConnectionState(1500);
        auto owned = std::make_unique<FakeConnection>();
        FakeConnection *connection = owned.get();
        DatabaseLink link(std::move(owned));

        QTimer::singleShot(50, [] { running::cancel(); });
        const bool wasCancelled = running::run(link, [] { std::this_thread::sleep_for(300ms); }, {});
        QVERIFY(wasCancelled);           // asked for, but the statement had ended well all the same
        QCOMPARE(stopsEnded.load(), 0);  // the command did not wait for its stop

        Clock::rep startedAt = 0;
        QString heldText;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&heldText] {
            if (heldText.isEmpty())
                heldText = runningWindowText();
        });
        probe.start(50);
        running::run(link,
                     [&startedAt, connection] {
                         startedAt = Clock::now().time_since_epoch().count();
                         connection->runStatement(50ms);  // the stop meant for the statement before misses it
                     },
                     {});
        probe.stop();
        QCOMPARE(stopsEnded.load(), 1);
        QVERIFY(startedAt >= stopEndedAt.load());
        QVERIFY2(heldText.startsWith(QStringLiteral("Попередній запит ще зупиняється")), qPrintable(heldText));
        QVERIFY(!connection->isCut);
    }

    // Esc while the next command waits for a stop that does not arrive: the link is cut at once,
    // the command is cancelled before anything of it ran.
    void escWhileHeldCutsTheLink()
    {
        resetConnectionState(6000);
        auto owned = std::make_unique<FakeConnection>();
        FakeConnection *connection = owned.get();
        auto link = std::make_unique<DatabaseLink>(std::move(owned));
        QTimer::singleShot(50, [] { running::cancel(); });
        running::run(*link, [] { std::this_thread::sleep_for(200ms); }, {});

        bool hasRun = false;
        QTimer::singleShot(700, [] { running::cancel(); });
        QVERIFY_THROWS_EXCEPTION(ECancelled, running::run(*link, [&hasRun] { hasRun = true; }, {}));
        QCOMPARE(stopsEnded.load(), 0);  // Esc did not wait for the stop
        QVERIFY(!hasRun);
        QVERIFY(connection->isCut);
        QVERIFY(link->isLost());

        // The link goes while its stop is still inside the connection: freed after it, not under it.
        link.reset();
        QVERIFY(!isConnectionGone);
        QTRY_VERIFY_WITH_TIMEOUT(isConnectionGone, 8000);
        QVERIFY(!wasUsedAfterGone);
    }

    // The server's last word reached the program (its session ended) while the socket still
    // looks open, as behind a pooler or a relay that closes its side later: the loss is told, and
    // the link counts as lost from then on, so that the next command connects again instead of
    // sending its statement into the dying connection.
    void aToldLossStaysLostWhileTheSocketLooksOpen()
    {
        resetConnectionState(0);
        auto owned = std::make_unique<FakeConnection>();
        FakeConnection *connection = owned.get();
        DatabaseLink link(std::move(owned));
        QVERIFY(!link.isLost());
        QVERIFY_THROWS_EXCEPTION(
            running::LinkLostError,
            running::run(link,
                         [] {
                             throw engine::EngineError(
                                 engine::ErrorCode::ConnectionLost,
                                 {QStringLiteral("terminating connection due to administrator command")});
                         },
                         {}));
        QVERIFY(!connection->isLost());
        QVERIFY(link.isLossReported());
        QVERIFY(link.isLost());

        // A connection in its place is not lost.
        link.replace(std::make_unique<FakeConnection>());
        QVERIFY(!link.isLost());
    }

    // What the stop comes to: another server at the address cuts at once and says so; a server
    // that undoes the statement is waited for past the usual cut, and the command ends cancelled.
    void whatTheStopComesTo_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("progress");
        QTest::addColumn<int>("statementMs");
        QTest::addColumn<bool>("isCut");
        QTest::addColumn<QString>("leading");
        QTest::addColumn<QString>("windowLeading");
        QTest::newRow("another server") << int(engine::InterruptResult::OtherServer)
                                        << int(engine::StopProgress::Unknown) << 20000 << true
                                        << QStringLiteral("Запит не вдалося зупинити") << QString();
        QTest::newRow("not obeyed") << int(engine::InterruptResult::Unreachable) << int(engine::StopProgress::Unknown)
                                    << 20000 << true << QStringLiteral("Сервер не зупинив запит за 3 с") << QString();
        QTest::newRow("undoing") << int(engine::InterruptResult::Sent) << int(engine::StopProgress::Undoing) << 4500
                                 << false << QString() << QStringLiteral("Сервер скасовує зміни запиту");
    }
    void whatTheStopComesTo()
    {
        QFETCH(int, result);
        QFETCH(int, progress);
        QFETCH(int, statementMs);
        QFETCH(bool, isCut);
        QFETCH(QString, leading);
        QFETCH(QString, windowLeading);
        resetConnectionState(0, engine::InterruptResult(result), engine::StopProgress(progress));
        auto owned = std::make_unique<FakeConnection>();
        FakeConnection *connection = owned.get();
        DatabaseLink link(std::move(owned));
        // The server neither stops nor undoes until its time is up: then it reports the stop.
        const auto statement = [connection, statementMs] {
            const auto until = Clock::now() + std::chrono::milliseconds(statementMs);
            while (Clock::now() < until) {
                if (connection->isCut)
                    throw engine::EngineError(engine::ErrorCode::ConnectionLost, {QStringLiteral("cut")});
                std::this_thread::sleep_for(5ms);
            }
            throw engine::EngineError(engine::ErrorCode::Interrupted, {QStringLiteral("stopped")});
        };
        QString windowText;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&windowText] {
            const QString text = runningWindowText();
            if (!text.isEmpty())
                windowText = text;
        });
        probe.start(50);
        QTimer::singleShot(100, [] { running::cancel(); });
        QString failure;
        bool isCancelled = false;
        try {
            running::run(link, statement, {});
        } catch (const ECancelled &) {
            isCancelled = true;
        } catch (const running::LinkLostError &error) {
            failure = error.text();
        }
        probe.stop();
        QCOMPARE(connection->isCut.load(), isCut);
        if (isCut) {
            QVERIFY2(failure.startsWith(leading), qPrintable(failure));
            QVERIFY2(failure.contains(QStringLiteral("Наступна команда з'єднається знову.")), qPrintable(failure));
            QVERIFY(link.isLost());
        } else {
            QVERIFY(isCancelled);
            QVERIFY2(windowText.startsWith(windowLeading), qPrintable(windowText));
        }
    }

    // The way out (runQuietly) on a server that answers nothing, the stop included: the link is
    // still cut about two seconds after the call began, not once the stop gives up.
    void quietRunCutsWhileTheStopHangs()
    {
        resetConnectionState(6000);
        auto owned = std::make_unique<FakeConnection>();
        FakeConnection *connection = owned.get();
        {
            DatabaseLink link(std::move(owned));
            running::runQuietly(link, [connection] {
                while (!connection->isCut)
                    std::this_thread::sleep_for(10ms);
            });
            QCOMPARE(stopsEnded.load(), 0);  // cut while the stop still hangs
        }
        QCOMPARE(stopsEnded.load(), 0);
        QVERIFY(!isConnectionGone);
        QTRY_VERIFY_WITH_TIMEOUT(isConnectionGone, 8000);
        QVERIFY(!wasUsedAfterGone);
    }

    // A process that ends with a stop still on its way ends after the stop's thread has freed
    // the connection, not under it.
    void theProcessEndsAfterItsStops()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString marker = dir.filePath(QStringLiteral("freed"));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(stopAtExitVariable), marker);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(QFileInfo::exists(marker), "the process ended before its stop had freed the connection");
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(stopAtExitVariable))
        return endWhileAStopIsOnItsWay(qEnvironmentVariable(stopAtExitVariable));
    QApplication application(argc, argv);
    RunningInterruptsTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_runninginterrupts.moc"
