// The benchmark driver's turns and the ratios its table prints: the order the sides of a
// comparison run in, a side that runs fewer times or fails, and ratios taken per run's pair.
#include "Bench.h"

#include <QTest>

using namespace bench;

namespace {

Figures reported(double ms)
{
    return Figures(QJsonObject{{QStringLiteral("ms"), ms}}, {});
}

// Sides that note the order they are called in and report the values given, one per run.
QList<Runner> recordingSides(QList<int> &calls, const QList<QList<double>> &values)
{
    QList<Runner> sides;
    for (int side = 0; side < values.size(); ++side) {
        sides << [&calls, values, side] {
            const qsizetype run = calls.count(side);
            calls << side;
            return reported(values.at(side).value(run, 1.0));
        };
    }
    return sides;
}

}  // namespace

class TestBenchTurns : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sidesTakeTurnsInTheReverseOrderEveryOtherRun()
    {
        QList<int> calls;
        const QList<Figures> results = medianOfTurns(QStringLiteral("turns"), 4,
                                                     recordingSides(calls, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 9, 9}}));
        QCOMPARE(calls, (QList<int>{0, 1, 2, 2, 1, 0, 0, 1, 2, 2, 1, 0}));
        QCOMPARE(results.size(), 3);
        QCOMPARE(results[0].runsOf("ms"), (QList<double>{1, 2, 3, 4}));
        QCOMPARE(results[0]["ms"], 2.5);
        QCOMPARE(results[1]["ms"], 6.5);
    }

    // A side with fewer runs sits out the last ones, so that its runs stay paired with the
    // other sides' runs of the same number.
    void aSideWithFewerRunsSitsOutTheLastOnes()
    {
        QList<int> calls;
        const QList<Figures> results = medianOfTurns(
            QStringLiteral("fewer"), 5, recordingSides(calls, {{1, 1, 1, 1, 1}, {2, 10, 8, 8, 8}}), {0, 2});
        QCOMPARE(calls, (QList<int>{0, 1, 1, 0, 0, 0, 0}));
        QCOMPARE(results[1].runsOf("ms"), (QList<double>{2, 10}));
        QCOMPARE(pairedRatio(results[0], "ms", results[1], "ms"), QStringLiteral("0.30 (0.10–0.50)"));
    }

    void aFailedSideStopsAndItsRatiosAreNone()
    {
        int failingCalls = 0;
        int otherCalls = 0;
        const QList<Runner> sides{
            [&] {
                ++otherCalls;
                return reported(10);
            },
            [&] { return ++failingCalls == 2 ? Figures({}, QStringLiteral("the child did not run")) : reported(5); }};
        const QList<Figures> results = medianOfTurns(QStringLiteral("failing"), 4, sides);
        QCOMPARE(otherCalls, 4);
        QCOMPARE(failingCalls, 2);
        QVERIFY(results[0].isOk());
        QCOMPARE(results[1].error, QStringLiteral("the child did not run"));
        QVERIFY(qIsNaN(results[1]["ms"]));
        QVERIFY(results[1].runsOf("ms").isEmpty());
        QCOMPARE(pairedRatio(results[0], "ms", results[1], "ms"), QStringLiteral("—"));
    }

    void ratioSpread_data()
    {
        QTest::addColumn<QList<double>>("ours");
        QTest::addColumn<QList<double>>("reference");
        QTest::addColumn<int>("pairs");
        QTest::addColumn<double>("median");
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("high");
        // Run by run, not median over median (which would be 2 / 3 here).
        QTest::newRow("per run, not of the medians")
            << QList<double>{1, 2, 3} << QList<double>{1, 4, 3} << 3 << 1.0 << 0.5 << 1.0;
        QTest::newRow("even count: between the middle two")
            << QList<double>{1, 3, 2, 4} << QList<double>{1, 1, 1, 1} << 4 << 2.5 << 1.0 << 4.0;
        QTest::newRow("the longer side's extra runs are unpaired")
            << QList<double>{2, 2, 2, 100, 100} << QList<double>{1, 1, 1} << 3 << 2.0 << 2.0 << 2.0;
        QTest::newRow("failed numbers and a zero reference are left out")
            << QList<double>{qQNaN(), 3, 6, 1} << QList<double>{1, 0, 3, 1} << 2 << 1.5 << 1.0 << 2.0;
        QTest::newRow("from 8 pairs on, the middle half")
            << QList<double>{1, 2, 3, 4, 5, 6, 7, 80} << QList<double>(8, 1.0) << 8 << 4.5 << 2.75 << 6.25;
        QTest::newRow("no pairs") << QList<double>{} << QList<double>{1, 2} << 0 << qQNaN() << qQNaN() << qQNaN();
    }
    void ratioSpread()
    {
        QFETCH(QList<double>, ours);
        QFETCH(QList<double>, reference);
        QFETCH(int, pairs);
        QFETCH(double, median);
        QFETCH(double, low);
        QFETCH(double, high);
        const RatioSpread spread = bench::ratioSpread(ours, reference);
        QCOMPARE(spread.pairs, pairs);
        if (pairs == 0) {
            QVERIFY(qIsNaN(spread.median));
            return;
        }
        QCOMPARE(spread.median, median);
        QCOMPARE(spread.low, low);
        QCOMPARE(spread.high, high);
    }

    void ratioText_data()
    {
        QTest::addColumn<QList<double>>("ours");
        QTest::addColumn<QList<double>>("reference");
        QTest::addColumn<QString>("text");
        QTest::newRow("no pair") << QList<double>{} << QList<double>{} << QStringLiteral("—");
        QTest::newRow("one pair: no range") << QList<double>{3} << QList<double>{4} << QStringLiteral("0.75");
        QTest::newRow("median and range")
            << QList<double>{1.1, 1.0, 1.3} << QList<double>{1, 1, 1} << QStringLiteral("1.10 (1.00–1.30)");
    }
    void ratioText()
    {
        QFETCH(QList<double>, ours);
        QFETCH(QList<double>, reference);
        QFETCH(QString, text);
        QCOMPARE(pairedRatio(ours, reference), text);
    }

    // A figure worked out from several numbers of one run (memory over values, time per row).
    void eachRunWorksOutOneNumberPerRun()
    {
        QList<int> calls;
        int run = 0;
        const Runner side = [&run] {
            ++run;
            return Figures(QJsonObject{{QStringLiteral("ms"), 10.0 * run}, {QStringLiteral("rows"), 5.0}}, {});
        };
        const Figures figures = medianOfTurns(QStringLiteral("derived"), 3, {side})[0];
        const QList<double> perRow =
            eachRun(figures, [](const QJsonObject &once) { return runValue(once, "ms") / runValue(once, "rows"); });
        QCOMPARE(perRow, (QList<double>{2, 4, 6}));
        QVERIFY(qIsNaN(runValue(figures.runs.first(), "missing")));
    }
};

QTEST_GUILESS_MAIN(TestBenchTurns)
#include "tst_benchturns.moc"
