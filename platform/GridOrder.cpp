#include "platform/GridOrder.h"

#include <QLocale>
#include <QString>

#include <unicode/ucol.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

namespace gridorder {

namespace {

// Below this many rows a thread more costs more than it saves.
constexpr qint64 rowsPerThread = 32768;
constexpr int mostThreads = 8;
std::atomic<int> threadLimit{0};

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

size_t partStart(size_t count, int parts, int part)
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

Column gather(const engine::RowCache &rows, int column, int parts)
{
    const size_t count = size_t(rows.rowCount());
    std::vector<Column> pieces(static_cast<size_t>(parts));
    inParallel(parts, [&](int part) {
        Column &piece = pieces[size_t(part)];
        const size_t first = partStart(count, parts, part);
        const size_t last = partStart(count, parts, part + 1);
        piece.valueRows.reserve(last - first);
        piece.values.reserve(last - first);
        for (size_t row = first; row < last; ++row) {
            if (rows.isNull(qint64(row), column)) {
                piece.nullRows.push_back(quint32(row));
                continue;
            }
            const QByteArrayView value = rows.value(qint64(row), column);
            piece.valueRows.push_back(quint32(row));
            piece.values.push_back(value);
            piece.valueBytes += value.size();
        }
    });
    if (parts == 1)
        return std::move(pieces.front());
    Column whole;
    size_t nulls = 0;
    size_t values = 0;
    for (const Column &piece : pieces) {
        nulls += piece.nullRows.size();
        values += piece.values.size();
    }
    whole.nullRows.reserve(nulls);
    whole.valueRows.reserve(values);
    whole.values.reserve(values);
    for (const Column &piece : pieces) {
        whole.nullRows.insert(whole.nullRows.end(), piece.nullRows.begin(), piece.nullRows.end());
        whole.valueRows.insert(whole.valueRows.end(), piece.valueRows.begin(), piece.valueRows.end());
        whole.values.insert(whole.values.end(), piece.values.begin(), piece.values.end());
        whole.valueBytes += piece.valueBytes;
    }
    return whole;
}

bool bytesLess(QByteArrayView left, QByteArrayView right)
{
    const size_t common = size_t(std::min(left.size(), right.size()));
    const int order = common == 0 ? 0 : std::memcmp(left.data(), right.data(), common);
    return order != 0 ? order < 0 : left.size() < right.size();
}

// ---- Numbers ----

// A number's digits from its first to its last one that is not zero, and where the decimal
// point stands: the value is 0.d1d2d3… × 10^point. Any form: 12, -0.5, 1.5e+20.
struct Decimal
{
    bool isNegative = false;
    std::string digits;  // empty for zero
    qint64 point = 0;
};

Decimal decimalOf(QByteArrayView text)
{
    Decimal decimal;
    qsizetype at = 0;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        decimal.isNegative = text[at++] == '-';
    qint64 integerDigits = 0;
    bool isAfterPoint = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '.') {
            isAfterPoint = true;
        } else if (c >= '0' && c <= '9') {
            decimal.digits += c;
            if (!isAfterPoint)
                ++integerDigits;
        } else {
            break;
        }
    }
    qint64 exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        bool isNegativeExponent = false;
        if (at < text.size() && (text[at] == '-' || text[at] == '+'))
            isNegativeExponent = text[at++] == '-';
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
            exponent = std::min<qint64>(exponent * 10 + (text[at] - '0'), qint64(1) << 40);
        if (isNegativeExponent)
            exponent = -exponent;
    }
    const size_t leadingZeros = std::min(decimal.digits.find_first_not_of('0'), decimal.digits.size());
    decimal.digits.erase(0, leadingZeros);
    const size_t lastDigit = decimal.digits.find_last_not_of('0');
    decimal.digits.erase(lastDigit == std::string::npos ? 0 : lastDigit + 1);
    decimal.point = integerDigits - qint64(leadingZeros) + exponent;
    return decimal;
}

// Exactly, whatever the digits: below zero, zero, above zero.
int compareDecimals(QByteArrayView leftText, QByteArrayView rightText)
{
    const Decimal left = decimalOf(leftText);
    const Decimal right = decimalOf(rightText);
    const int leftSign = left.digits.empty() ? 0 : (left.isNegative ? -1 : 1);
    const int rightSign = right.digits.empty() ? 0 : (right.isNegative ? -1 : 1);
    if (leftSign != rightSign)
        return leftSign < rightSign ? -1 : 1;
    if (leftSign == 0)
        return 0;
    int magnitude;
    if (left.point != right.point)
        magnitude = left.point < right.point ? -1 : 1;
    else
        magnitude = left.digits.compare(right.digits) < 0 ? -1 : (left.digits == right.digits ? 0 : 1);
    return leftSign * magnitude;
}

// Digits from the first to the last that is not zero, before any exponent.
int significantDigits(QByteArrayView text)
{
    int first = -1;
    int last = -1;
    int digit = 0;
    for (const char c : text) {
        if (c == 'e' || c == 'E')
            break;
        if (c < '0' || c > '9')
            continue;
        if (c != '0') {
            if (first < 0)
                first = digit;
            last = digit;
        }
        ++digit;
    }
    return first < 0 ? 0 : last - first + 1;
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

NumberKey numberKeyOf(QByteArrayView text, quint32 position)
{
    NumberKey key;
    key.position = position;
    const char *begin = text.data();
    const char *end = begin + text.size();
    if (begin != end && *begin == '+')
        ++begin;  // the conversion takes a sign only when it is '-'
    if (begin == end) {
        key.rank = NoNumber;
        return key;
    }
    double value = 0;
    const auto [stop, failure] = std::from_chars(begin, end, value, std::chars_format::general);
    if (stop != end || failure == std::errc::invalid_argument) {
        key.rank = NoNumber;
        return key;
    }
    if (failure == std::errc::result_out_of_range) {
        // Beyond a double's range: placed at its edge, told apart by the digits.
        const Decimal decimal = decimalOf(text);
        const double magnitude = decimal.point > 0 ? DBL_MAX : 0.0;
        key.value = decimal.isNegative ? -magnitude : magnitude;
        key.isInexact = true;
        return key;
    }
    if (std::isnan(value)) {
        key.rank = NotANumber;
    } else if (std::isinf(value)) {
        key.rank = value < 0 ? MinusInfinity : PlusInfinity;
    } else {
        key.value = value;
        key.isInexact = significantDigits(text) > 15 || (value != 0 && std::fabs(value) < DBL_MIN);
    }
    return key;
}

struct NumberLess
{
    const std::vector<QByteArrayView> *values;

    bool operator()(const NumberKey &left, const NumberKey &right) const
    {
        if (left.rank != right.rank)
            return left.rank < right.rank;
        if (left.rank == Finite) {
            if (left.value != right.value)
                return left.value < right.value;
            if (left.isInexact || right.isInexact)
                return compareDecimals((*values)[left.position], (*values)[right.position]) < 0;
            return false;
        }
        if (left.rank == NoNumber)
            return bytesLess((*values)[left.position], (*values)[right.position]);
        return false;
    }
};

std::vector<NumberKey> numberKeys(const Column &column, int parts)
{
    std::vector<NumberKey> keys(column.values.size());
    inParallel(parts, [&](int part) {
        const size_t last = partStart(keys.size(), parts, part + 1);
        for (size_t at = partStart(keys.size(), parts, part); at < last; ++at)
            keys[at] = numberKeyOf(column.values[at], quint32(at));
    });
    return keys;
}

template <typename Less> struct Reversed
{
    Less less;
    template <typename T> bool operator()(const T &left, const T &right) const { return less(right, left); }
};

std::vector<quint32> sortNumbers(std::vector<NumberKey> keys, const Column &column, Direction direction, int parts)
{
    const NumberLess less{&column.values};
    if (direction == Direction::Ascending)
        parallelStableSort(keys, less, parts);
    else
        parallelStableSort(keys, Reversed<NumberLess>{less}, parts);
    std::vector<quint32> positions(keys.size());
    for (size_t at = 0; at < keys.size(); ++at)
        positions[at] = keys[at].position;
    return positions;
}

// ---- Text and bytes: positions sorted by a comparison of their values ----

template <typename Less>
std::vector<quint32> sortPositions(size_t count, const Less &less, Direction direction, int parts)
{
    std::vector<quint32> positions(count);
    for (size_t at = 0; at < count; ++at)
        positions[at] = quint32(at);
    if (direction == Direction::Ascending)
        parallelStableSort(positions, less, parts);
    else
        parallelStableSort(positions, Reversed<Less>{less}, parts);
    return positions;
}

// The collation a QCollator stands for, set up as the QCollator sets up its own (the collator of
// the databases' common library, ICU), so that the keys' bytes can be laid out one after another:
// a QCollatorSortKey keeps its bytes to itself, behind two pointers, and comparing keys that far
// apart took most of a sort's time. The C locale orders by code points, as QCollator's does.
class Collation
{
public:
    explicit Collation(const QCollator &collator)
    {
        const QLocale locale = collator.locale();
        if (locale.language() == QLocale::C)
            return;
        UErrorCode status = U_ZERO_ERROR;
        m_collator =
            ucol_open(locale.bcp47Name().replace(QLatin1Char('-'), QLatin1Char('_')).toLatin1().constData(), &status);
        if (U_FAILURE(status)) {
            m_collator = nullptr;  // code points, then
            return;
        }
        ucol_setAttribute(m_collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
        status = U_ZERO_ERROR;
        ucol_setAttribute(m_collator, UCOL_STRENGTH,
                          collator.caseSensitivity() == Qt::CaseSensitive ? UCOL_DEFAULT_STRENGTH : UCOL_SECONDARY,
                          &status);
        status = U_ZERO_ERROR;
        ucol_setAttribute(m_collator, UCOL_NUMERIC_COLLATION, collator.numericMode() ? UCOL_ON : UCOL_OFF, &status);
        status = U_ZERO_ERROR;
        ucol_setAttribute(m_collator, UCOL_ALTERNATE_HANDLING,
                          collator.ignorePunctuation() ? UCOL_SHIFTED : UCOL_NON_IGNORABLE, &status);
    }
    ~Collation()
    {
        if (m_collator)
            ucol_close(m_collator);
    }
    Collation(const Collation &) = delete;
    Collation &operator=(const Collation &) = delete;

    // Appends the text's key to the bytes; its length.
    size_t appendKey(QByteArrayView utf8, std::vector<unsigned char> &bytes)
    {
        const size_t start = bytes.size();
        if (!m_collator) {
            bytes.insert(bytes.end(), utf8.begin(), utf8.end());
            return size_t(utf8.size());
        }
        m_text = QString::fromUtf8(utf8);
        const auto *text = reinterpret_cast<const UChar *>(m_text.constData());
        const int textLength = int(std::min<qsizetype>(m_text.size(), std::numeric_limits<int>::max()));
        // Room for a key of three bytes a character and more; the key tells its length when not.
        size_t room = size_t(3 * textLength + 16);
        for (;;) {
            bytes.resize(start + room);
            const int32_t length = ucol_getSortKey(m_collator, text, textLength, bytes.data() + start, int32_t(room));
            if (length <= 0) {
                bytes.resize(start);
                return 0;
            }
            if (size_t(length) <= room) {
                bytes.resize(start + size_t(length) - 1);  // without the closing zero byte
                return size_t(length) - 1;
            }
            room = size_t(length);
        }
    }

private:
    UCollator *m_collator = nullptr;
    QString m_text;  // reused from row to row
};

// A text's key: its first bytes as a number (most comparisons end there), the rest in the
// thread's run of key bytes.
struct TextKey
{
    quint64 prefix = 0;  // big-endian, padded with zero bytes
    const unsigned char *bytes = nullptr;
    quint32 length = 0;
    quint32 position = 0;
};

struct TextLess
{
    bool operator()(const TextKey &left, const TextKey &right) const
    {
        if (left.prefix != right.prefix)
            return left.prefix < right.prefix;
        const quint32 common = std::min(left.length, right.length);
        if (common > 8) {
            const int order = std::memcmp(left.bytes + 8, right.bytes + 8, common - 8);
            if (order != 0)
                return order < 0;
        }
        return left.length < right.length;
    }
};

std::vector<quint32> sortTexts(const Column &column, const QCollator &collator, Direction direction, int parts)
{
    // A collator is not to be shared between threads: each makes its own of the same settings.
    const size_t count = column.values.size();
    std::vector<TextKey> keys(count);
    std::vector<std::vector<unsigned char>> keyBytes(static_cast<size_t>(parts));
    inParallel(parts, [&](int part) {
        Collation collation(collator);
        const size_t first = partStart(count, parts, part);
        const size_t last = partStart(count, parts, part + 1);
        std::vector<unsigned char> &bytes = keyBytes[size_t(part)];
        size_t expected = 0;  // a key takes about twice a text's bytes
        for (size_t at = first; at < last; ++at)
            expected += 2 * size_t(column.values[at].size()) + 16;
        bytes.reserve(expected);
        std::vector<size_t> starts(last - first);
        for (size_t at = first; at < last; ++at) {
            starts[at - first] = bytes.size();
            keys[at].length = quint32(collation.appendKey(column.values[at], bytes));
            keys[at].position = quint32(at);
        }
        // The bytes stay where they are from here on.
        for (size_t at = first; at < last; ++at) {
            TextKey &key = keys[at];
            key.bytes = bytes.data() + starts[at - first];
            for (quint32 index = 0; index < 8; ++index)
                key.prefix = (key.prefix << 8) | (index < key.length ? key.bytes[index] : 0);
        }
    });
    if (direction == Direction::Ascending)
        parallelStableSort(keys, TextLess{}, parts);
    else
        parallelStableSort(keys, Reversed<TextLess>{TextLess{}}, parts);
    std::vector<quint32> positions(count);
    for (size_t at = 0; at < count; ++at)
        positions[at] = keys[at].position;
    return positions;
}

std::vector<quint32> sortBytes(const Column &column, Direction direction, int parts)
{
    const std::vector<QByteArrayView> &values = column.values;
    const auto less = [&values](quint32 left, quint32 right) { return bytesLess(values[left], values[right]); };
    return sortPositions(values.size(), less, direction, parts);
}

qint64 textKeyBytes(const Column &column)
{
    return qint64(column.values.size()) * qint64(2 * sizeof(TextKey) + 16) + 4 * column.valueBytes;
}

qint64 numberKeyBytes(const Column &column)
{
    return qint64(column.values.size()) * qint64(2 * sizeof(NumberKey) + sizeof(quint32));
}

}  // namespace

int threadsFor(qint64 rowCount)
{
    const int limit = threadLimit.load();
    const qint64 available =
        limit > 0 ? limit : std::min<qint64>(std::max(1u, std::thread::hardware_concurrency()), mostThreads);
    return int(std::clamp<qint64>(rowCount / rowsPerThread, 1, available));
}

void setThreadLimit(int threads)
{
    threadLimit = std::max(0, threads);
}

std::optional<std::vector<quint32>> sortedRows(const engine::RowCache &rows, int column, engine::ColumnKind kind,
                                               Direction direction, const QCollator &collator, qint64 maxBytes)
{
    Q_ASSERT(column >= 0 && column < rows.columnCount());
    Q_ASSERT(rows.rowCount() <= qint64(std::numeric_limits<quint32>::max()));
    const int parts = threadsFor(rows.rowCount());
    const qint64 gatherBytes = rows.rowCount() * qint64(sizeof(quint32) + sizeof(QByteArrayView));
    if (gatherBytes > maxBytes)
        return std::nullopt;
    const Column values = gather(rows, column, parts);
    const qint64 room = maxBytes - gatherBytes;

    std::vector<quint32> positions;
    switch (kind) {
    case engine::ColumnKind::Number:
        if (numberKeyBytes(values) > room)
            return std::nullopt;
        positions = sortNumbers(numberKeys(values, parts), values, direction, parts);
        break;
    case engine::ColumnKind::Binary:
        if (qint64(values.values.size()) * qint64(2 * sizeof(quint32)) > room)
            return std::nullopt;
        positions = sortBytes(values, direction, parts);
        break;
    case engine::ColumnKind::Other: {
        if (numberKeyBytes(values) > room)
            return std::nullopt;
        std::vector<NumberKey> keys = numberKeys(values, parts);
        const bool isAllNumbers =
            std::none_of(keys.begin(), keys.end(), [](const NumberKey &key) { return key.rank == NoNumber; });
        if (isAllNumbers) {
            positions = sortNumbers(std::move(keys), values, direction, parts);
            break;
        }
        std::vector<NumberKey>().swap(keys);
        [[fallthrough]];
    }
    case engine::ColumnKind::Text:
        if (textKeyBytes(values) > room)
            return std::nullopt;
        positions = sortTexts(values, collator, direction, parts);
        break;
    }

    std::vector<quint32> order;
    order.reserve(size_t(rows.rowCount()));
    if (direction == Direction::Ascending)
        order.insert(order.end(), values.nullRows.begin(), values.nullRows.end());
    for (const quint32 position : positions)
        order.push_back(values.valueRows[position]);
    if (direction == Direction::Descending)
        order.insert(order.end(), values.nullRows.begin(), values.nullRows.end());
    return order;
}

}  // namespace gridorder
