// The sides of a comparison taking turns, and the ratios of their runs' pairs.
#include "Bench.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

double median(QList<double> values)
{
    if (values.isEmpty())
        return qQNaN();
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2.0;
}

// The value at a fraction of the way through sorted values, between neighbours where it falls
// between them.
double quantile(const QList<double> &sorted, double fraction)
{
    const double at = fraction * double(sorted.size() - 1);
    const qsizetype below = qsizetype(at);
    if (below + 1 >= sorted.size())
        return sorted.last();
    return sorted.at(below) + (at - double(below)) * (sorted.at(below + 1) - sorted.at(below));
}

}  // namespace

void progress(const QString &text)
{
    std::fprintf(stderr, "bench: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

double Figures::operator[](const char *key) const
{
    return isOk() ? values.value(QLatin1String(key)).toDouble(qQNaN()) : qQNaN();
}

QList<double> Figures::runsOf(const char *key) const
{
    return eachRun(*this, [key](const QJsonObject &run) { return runValue(run, key); });
}

double runValue(const QJsonObject &run, const char *key)
{
    return run.value(QLatin1String(key)).toDouble(qQNaN());
}

QList<double> eachRun(const Figures &figures, const std::function<double(const QJsonObject &run)> &value)
{
    QList<double> values;
    if (!figures.isOk())
        return values;
    for (const QJsonObject &run : figures.runs)
        values << value(run);
    return values;
}

RatioSpread ratioSpread(const QList<double> &ours, const QList<double> &reference)
{
    QList<double> ratios;
    for (qsizetype run = 0; run < std::min(ours.size(), reference.size()); ++run) {
        if (qIsFinite(ours.at(run)) && qIsFinite(reference.at(run)) && reference.at(run) > 0)
            ratios << ours.at(run) / reference.at(run);
    }
    RatioSpread spread;
    spread.pairs = int(ratios.size());
    if (ratios.isEmpty())
        return spread;
    std::sort(ratios.begin(), ratios.end());
    spread.median = quantile(ratios, 0.5);
    const bool isMiddleHalf = ratios.size() >= 8;
    spread.low = isMiddleHalf ? quantile(ratios, 0.25) : ratios.first();
    spread.high = isMiddleHalf ? quantile(ratios, 0.75) : ratios.last();
    return spread;
}

QString pairedRatio(const QList<double> &ours, const QList<double> &reference)
{
    const RatioSpread spread = ratioSpread(ours, reference);
    if (spread.pairs == 0)
        return QStringLiteral("—");
    const QString median = QString::number(spread.median, 'f', 2);
    if (spread.pairs == 1)
        return median;
    return QStringLiteral("%1 (%2–%3)")
        .arg(median, QString::number(spread.low, 'f', 2), QString::number(spread.high, 'f', 2));
}

QString pairedRatio(const Figures &ours, const char *key, const Figures &reference, const char *referenceKey)
{
    return pairedRatio(ours.runsOf(key), reference.runsOf(referenceKey));
}

QList<Figures> medianOfTurns(const QString &label, int runs, const QList<Runner> &sides, const QList<int> &sideRuns)
{
    const auto runsOfSide = [&](qsizetype side) {
        const int own = sideRuns.value(side, 0);
        return own > 0 ? std::min(own, runs) : runs;
    };
    QList<Figures> results(sides.size());
    for (int run = 1; run <= runs; ++run) {
        progress(QStringLiteral("%1, run %2 of %3").arg(label).arg(run).arg(runs));
        for (qsizetype turn = 0; turn < sides.size(); ++turn) {
            const qsizetype side = run % 2 ? turn : sides.size() - 1 - turn;
            if (!results[side].isOk() || run > runsOfSide(side))
                continue;
            const Figures once = sides[side]();
            if (!once.isOk()) {
                progress(QStringLiteral("%1 failed: %2").arg(label, once.error));
                results[side] = once;
                continue;
            }
            results[side].runs << once.values;
        }
    }
    for (qsizetype side = 0; side < sides.size(); ++side) {
        Figures &result = results[side];
        if (!result.isOk())
            continue;
        QMap<QString, QList<double>> samples;
        for (const QJsonObject &once : std::as_const(result.runs)) {
            for (auto it = once.begin(); it != once.end(); ++it)
                samples[it.key()] << it.value().toDouble();
        }
        for (auto it = samples.begin(); it != samples.end(); ++it)
            result.values.insert(it.key(), median(it.value()));
        // How far the runs were apart, for reading the medians.
        const QList<double> times = samples.value(QStringLiteral("ms"));
        if (times.size() > 1) {
            const auto [least, most] = std::minmax_element(times.begin(), times.end());
            progress(QStringLiteral("%1, side %2: median %3 ms, runs %4–%5 ms (spread %6 %)")
                         .arg(label)
                         .arg(side + 1)
                         .arg(median(times), 0, 'f', 1)
                         .arg(*least, 0, 'f', 1)
                         .arg(*most, 0, 'f', 1)
                         .arg(100.0 * (*most - *least) / median(times), 0, 'f', 0));
        }
    }
    return results;
}

}  // namespace bench
