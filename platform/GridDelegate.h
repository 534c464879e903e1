#pragma once

#include <QAbstractItemDelegate>
#include <QFont>
#include <QHash>

// Paints the grid's cells the way the standard item delegate does for a read-only line of text
// (the selection's background, the text in the palette's colours elided to the cell, the focus
// frame), without its general path for icons, check boxes and rich text layouts, which made up
// most of the time of the first screen. A line break shows as ↵ and a tab as ⇥: a cell is one line.
class GridDelegate : public QAbstractItemDelegate
{
    Q_OBJECT
public:
    explicit GridDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The cells show other values now (the model was reset): what was measured is forgotten.
    void forgetMeasured();

private:
    struct Measured
    {
        QString text;
        qreal width;
    };
    Measured measure(const QStyleOptionViewItem &option, const QModelIndex &index) const;

    // Cells measured for fitting their column, kept for the paint that follows it, so that the
    // first screen's text is converted and measured once. Only the cells on the screen are
    // measured when a column is fitted, so this stays small; it is emptied when it grows anyway.
    mutable QHash<quint64, Measured> m_measured;
    mutable QFont m_measuredFont;
};
