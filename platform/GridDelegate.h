#pragma once

#include <QAbstractItemDelegate>

// Paints the grid's cells the way the standard item delegate does for a read-only line of text
// (the selection's background, the text in the palette's colours elided to the cell, the focus
// frame), without its general path for icons, check boxes and rich text layouts, which made up
// most of the time of the first screen.
class TDBGridDelegate : public QAbstractItemDelegate
{
    Q_OBJECT
public:
    explicit TDBGridDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
