#include "platform/History.h"

#include "engine/Alias.h"
#include "history/HistoryStore.h"
#include "history/SecretFilter.h"
#include "platform/Database.h"
#include "platform/Exceptions.h"
#include "platform/HistoryWindow.h"
#include "platform/Memo.h"
#include "platform/Query.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QKeySequence>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <exception>
#include <vector>

namespace {

QPointer<history::Store> store;

// The alias's database and server as the connection was opened, for the entry: the named
// parameters only, so nothing of the login or a password can come along.
void describeDatabase(const TQuery &query, history::Entry &entry)
{
    TSession *session = sessionIfStarted();
    const TDatabase *database = session ? session->FindDatabase(query.DatabaseName()) : nullptr;
    if (!database)
        return;
    const engine::Alias *alias = database->openedAlias();
    if (!alias) {
        entry.database = database->DatabaseName();
        return;
    }
    const engine::ParamList params = TDatabase::effectiveParams(alias->params, database->Params());
    entry.database = engine::findParam(params, QStringLiteral("DATABASE NAME"))
                         .value_or(engine::findParam(params, QStringLiteral("PATH")).value_or(QString()));
    entry.server = engine::findParam(params, QStringLiteral("SERVER NAME")).value_or(QString());
    const QString port = engine::findParam(params, QStringLiteral("PORT")).value_or(QString());
    if (!port.isEmpty())
        entry.server += QLatin1Char(':') + port;
    // A database named by a connection string could carry a password of its own.
    if (history::carriesSecret(entry.database))
        entry.database.clear();
    if (history::carriesSecret(entry.server))
        entry.server.clear();
}

QString queryTextShown(const TQuery &query)
{
    QString text;
    for (const std::string &line : query.SQL().lines()) {
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        text += QString::fromStdString(line);
    }
    return text;
}

// The entry of the last run of a query whose rows are still being read ahead: recorded when
// they have all come, when the reading stops, or when the query closes.
class PendingRun;
// Every query's pending run (GUI thread only).
std::vector<PendingRun *> pendingRuns;

class PendingRun : public QObject
{
public:
    explicit PendingRun(TQuery &query) : QObject(&query), m_query(query)
    {
        pendingRuns.push_back(this);
        connect(&query, &TQuery::rowsFetched, this, [this](qint64, qint64 last) {
            m_rows = last + 1;
            if (m_query.isAllFetched() || !m_query.isReadingAhead())
                submit();
        });
        connect(&query, &TQuery::closed, this, &PendingRun::submit);
    }
    ~PendingRun() override
    {
        submit();
        pendingRuns.erase(std::find(pendingRuns.begin(), pendingRuns.end(), this));
    }
    const TQuery &query() const noexcept { return m_query; }

    void hold(history::Entry entry)
    {
        submit();
        m_entry = std::move(entry);
        m_rows = m_entry.rowsShown;
        m_isHeld = true;
    }

    void submit()
    {
        if (!m_isHeld)
            return;
        m_isHeld = false;
        m_entry.rowsShown = m_rows;
        if (history::Store *history = historyStore())
            history->record(std::move(m_entry));
    }

private:
    TQuery &m_query;
    history::Entry m_entry;
    qint64 m_rows = -1;
    bool m_isHeld = false;
};

PendingRun &pendingRunOf(TQuery &query)
{
    for (PendingRun *pending : pendingRuns) {
        if (&pending->query() == &query)
            return *pending;
    }
    return *new PendingRun(query);
}

QString firstLine(const QString &text)
{
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    return (end < 0 ? text : text.left(end)).trimmed();
}

}  // namespace

history::Store *historyStore()
{
    if (!store && QCoreApplication::instance())
        store = new history::Store(history::Store::defaultPath(), QCoreApplication::instance());
    return store;
}

void recordRun(TQuery &query, const QString &command, const std::function<void()> &steps, const QString &typedText)
{
    history::Entry entry;
    entry.atMs = QDateTime::currentMSecsSinceEpoch();
    entry.command = command;
    describeDatabase(query, entry);
    QElapsedTimer timer;
    timer.start();
    try {
        steps();
    } catch (...) {
        entry.durationMs = timer.elapsed();
        entry.text = typedText.isNull() ? queryTextShown(query) : typedText;
        const std::exception_ptr failure = std::current_exception();
        try {
            std::rethrow_exception(failure);
        } catch (const ENoResultSet &) {
            // The statement ran; it only has no rows to show.
            entry.outcome = history::Outcome::Done;
            entry.rowsChanged = query.RowsAffected();
        } catch (...) {
            if (isAbort(failure)) {
                entry.outcome = history::Outcome::Cancelled;
            } else {
                entry.outcome = history::Outcome::Failed;
                entry.reason = firstLine(failureMessage(failure));
            }
        }
        if (history::Store *history = historyStore())
            history->record(std::move(entry));
        throw;
    }
    entry.durationMs = timer.elapsed();
    entry.text = typedText.isNull() ? queryTextShown(query) : typedText;
    entry.rowsShown = query.rows().rowCount();
    PendingRun &pending = pendingRunOf(query);
    pending.hold(std::move(entry));
    if (!query.Active() || query.isAllFetched() || !query.isReadingAhead())
        pending.submit();
}

void flushPendingRuns()
{
    const std::vector<PendingRun *> pending = pendingRuns;
    for (PendingRun *run : pending)
        run->submit();
}

void attachHistory(QWidget &window, TMemo &editor)
{
    auto *open = new QAction(QStringLiteral("Історія…"), &window);
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    open->setShortcutContext(Qt::WindowShortcut);
    window.addAction(open);
    QPointer<TMemo> target(&editor);
    QObject::connect(open, &QAction::triggered, &window, [target, &window] {
        if (target)
            showHistoryWindow(&window, *target);
    });
    editor.setHistory(
        [] {
            // Newest first, each text once.
            QStringList texts;
            history::Store *history = historyStore();
            if (!history)
                return texts;
            QSet<QString> seen;
            const QList<history::Entry> &entries = history->entries();
            for (auto entry = entries.crbegin(); entry != entries.crend(); ++entry) {
                if (!seen.contains(entry->text)) {
                    seen.insert(entry->text);
                    texts.append(entry->text);
                }
            }
            return texts;
        },
        open);
}

void showHistoryWindow(QWidget *parent, TMemo &editor)
{
    history::Store *history = historyStore();
    if (!history)
        return;
    flushPendingRuns();
    HistoryWindow window(*history, editor, parent);
    window.exec();
}
