#include "platform/GridDelegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QWidget>

#include <cmath>

namespace {

QStyle *styleOf(const QStyleOptionViewItem &option)
{
    return option.widget ? option.widget->style() : QApplication::style();
}

// The space the standard delegate leaves on either side of a cell's text.
int textMargin(const QStyleOptionViewItem &option)
{
    return styleOf(option)->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option.widget) + 1;
}

QPalette::ColorGroup colorGroup(const QStyleOptionViewItem &option)
{
    const bool isEnabled = option.widget ? option.widget->isEnabled() : (option.state & QStyle::State_Enabled);
    if (!isEnabled)
        return QPalette::Disabled;
    return (option.state & QStyle::State_Active) ? QPalette::Normal : QPalette::Inactive;
}

constexpr qsizetype measuredCellsKept = 4096;

// A cell is one line: each line break (CR LF, LF or CR) is painted as ↵ and each tab as ⇥, so
// that a value's lines do not run together unseen. Only the painting: the value stays as it is.
QString shownWithMarks(QString text)
{
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\t')))
        return text;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\u21B5"));
    text.replace(QLatin1Char('\n'), QChar(0x21B5));
    text.replace(QLatin1Char('\r'), QChar(0x21B5));
    text.replace(QLatin1Char('\t'), QChar(0x21E5));
    return text;
}

quint64 cellKey(const QModelIndex &index)
{
    // Row in the high half, column in the low: row 1, column 2 gives 0x100000002. The cast to
    // quint32 keeps a negative column from spilling into the row's bits.
    return (quint64(quint32(index.row())) << 32) | quint32(index.column());
}

}  // namespace

GridDelegate::GridDelegate(QObject *parent) : QAbstractItemDelegate(parent) {}

void GridDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QPalette::ColorGroup group = colorGroup(option);
    const bool isSelected = option.state & QStyle::State_Selected;
    if (isSelected)
        painter->fillRect(option.rect, option.palette.brush(group, QPalette::Highlight));

    auto [text, width] = measure(option, index);
    if (!text.isEmpty()) {
        const int margin = textMargin(option);
        const QRect textRect = option.rect.adjusted(margin, 0, -margin, 0);
        const QFontMetricsF metrics(option.font);
        if (width > textRect.width()) {
            text = metrics.elidedText(text, option.textElideMode, textRect.width());
            width = metrics.horizontalAdvance(text);
        }
        const QSize lineSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(metrics.height())));
        const QRect lineRect = QStyle::alignedRect(option.direction, option.displayAlignment, lineSize, textRect);
        painter->setFont(option.font);
        painter->setPen(option.palette.color(group, isSelected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(QPointF(lineRect.left(), lineRect.top() + metrics.ascent()), text);
    }

    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(option);
        focus.rect = option.rect;
        focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
        focus.backgroundColor = option.palette.color(group, isSelected ? QPalette::Highlight : QPalette::Window);
        styleOf(option)->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, option.widget);
    }
}

QSize GridDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (option.font != m_measuredFont) {
        m_measured.clear();
        m_measuredFont = option.font;
    }
    if (m_measured.size() >= measuredCellsKept)
        m_measured.clear();
    Measured cell = measure(option, index);
    const int width = static_cast<int>(std::ceil(cell.width));
    m_measured.insert(cellKey(index), std::move(cell));
    return {width + 2 * textMargin(option), static_cast<int>(std::ceil(QFontMetricsF(option.font).height()))};
}

void GridDelegate::forgetMeasured()
{
    m_measured.clear();
}

GridDelegate::Measured GridDelegate::measure(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    if (!m_measured.isEmpty() && option.font == m_measuredFont) {
        const auto found = m_measured.constFind(cellKey(index));
        if (found != m_measured.cend())
            return *found;
    }
    QString text = shownWithMarks(index.data(Qt::DisplayRole).toString());
    const qreal width = text.isEmpty() ? 0 : QFontMetricsF(option.font).horizontalAdvance(text);
    return {std::move(text), width};
}
