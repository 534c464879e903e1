#include "platform/GridOrder.h"
#include "platform/GridOrderSort.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <string>

namespace gridorder::detail {

namespace {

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

}  // namespace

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

qint64 numberKeyBytes(const Column &column)
{
    return qint64(column.values.size()) * qint64(2 * sizeof(NumberKey) + sizeof(quint32));
}

}  // namespace gridorder::detail
