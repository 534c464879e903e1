#include "platform/Completion.h"

#include "platform/CatalogReader.h"
#include "platform/History.h"
#include "platform/Memo.h"
#include "platform/Query.h"

#include "history/HistoryStore.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QListView>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

using querytext::completion::Candidate;

namespace {

constexpr int visibleRows = 10;

QString shownText(const Candidate &candidate)
{
    const QString label = QString::fromStdString(candidate.label);
    if (candidate.detail.empty() || candidate.label.find('.') != std::string::npos)
        return label;
    return QStringLiteral("%1 (%2)").arg(label, QString::fromStdString(candidate.detail));
}

bool isNameText(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (!(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$')))
            return false;
    }
    return true;
}

}  // namespace

void CompletionModel::setCandidates(std::vector<Candidate> candidates)
{
    beginResetModel();
    m_candidates = std::move(candidates);
    endResetModel();
}

int CompletionModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_candidates.size());
}

QVariant CompletionModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_candidates.size()))
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return shownText(m_candidates[std::size_t(index.row())]);
    return {};
}

Completion::Completion(TMemo &editor, CatalogReader *reader, std::function<QStringList()> historyTexts)
    : QObject(&editor), m_editor(editor), m_reader(reader), m_historyTexts(std::move(historyTexts))
{
    // The list's window is made when it first shows (view()): the main window's start need not
    // wait for a window that may never show.
    if (m_reader) {
        connect(m_reader, &CatalogReader::catalogChanged, this, [this] {
            if (isOpen())
                show(candidatesNow());
        });
    }
}

Completion::~Completion()
{
    delete m_view;
}

QListView *Completion::view()
{
    if (m_view != nullptr)
        return m_view;
    // A window of its own that never takes the keyboard from the editor.
    m_view = new QListView(nullptr);
    m_view->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
    m_view->setAttribute(Qt::WA_ShowWithoutActivating);
    m_view->setFocusPolicy(Qt::NoFocus);
    m_view->setUniformItemSizes(true);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setModel(&m_model);
    m_view->setFont(m_editor.font());
    m_view->setObjectName(QStringLiteral("completionList"));
    m_view->setAccessibleName(QStringLiteral("Доповнення"));
    m_view->setWindowTitle(QStringLiteral("Доповнення"));
    connect(m_view, &QListView::clicked, this, [this](const QModelIndex &index) { accept(index.row()); });
    connect(m_view->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { announceCurrent(); });
    return m_view;
}

bool Completion::isOpen() const
{
    return m_view != nullptr && m_view->isVisible();
}

void Completion::close()
{
    if (!isOpen())
        return;
    m_view->hide();
    // The screen reader is back in the editor.
    if (QAccessible::isActive() && m_editor.hasFocus()) {
        QAccessibleEvent event(&m_editor, QAccessible::Focus);
        QAccessible::updateAccessibility(&event);
    }
}

const querytext::completion::Usage &Completion::usage()
{
    if (!m_historyTexts)
        return m_usage;
    const QStringList texts = m_historyTexts();
    // Oldest first; the history changes at its newest end: counted again once it has changed.
    const QString newest = texts.isEmpty() ? QString() : texts.last();
    if (texts.size() != m_usageTexts || newest != m_usageNewest) {
        m_usage = {};
        for (const QString &text : texts)
            m_usage.add(text.toStdString());
        m_usageTexts = texts.size();
        m_usageNewest = newest;
    }
    return m_usage;
}

std::vector<Candidate> Completion::candidatesNow()
{
    const QString text = m_editor.toPlainText();
    const int position = m_editor.textCursor().position();
    const QByteArray utf8 = text.toUtf8();
    const std::size_t cursor = std::size_t(text.left(position).toUtf8().size());
    const std::string_view view(utf8.constData(), std::size_t(utf8.size()));
    const querytext::completion::Context context = querytext::completion::contextAt(view, cursor);
    const std::shared_ptr<const querytext::completion::Catalog> catalog = m_reader ? m_reader->catalog() : nullptr;
    return querytext::completion::complete(catalog.get(), usage(), view, context);
}

void Completion::trigger()
{
    if (m_editor.isReadOnly())
        return;
    if (isOpen()) {
        // Twice: the catalog is read again; the list follows once it has come.
        if (m_reader)
            m_reader->refresh();
        return;
    }
    if (m_reader && !m_reader->catalog() && !m_reader->isReading())
        m_reader->refresh();
    std::vector<Candidate> candidates = candidatesNow();
    if (candidates.size() == 1) {
        insert(candidates.front());
        return;
    }
    if (candidates.empty())
        return;
    show(std::move(candidates));
}

void Completion::show(std::vector<Candidate> candidates)
{
    if (candidates.empty()) {
        close();
        return;
    }
    m_model.setCandidates(std::move(candidates));
    view();
    place();
    if (!m_view->isVisible())
        m_view->show();
    // The model was reset: setting the entry tells the screen reader of it (currentChanged).
    m_view->setCurrentIndex(m_model.index(0));
    m_view->scrollToTop();
}

void Completion::place()
{
    const QRect caret = m_editor.cursorRect();
    const QPoint below = m_editor.viewport()->mapToGlobal(caret.bottomLeft());
    const int rows = std::min(visibleRows, m_model.rowCount());
    const int rowHeight = std::max(m_view->sizeHintForRow(0), m_view->fontMetrics().height());
    int width = 0;
    for (int row = 0; row < std::min(m_model.rowCount(), 200); ++row)
        width = std::max(width, m_view->sizeHintForIndex(m_model.index(row)).width());
    const int frame = 2 * m_view->frameWidth();
    QSize size(std::clamp(width + frame + m_view->verticalScrollBar()->sizeHint().width() + 8, 160, 480),
               rows * rowHeight + frame);
    QPoint at = below;
    if (const QScreen *screen = m_editor.screen()) {
        const QRect area = screen->availableGeometry();
        if (at.y() + size.height() > area.bottom())
            at.setY(m_editor.viewport()->mapToGlobal(caret.topLeft()).y() - size.height());
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
    }
    m_view->setGeometry(QRect(at, size));
}

// The list has no keyboard focus of its own, so the screen reader is told of its entry as the
// view would tell of it had it the focus.
void Completion::announceCurrent()
{
    if (!QAccessible::isActive() || !isOpen())
        return;
    const QModelIndex current = m_view->currentIndex();
    if (!current.isValid())
        return;
    QAccessibleEvent event(m_view, QAccessible::Focus);
    event.setChild(current.row());
    QAccessible::updateAccessibility(&event);
}

void Completion::accept(int row)
{
    if (row < 0 || row >= m_model.rowCount()) {
        close();
        return;
    }
    const Candidate chosen = m_model.candidates()[std::size_t(row)];
    close();
    insert(chosen);
}

void Completion::insert(const Candidate &candidate)
{
    const QString text = m_editor.toPlainText();
    QTextCursor cursor = m_editor.textCursor();
    const int position = cursor.position();
    const QByteArray utf8 = text.toUtf8();
    const std::size_t at = std::size_t(text.left(position).toUtf8().size());
    const querytext::completion::Context context =
        querytext::completion::contextAt(std::string_view(utf8.constData(), std::size_t(utf8.size())), at);
    const int start = int(QString::fromUtf8(utf8.left(qsizetype(context.wordStart))).size());
    cursor.setPosition(start);
    cursor.setPosition(position, QTextCursor::KeepAnchor);
    cursor.insertText(QString::fromStdString(candidate.insert));
    m_editor.setTextCursor(cursor);
    m_editor.ensureCursorVisible();
}

bool Completion::isListKey(const QKeyEvent *event) const
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Tab:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return modifiers == Qt::NoModifier;
    case Qt::Key_Space:
        return modifiers == Qt::ControlModifier;
    default:
        return false;
    }
}

bool Completion::takeKey(QKeyEvent *event)
{
    if (!isOpen())
        return false;
    if (isListKey(event)) {
        const int row = m_view->currentIndex().row();
        const int last = m_model.rowCount() - 1;
        switch (event->key()) {
        case Qt::Key_Escape:
            close();
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Tab:
            accept(row);
            break;
        case Qt::Key_Up:
            m_view->setCurrentIndex(m_model.index(row <= 0 ? last : row - 1));
            break;
        case Qt::Key_Down:
            m_view->setCurrentIndex(m_model.index(row >= last ? 0 : row + 1));
            break;
        case Qt::Key_PageUp:
            m_view->setCurrentIndex(m_model.index(std::max(0, row - (visibleRows - 1))));
            break;
        case Qt::Key_PageDown:
            m_view->setCurrentIndex(m_model.index(std::min(last, row + (visibleRows - 1))));
            break;
        case Qt::Key_Space:
            trigger();
            break;
        }
        event->accept();
        return true;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    if (modifiers == Qt::NoModifier && isNameText(event->text()))
        return false;  // the editor types it, then the list narrows (keyTyped)
    close();
    return false;
}

void Completion::keyTyped()
{
    if (isOpen())
        show(candidatesNow());
}

void attachCompletion(TMemo &editor, TQuery &query)
{
    auto *reader = new CatalogReader(query.DatabaseName(), &query, &editor);
    auto *completion = new Completion(editor, reader, [] {
        QStringList texts;
        if (const history::Store *store = historyStore()) {
            texts.reserve(store->entries().size());
            for (const history::Entry &entry : store->entries())
                texts.append(entry.text);
        }
        return texts;
    });
    editor.setCompletion(completion);
}

void noteStatementRun(TMemo &editor, const QString &text)
{
    if (auto *completion = editor.findChild<Completion *>(QString(), Qt::FindDirectChildrenOnly);
        completion && completion->reader())
        completion->reader()->noteStatementRun(text);
}
