#pragma once

// What the pieces of the grid's order share: the work spread over threads, the column's values
// gathered, and the sorts of each kind of key.

#include <QByteArrayView>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

class QCollator;

namespace gridorder {
// Declared here as in GridOrder.h, which the files of the order include themselves: this header
// is theirs alone and points one way.
enum class Direction;
}  // namespace gridorder

namespace gridorder::detail {

// Runs work(part) for every part, the first on the calling thread; a failure of any part is
// rethrown once all have ended.
template <typename Work> void inParallel(int parts, const Work &work)
{
    if (parts <= 1) {
        work(0);
        return;
    }
    std::vector<std::exception_ptr> failures(static_cast<size_t>(parts));
    std::vector<std::thread> threads;
    threads.reserve(size_t(parts - 1));
    const auto guarded = [&](int part) {
        try {
            work(part);
        } catch (...) {
            failures[size_t(part)] = std::current_exception();
        }
    };
    for (int part = 1; part < parts; ++part)
        threads.emplace_back(guarded, part);
    guarded(0);
    for (std::thread &thread : threads)
        thread.join();
    for (const std::exception_ptr &failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
}

inline size_t partStart(size_t count, int parts, int part)
{
    return count / size_t(parts) * size_t(part) + count % size_t(parts) * size_t(part) / size_t(parts);
}

// A stable sort on several threads: each sorts a part, then the parts are merged in pairs, the
// earlier part's element first among equals, so the whole keeps the order of equals.
template <typename T, typename Less> void parallelStableSort(std::vector<T> &items, const Less &less, int parts)
{
    const size_t count = items.size();
    if (parts <= 1 || count < 2) {
        std::stable_sort(items.begin(), items.end(), less);
        return;
    }
    std::vector<size_t> bounds;
    for (int part = 0; part <= parts; ++part)
        bounds.push_back(partStart(count, parts, part));
    inParallel(parts, [&](int part) {
        std::stable_sort(items.begin() + qsizetype(bounds[size_t(part)]),
                         items.begin() + qsizetype(bounds[size_t(part) + 1]), less);
    });
    std::vector<T> merged(count);
    while (bounds.size() > 2) {
        const size_t segments = bounds.size() - 1;
        inParallel(int((segments + 1) / 2), [&](int pair) {
            const size_t first = bounds[2 * size_t(pair)];
            const size_t middle = bounds[std::min(2 * size_t(pair) + 1, segments)];
            const size_t last = bounds[std::min(2 * size_t(pair) + 2, segments)];
            std::merge(items.begin() + qsizetype(first), items.begin() + qsizetype(middle),
                       items.begin() + qsizetype(middle), items.begin() + qsizetype(last),
                       merged.begin() + qsizetype(first), less);
        });
        items.swap(merged);
        std::vector<size_t> joined;
        for (size_t index = 0; index < bounds.size(); index += 2)
            joined.push_back(bounds[index]);
        if (joined.back() != count)
            joined.push_back(count);
        bounds = std::move(joined);
    }
}

// The column's values: the rows holding NULL, and the others with their values, both in the
// statement's order.
struct Column
{
    std::vector<quint32> nullRows;
    std::vector<quint32> valueRows;
    std::vector<QByteArrayView> values;  // one for each of valueRows; views into the cache
    qint64 valueBytes = 0;
};

inline bool bytesLess(QByteArrayView left, QByteArrayView right)
{
    const size_t common = size_t(std::min(left.size(), right.size()));
    const int order = common == 0 ? 0 : std::memcmp(left.data(), right.data(), common);
    return order != 0 ? order < 0 : left.size() < right.size();
}

enum Rank : quint8 { MinusInfinity, Finite, PlusInfinity, NotANumber, NoNumber };

struct NumberKey
{
    double value = 0;
    quint32 position = 0;  // in the column's values
    quint8 rank = Finite;
    // The double may stand for more than one value here: equal doubles are told apart by the
    // digits. A decimal of up to 15 significant digits is the only one of its double within the
    // normal range.
    bool isInexact = false;
};

template <typename Less> struct Reversed
{
    Less less;
    template <typename T> bool operator()(const T &left, const T &right) const { return less(right, left); }
};

// ---- Numbers ----

std::vector<NumberKey> numberKeys(const Column &column, int parts);
std::vector<quint32> sortNumbers(std::vector<NumberKey> keys, const Column &column, Direction direction, int parts);
qint64 numberKeyBytes(const Column &column);

// ---- Text and bytes ----

std::vector<quint32> sortTexts(const Column &column, const QCollator &collator, Direction direction, int parts);
std::vector<quint32> sortBytes(const Column &column, Direction direction, int parts);
qint64 textKeyBytes(const Column &column);

}  // namespace gridorder::detail
