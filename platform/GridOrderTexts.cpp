#include "platform/GridOrder.h"
#include "platform/GridOrderSort.h"

#include <QLocale>
#include <QString>

#include <unicode/ucol.h>

#include <cstring>
#include <limits>

namespace gridorder::detail {

namespace {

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

}  // namespace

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

}  // namespace gridorder::detail
