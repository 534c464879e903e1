#include "platform/ValueViewer.h"

#include "ui_ValueViewer.h"

#include <QFontDatabase>
#include <QLocale>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Qt lays out a word that may be broken only where it no longer fits in time that grows with the
// square of its length: a value with a line that long is wrapped anywhere instead.
bool hasLongLine(const QString &text)
{
    constexpr qsizetype longLineLength = 32 * 1024;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        if (end - start > longLineLength)
            return true;
        start = end + 1;
    }
    return false;
}

QString byteCount(qsizetype bytes)
{
    return QLocale(QLocale::Ukrainian).toString(qint64(bytes));
}

}  // namespace

ValueViewer::ValueViewer(const QString &fieldName, QByteArrayView value, bool isBinary, QWidget *parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::ValueViewer>())
{
    m_ui->setupUi(this);
    setWindowTitle(QStringLiteral("Значення поля %1").arg(fieldName));
    QByteArray bytes;
    QString text;
    qsizetype shown = 0;
    qsizetype total = value.size();
    if (isBinary && decodeHex(value, bytes, shownBytes)) {
        // Two digits a byte, after the two characters of the prefix.
        total = (value.size() - 2) / 2;
        shown = bytes.size();
        text = hexDump(bytes);
        m_ui->valueText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        m_ui->valueText->setLineWrapMode(QPlainTextEdit::NoWrap);
    } else {
        // Cut at the start of a character.
        qsizetype end = std::min(value.size(), shownBytes);
        if (end < value.size()) {
            while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
                --end;
        }
        shown = end;
        text = QString::fromUtf8(value.first(end));
        if (hasLongLine(text))
            m_ui->valueText->setWordWrapMode(QTextOption::WrapAnywhere);
    }
    m_ui->valueText->setPlainText(text);
    m_ui->sizeLabel->setText(shown < total
                                 ? QStringLiteral("Показано %1 байтів з %2.").arg(byteCount(shown), byteCount(total))
                                 : QStringLiteral("Байтів: %1").arg(byteCount(total)));
    m_ui->valueText->setFocus();
}

ValueViewer::~ValueViewer() = default;

QString ValueViewer::shownText() const
{
    return m_ui->valueText->toPlainText();
}

bool ValueViewer::decodeHex(QByteArrayView text, QByteArray &bytes, qsizetype maxBytes)
{
    if (text.size() < 2 || (text.size() % 2) != 0 || !(text.startsWith("0x") || text.startsWith("\\x")))
        return false;
    const qsizetype count = std::min((text.size() - 2) / 2, maxBytes);
    bytes.resize(count);
    for (qsizetype i = 0; i < count; ++i) {
        const int high = hexDigit(text[2 + 2 * i]);
        const int low = hexDigit(text[3 + 2 * i]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = char(high * 16 + low);
    }
    return true;
}

QString ValueViewer::hexDump(QByteArrayView bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    QString dump;
    dump.reserve((bytes.size() / 16 + 1) * 78);
    for (qsizetype line = 0; line < bytes.size(); line += 16) {
        dump += QStringLiteral("%1 ").arg(line, 8, 16, QLatin1Char('0'));
        QString ascii;
        for (qsizetype i = line; i < line + 16; ++i) {
            if (i - line == 8)
                dump += QLatin1Char(' ');
            if (i < bytes.size()) {
                const auto byte = static_cast<unsigned char>(bytes[i]);
                dump += QLatin1Char(' ');
                dump += QLatin1Char(digits[byte >> 4]);
                dump += QLatin1Char(digits[byte & 15]);
                ascii += byte >= 0x20 && byte < 0x7F ? QLatin1Char(char(byte)) : QLatin1Char('.');
            } else {
                dump += QStringLiteral("   ");
            }
        }
        dump += QStringLiteral("  |") + ascii + QStringLiteral("|\n");
    }
    return dump;
}
