// The interrupt that Esc sends runs on a thread of its own, and may take longer than the command
// it was meant for (a MariaDB kill connecting to a server that does not answer): the command
// returns without it, but the connection it uses must not be freed before it has ended; nor may
// such an interrupt hold up the cut that follows it on the way out.

#include "engine/Driver.h"
#include "platform/Running.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Set by the connection below: whether it has gone, and whether its interrupt was still inside
// it afterwards. Not members: they must be readable once the connection is freed.
std::atomic<bool> isConnectionGone{false};
std::atomic<bool> wasUsedAfterGone{false};
std::atomic<int> interruptsEnded{0};
std::atomic<int> interruptTakesMs{0};

// A connection whose interrupt takes longer than the command waits for it.
class SlowInterruptConnection final : public engine::Connection
{
public:
    ~SlowInterruptConnection() override { isConnectionGone = true; }

    std::unique_ptr<engine::Cursor> execute(const QByteArray &, bool) override
    {
        throw std::logic_error("not used");
    }
    QByteArray quoteString(const QByteArray &text) const override { return text; }
    QByteArray likeOperand(const QByteArray &column, engine::ColumnKind) const override { return column; }
    void interrupt() override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(interruptTakesMs.load()));
        if (isConnectionGone)
            wasUsedAfterGone = true;
        ++m_interrupts;
        ++interruptsEnded;
    }
    void breakConnection() override { isCut = true; }

    // A call blocked on the server: it returns when the connection is cut.
    std::atomic<bool> isCut{false};

private:
    std::atomic<int> m_interrupts{0};
};

} // namespace

class RunningInterruptsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Esc while a statement ends by itself; the interrupt takes longer than the wait for it after
    // the statement: the command returns at its usual time, and the connection is freed only
    // once the interrupt is out of it.
    void slowInterruptEndsBeforeItsConnectionIsFreed()
    {
        isConnectionGone = false;
        wasUsedAfterGone = false;
        interruptsEnded = 0;
        interruptTakesMs = 3000;
        auto connection = std::make_unique<SlowInterruptConnection>();
        bool wasCancelled = false;
        QElapsedTimer took;
        took.start();
        {
            TConnectionThread thread;
            QTimer::singleShot(50, [] { running::cancel(); });
            wasCancelled = running::run(thread, *connection, [] { std::this_thread::sleep_for(300ms); }, {});
        }
        QVERIFY(wasCancelled);  // the statement had ended well all the same
        QCOMPARE(interruptsEnded.load(), 0);  // the command did not wait for the whole interrupt
        QVERIFY(took.elapsed() < 2500);

        // Closed while its interrupt is still inside it: the connection stays until that has
        // ended, and closing it does not wait meanwhile.
        QElapsedTimer closing;
        closing.start();
        running::releaseConnection(std::move(connection));
        QVERIFY(closing.elapsed() < 100);
        QVERIFY(!isConnectionGone);
        QTRY_VERIFY_WITH_TIMEOUT(isConnectionGone, 6000);
        QCOMPARE(interruptsEnded.load(), 1);
        QVERIFY(!wasUsedAfterGone);
    }

    // An interrupt that is done by the time the command returns is waited for: the connection
    // goes at once when it is closed.
    void quickInterruptIsJoinedWithItsCommand()
    {
        isConnectionGone = false;
        wasUsedAfterGone = false;
        interruptsEnded = 0;
        interruptTakesMs = 200;
        auto connection = std::make_unique<SlowInterruptConnection>();
        {
            TConnectionThread thread;
            QTimer::singleShot(50, [] { running::cancel(); });
            running::run(thread, *connection, [] { std::this_thread::sleep_for(1000ms); }, {});
        }
        QCOMPARE(interruptsEnded.load(), 1);
        running::releaseConnection(std::move(connection));
        QVERIFY(isConnectionGone);  // at once
        QVERIFY(!wasUsedAfterGone);
    }

    // The way out (runQuietly) on a server that answers nothing, the interrupt included (a kill
    // that waits for its own connection to it): the connection is still cut about two seconds
    // after the call began, not once the interrupt gives up.
    void quietRunCutsWhileTheInterruptHangs()
    {
        isConnectionGone = false;
        wasUsedAfterGone = false;
        interruptsEnded = 0;
        interruptTakesMs = 6000;
        auto connection = std::make_unique<SlowInterruptConnection>();
        SlowInterruptConnection *blocked = connection.get();
        QElapsedTimer took;
        took.start();
        {
            TConnectionThread thread;
            running::runQuietly(thread, *connection, [blocked] {
                while (!blocked->isCut)
                    std::this_thread::sleep_for(10ms);
            });
            QVERIFY2(took.elapsed() < 4000, qPrintable(QStringLiteral("%1 ms").arg(took.elapsed())));
        }
        QCOMPARE(interruptsEnded.load(), 0);
        running::releaseConnection(std::move(connection));
        QVERIFY(!isConnectionGone);
        QTRY_VERIFY_WITH_TIMEOUT(isConnectionGone, 8000);
        QVERIFY(!wasUsedAfterGone);
    }
};

QTEST_MAIN(RunningInterruptsTest)
#include "tst_runninginterrupts.moc"
