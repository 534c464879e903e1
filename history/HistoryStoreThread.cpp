#include "history/HistoryStore.h"
#include "history/HistoryWorker.h"

#include "history/SecretFilter.h"

#include <QDir>
#include <QMetaObject>

namespace history {

// --- the file's thread -----------------------------------------------------------------------

Store::Worker::Worker(Store *store, QString path, Options options)
    : m_store(store), m_path(std::move(path)), m_options(options)
{
    m_thread = std::thread([this] { loop(); });
}

Store::Worker::~Worker()
{
    {
        std::lock_guard lock(m_mutex);
        m_isEnding = true;
    }
    m_wake.notify_all();
    m_thread.join();
    if (m_db)
        sqlite3_close_v2(m_db);
}

void Store::Worker::post(std::function<void(Worker &)> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void Store::Worker::waitIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_jobs.empty() && !m_isBusy; });
}

void Store::Worker::loop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_isEnding || !m_jobs.empty(); });
        if (m_jobs.empty()) {
            if (m_isEnding)
                return;
            continue;
        }
        std::function<void(Worker &)> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_isBusy = true;
        lock.unlock();
        job(*this);
        lock.lock();
        m_isBusy = false;
        if (m_jobs.empty())
            m_idle.notify_all();
    }
}

// --- the store -------------------------------------------------------------------------------

Store::Store(QString filePath, QObject *parent) : Store(std::move(filePath), Options{}, parent) {}

Store::Store(QString filePath, Options options, QObject *parent)
    : QObject(parent), m_path(std::move(filePath)), m_options(options)
{
    m_worker = std::make_unique<Worker>(this, m_path, m_options);
    post([](Worker &worker) { worker.open(); });
    post([](Worker &worker) { worker.load(0, 0); });
}

Store::~Store()
{
    m_worker.reset();  // does what is on its way first
}

void Store::handBack(std::function<void(Store &)> call)
{
    bool isFirst = false;
    {
        std::lock_guard lock(m_handedBackMutex);
        isFirst = m_handedBack.empty();
        m_handedBack.push_back(std::move(call));
    }
    if (isFirst)
        QMetaObject::invokeMethod(this, "takeHandedBack", Qt::QueuedConnection);
}

void Store::takeHandedBack()
{
    std::deque<std::function<void(Store &)>> calls;
    {
        std::lock_guard lock(m_handedBackMutex);
        calls.swap(m_handedBack);
    }
    for (std::function<void(Store &)> &call : calls)
        call(*this);
}

QString Store::defaultPath()
{
    // A relative XDG_DATA_HOME is to be ignored.
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/kvelorna/history.sqlite3");
}

void Store::post(std::function<void(Worker &)> job)
{
    m_worker->post(std::move(job));
}

bool Store::record(Entry entry)
{
    if (entry.text.trimmed().isEmpty() || carriesSecret(entry.text))
        return false;
    entry.id = 0;
    entry.sequence = ++m_lastSequence;
    m_entries.append(entry);
    trimMemory();
    if (isAvailable())
        post([entry = std::move(entry)](Worker &worker) { worker.insert(entry); });
    Q_EMIT entriesChanged();
    return true;
}

void Store::reload()
{
    if (!isAvailable())
        return;
    const qint64 upTo = m_lastSequence;
    const qint64 changes = m_removals;
    post([upTo, changes](Worker &worker) { worker.load(upTo, changes); });
}

void Store::remove(const Entry &entry)
{
    // The entry may be one of those held here: its keys are taken before the list changes.
    const qint64 id = entry.id;
    const qint64 sequence = entry.sequence;
    ++m_removals;
    m_entries.removeIf([id, sequence](const Entry &kept) {
        return (id != 0 && kept.id == id) || (sequence != 0 && kept.sequence == sequence);
    });
    if (isAvailable())
        post([id, sequence](Worker &worker) { worker.remove(id, sequence); });
    Q_EMIT entriesChanged();
}

void Store::clear()
{
    ++m_removals;
    m_entries.clear();
    if (isAvailable())
        post([](Worker &worker) { worker.clear(); });
    Q_EMIT entriesChanged();
}

void Store::waitIdle()
{
    m_worker->waitIdle();
}

void Store::takeLoaded(QList<Entry> loaded, qint64 upToSequence, qint64 removals)
{
    // Read before an entry was removed here: it would come back. The next reading will do.
    if (removals != m_removals)
        return;
    // Entries recorded after the reading was asked for are not in it yet.
    for (const Entry &entry : std::as_const(m_entries)) {
        if (entry.sequence > upToSequence)
            loaded.append(entry);
    }
    m_entries = std::move(loaded);
    trimMemory();
    Q_EMIT entriesChanged();
}

void Store::takeWritten(qint64 sequence, qint64 id)
{
    for (Entry &entry : m_entries) {
        if (entry.sequence == sequence) {
            entry.id = id;
            break;
        }
    }
}

void Store::switchOff(const QString &text)
{
    if (!m_unavailableText.isEmpty())
        return;
    m_unavailableText = text;
    Q_EMIT availabilityChanged();
}

void Store::trimMemory()
{
    if (m_entries.size() > m_options.maxEntries)
        m_entries.remove(0, m_entries.size() - m_options.maxEntries);
}

}  // namespace history
