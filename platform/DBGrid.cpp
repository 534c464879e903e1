#include "platform/DBGrid.h"

#include "platform/Form.h"
#include "platform/GridDelegate.h"
#include "platform/GridExport.h"
#include "platform/GridMessages.h"
#include "platform/Handler.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

namespace {

constexpr int widestColumnOnOpen = 320;

// A header that has held more rows than this is replaced when its rows go.
constexpr int indicatorRowsKept = 100000;

// The indicator column: as wide as its mark whatever the rows. The standard header works out its
// size from the contents of the first and last hundred rows each time rows come, though its
// width is fixed.
class IndicatorHeader : public QHeaderView
{
public:
    explicit IndicatorHeader(QWidget *parent) : QHeaderView(Qt::Vertical, parent) { setSectionsClickable(true); }
    QSize sizeHint() const override { return {minimumWidth(), defaultSectionSize()}; }
};

// The context menu's copies and save, run within the grid's handler boundary.
void showExportMenu(TDBGrid &grid, const QPoint &globalPosition)
{
    const QPointer<TDBGrid> self(&grid);
    const gridexport::Command command = gridexport::chooseFromContextMenu(grid, globalPosition);
    if (self)
        runHandler(&grid, [&] { gridexport::runCommand(grid, command); });
}

QObject *formOf(QObject *object)
{
    while (object->parent() && !qobject_cast<TForm *>(object))
        object = object->parent();
    return object;
}

}  // namespace

TDBGrid::TDBGrid(QWidget *parent)
    : QTableView(parent), m_model(new DBGridModel(this)), m_delegate(new GridDelegate(this))
{
    setModel(m_model);
    setUpIndicatorColumn();
    setItemDelegate(m_delegate);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setShowGrid(true);
    setTabKeyNavigation(true);
    setWordWrap(false);

    horizontalHeader()->setSectionsMovable(true);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setHighlightSections(false);
    // Columns are fitted to the rows on the screen only: measuring every fetched row's text
    // (Qt looks at up to 1000 by default) made up most of the time from Execute to the first
    // rows painted.
    horizontalHeader()->setResizeContentsPrecision(0);

    connect(m_model, &QAbstractItemModel::rowsInserted, this,
            [this] { m_indicatorRowsHigh = std::max(m_indicatorRowsHigh, m_model->rowCount()); });
    connect(m_model, &QAbstractItemModel::modelReset, this, &TDBGrid::modelWasReset);
    // The titles' clicks sort. The header's own sorting is off: it knows only two orders, and
    // sorts without reading the rest of the result first.
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { runHandler(this, [this, column] { sortByTitle(column); }); });
    connect(m_model, &QAbstractItemModel::layoutChanged, this, [this] { m_delegate->forgetMeasured(); });
    connect(m_model, &DBGridModel::rowOrderChanged, this, &TDBGrid::showSortIndicator);
    modelWasReset();
}

void TDBGrid::setUpIndicatorColumn()
{
    const QPointer<QHeaderView> previous = verticalHeader();
    auto *header = new IndicatorHeader(this);
    // Narrow indicator column; rows of one text line each, all of the same height, so that a
    // long result costs nothing to lay out.
    const int rowHeight = fontMetrics().height() + 4;
    header->setMinimumSectionSize(rowHeight);
    header->setDefaultSectionSize(rowHeight);
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setFixedWidth(fontMetrics().horizontalAdvance(DBGridModel::currentRecordMark()) + 8);
    header->setHighlightSections(false);
    // A header made after the grid was shown shows only when told to.
    const bool isShown = !previous || previous->isVisibleTo(this);
    setVerticalHeader(header);
    header->setVisible(isShown);
    if (previous && previous != header)
        delete previous.data();  // the view deletes a header it owns itself
    m_indicatorRowsHigh = m_model->rowCount();
}

void TDBGrid::setDataSource(TDataSource *source)
{
    if (m_dataSetChanged)
        disconnect(m_dataSetChanged);
    m_dataSource = source;
    if (source)
        m_dataSetChanged = connect(source, &TDataSource::dataSetChanged, this, &TDBGrid::followDataSet);
    followDataSet();
}

void TDBGrid::followDataSet()
{
    m_model->setQuery(m_dataSource ? m_dataSource->DataSet() : nullptr);
}

void TDBGrid::Loaded()
{
    if (m_dataSourceName.isEmpty() || m_dataSource)
        return;
    setDataSource(formOf(this)->findChild<TDataSource *>(m_dataSourceName));
}

void TDBGrid::modelWasReset()
{
    m_delegate->forgetMeasured();
    // The header keeps a record of every row it was told of (8 bytes each), and keeps the room
    // for them after a reset: a header that held a long result is replaced, so that closing
    // a query of millions of rows gives all of their memory back. Not at once: the query may
    // close while the form goes, and no widget may be made then.
    if (m_indicatorRowsHigh > indicatorRowsKept && !m_isIndicatorRenewDue) {
        m_isIndicatorRenewDue = true;
        QTimer::singleShot(0, this, [this] {
            m_isIndicatorRenewDue = false;
            if (m_model->rowCount() <= indicatorRowsKept)
                setUpIndicatorColumn();
        });
    }
    m_indicatorRowsHigh = m_model->rowCount();
    showSortIndicator();
    // Whether the query closed or opened, the current cell is the first column of the first row.
    if (m_model->isOpen() && m_model->columnCount() > 0) {
        resizeColumnsToContents();
        for (int column = 0; column < m_model->columnCount(); ++column)
            setColumnWidth(column, std::min(columnWidth(column), widestColumnOnOpen));
    } else {
        // The header keeps the width of the column that stood first: the blank column of a
        // closed query is as wide as the one at start-up, whatever the last result was.
        setColumnWidth(0, horizontalHeader()->defaultSectionSize());
    }
    setCurrentIndex(m_model->index(0, 0));
}

const TField *TDBGrid::SelectedField() const
{
    TQuery *query = m_model->query();
    if (!m_model->isOpen() || !query)
        return nullptr;
    // The current index names the logical column, so a column dragged elsewhere keeps its field.
    const int column = SelectedIndex();
    if (column < 0 || column >= query->Fields().size())
        return nullptr;
    return &query->Fields()[column];
}

int TDBGrid::SelectedIndex() const
{
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.column() : 0;
}

void TDBGrid::setSelectedIndex(int column)
{
    if (column < 0 || column >= m_model->columnCount())
        return;
    const int row = currentIndex().isValid() ? currentIndex().row() : 0;
    setCurrentIndex(m_model->index(row, column));
}

void TDBGrid::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QTableView::currentChanged(current, previous);
    m_model->setCurrentRow(current.isValid() ? current.row() : -1);
}

void TDBGrid::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_End && (event->modifiers() & Qt::ControlModifier)) {
        event->accept();
        runHandler(this, [this] { fetchAllAndGoToLast(); });
        return;
    }
    // The copy keys copy the value itself, not what the cell's paint shows of it.
    if (event->matches(QKeySequence::Copy)
        || (event->key() == Qt::Key_Insert && event->modifiers() == Qt::ControlModifier)) {
        event->accept();
        runHandler(this, [this] { gridexport::copyCell(*this); });
        return;
    }
    if (event->key() == Qt::Key_Menu || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) {
        event->accept();
        showExportMenu(*this, viewport()->mapToGlobal(visualRect(currentIndex()).center()));
        return;
    }
    QTableView::keyPressEvent(event);
}

void TDBGrid::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    // From the keyboard the menu opens at the current cell; from the mouse where it was clicked
    // (the click has made that cell the current one).
    const QPoint at = event->reason() == QContextMenuEvent::Mouse
                          ? event->globalPos()
                          : viewport()->mapToGlobal(visualRect(currentIndex()).center());
    showExportMenu(*this, at);
}

void TDBGrid::fetchAllAndGoToLast()
{
    QPointer<TQuery> query = m_model->query();
    if (!query || !query->Active())
        return;
    const QPointer<TDBGrid> self(this);
    if (!query->isAllFetched() && !query->fetchAll() && self)
        tellReadingStoppedForMemory(query ? query->rows().rowCount() : 0);
    if (!self || !query || !query->Active())
        return;
    const int column = currentIndex().isValid() ? currentIndex().column() : 0;
    const QModelIndex last = m_model->index(m_model->rowCount() - 1, column);
    setCurrentIndex(last);
    scrollTo(last, QAbstractItemView::PositionAtBottom);
}

void TDBGrid::showSortIndicator()
{
    QHeaderView *titles = horizontalHeader();
    const int column = m_model->sortColumn();
    if (column < 0) {
        // Shown only while the rows are sorted: the arrow's room would widen every title.
        titles->setSortIndicator(-1, Qt::AscendingOrder);
        titles->setSortIndicatorShown(false);
        return;
    }
    titles->setSortIndicatorShown(true);
    titles->setSortIndicator(column, m_model->sortOrder());
    // A column narrower than its title and the arrow widens so that both show.
    const int wanted = titles->sectionSizeHint(column);
    if (columnWidth(column) < wanted)
        setColumnWidth(column, wanted);
}

void TDBGrid::sortByTitle(int column)
{
    const QPointer<TDBGrid> self(this);
    // The header turns its arrow by itself on a click: whatever comes of it, the arrow ends up
    // showing the model's order.
    const auto showOrder = qScopeGuard([self] {
        if (self)
            self->showSortIndicator();
    });
    const QPointer<TQuery> query = m_model->query();
    if (!m_model->isOpen() || !query || !query->Active() || column < 0 || column >= m_model->columnCount())
        return;
    if (m_model->sortColumn() == column && m_model->sortOrder() == Qt::DescendingOrder) {
        m_model->showStatementOrder();
        return;
    }
    const Qt::SortOrder order = m_model->sortColumn() == column ? Qt::DescendingOrder : Qt::AscendingOrder;
    if (!query->isAllFetched()) {
        // Only every row can be sorted: the rest is read as Ctrl+End reads it.
        const bool isWithinBudget = query->fetchAll();
        if (!self || !query || !query->Active())
            return;
        if (!isWithinBudget) {
            tellReadingStoppedForMemory(query->rows().rowCount());
            return;
        }
        if (!query->isAllFetched())
            return;  // Esc: the rows that came stay, as the statement gave them
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool isSorted = m_model->sortRows(column, order);
    QApplication::restoreOverrideCursor();
    if (!isSorted) {
        tellSortingRefusedForMemory();
        return;
    }
    if (currentIndex().isValid())
        scrollTo(currentIndex());
}
