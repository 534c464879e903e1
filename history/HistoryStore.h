#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace history {

enum class Outcome { Done, Failed, Cancelled };

// One statement a command ran.
struct Entry
{
    qint64 id = 0;        // the row in the file; 0 while it is on its way there
    qint64 sequence = 0;  // this run's number for an entry recorded now; 0 for one read
    qint64 atMs = 0;      // when the command started, ms since the epoch (UTC)
    QString command;      // "Execute", "Search", "Filter", "ShowAll"
    QString text;         // the statement as the editor shows it
    QString database;     // the alias's database and server, never a login
    QString server;
    qint64 durationMs = 0;    // until the first rows showed or the statement ended
    qint64 rowsShown = -1;    // -1: none shown
    qint64 rowsChanged = -1;  // -1: unknown or none
    Outcome outcome = Outcome::Done;
    QString reason;  // the first line of a failure's message
};

// The history file: entries kept oldest first, at most maxEntries (the oldest go). Everything
// that touches the file runs on the store's own thread, in the order asked: an INSERT per entry
// in a transaction of its own, in WAL mode with a wait for a lock held by another program, so
// two programs at once both record and lose nothing. The entries are also held here, on the
// thread that made the store, for the windows to read at once.
// A file that cannot be opened, is damaged or stays locked switches the file off for the rest of
// the run: entries are still recorded here and recalled, and unavailableText() says why once.
class Store : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        int maxEntries = 10'000;
        int busyTimeoutMs = 10'000;  // how long a write waits for another program's lock
    };

    explicit Store(QString filePath, QObject *parent = nullptr);
    Store(QString filePath, Options options, QObject *parent = nullptr);
    ~Store() override;  // writes what is still on its way, then closes the file

    // $XDG_DATA_HOME/kvelorna/history.sqlite3 (default ~/.local/share/kvelorna/).
    static QString defaultPath();
    const QString &filePath() const noexcept { return m_path; }

    // Keeps the entry unless its text carries a secret; returns whether it was kept.
    bool record(Entry entry);
    // Oldest first.
    const QList<Entry> &entries() const noexcept { return m_entries; }
    // Reads the file again (what another program recorded too); entriesChanged() when done.
    void reload();
    void remove(const Entry &entry);
    void clear();

    bool isAvailable() const noexcept { return m_unavailableText.isEmpty(); }
    // Why the file is not used, in a line for the user; empty while it is.
    const QString &unavailableText() const noexcept { return m_unavailableText; }

    // Waits until the file's thread has done all it was asked (tests, benchmarks, the way out).
    void waitIdle();

Q_SIGNALS:
    void entriesChanged();
    void availabilityChanged();

private:
    class Worker;
    void post(std::function<void(Worker &)> job);
    // What the file's thread hands back, taken on this object's thread. The calls go through a
    // queue of ours under a lock, and only a call by name crosses the threads, so nothing made on
    // one thread is destroyed unsynchronised on the other.
    void handBack(std::function<void(Store &)> call);
    Q_INVOKABLE void takeHandedBack();
    void takeLoaded(QList<Entry> loaded, qint64 upToSequence, qint64 removals);
    void takeWritten(qint64 sequence, qint64 id);
    void switchOff(const QString &text);
    void trimMemory();

    QString m_path;
    Options m_options;
    QList<Entry> m_entries;
    qint64 m_lastSequence = 0;
    qint64 m_removals = 0;  // entries removed here so far
    QString m_unavailableText;
    std::mutex m_handedBackMutex;
    std::deque<std::function<void(Store &)>> m_handedBack;  // under m_handedBackMutex
    std::unique_ptr<Worker> m_worker;                       // last: it goes first, and hands nothing back after
};

}  // namespace history
