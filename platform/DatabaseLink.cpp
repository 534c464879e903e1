#include "platform/DatabaseLink.h"

#include "engine/Driver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace {

// What the server makes of a stop is watched once it has taken this long, then this often.
constexpr auto watchAfter = std::chrono::milliseconds(1000);
constexpr auto watchEvery = std::chrono::milliseconds(500);
constexpr auto watchStep = std::chrono::milliseconds(20);
// How long the end of the process waits for stop threads still at work.
constexpr auto stopsAtExit = std::chrono::seconds(3);

// The stop threads of every link. A stop thread outlives its link, its command and its window; the
// process does not end under one that is still freeing its connection (a library's clean-up at exit
// would pull the ground from under it), unless it has been waiting for a server that long. What
// the threads share lives as long as the last of them.
class StopThreads
{
public:
    ~StopThreads()
    {
        std::unique_lock lock(m_shared->mutex);
        m_shared->ended.wait_for(lock, stopsAtExit, [this] {
            return std::all_of(m_shared->threads.begin(), m_shared->threads.end(),
                               [](const Entry &entry) { return entry.isOver; });
        });
        for (Entry &entry : m_shared->threads) {
            if (entry.isOver)
                entry.thread.join();
            else
                entry.thread.detach();
        }
    }

    void start(std::function<void()> work)
    {
        Shared &shared = *m_shared;
        std::lock_guard lock(shared.mutex);
        shared.threads.remove_if([](Entry &entry) {
            if (!entry.isOver)
                return false;
            entry.thread.join();
            return true;
        });
        Entry &entry = shared.threads.emplace_back();
        entry.thread = std::thread([held = m_shared, &entry, work = std::move(work)] {
            work();
            std::lock_guard lock(held->mutex);
            entry.isOver = true;
            held->ended.notify_all();
        });
    }

private:
    struct Entry
    {
        std::thread thread;
        bool isOver = false;
    };
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable ended;
        std::list<Entry> threads;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

void startStopThread(std::function<void()> work)
{
    static StopThreads threads;
    threads.start(std::move(work));
}

}  // namespace

// One connection and what uses it besides the link's thread. Everything but the connection's own
// calls is under Core::mutex.
struct DatabaseLink::Slot
{
    std::unique_ptr<engine::Connection> connection;
    int stopsOnTheWay = 0;  // interrupt() calls not returned yet
    int stopThreads = 0;    // stop threads that still use the connection
    bool isCut = false;
    bool isRetired = false;  // replaced, or the link has gone: the last stop thread frees it
};

struct DatabaseLink::Core
{
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::shared_ptr<Slot> current;
    bool isStopping = false;
    bool isHeld = false;  // the next job waits for a stop
    std::atomic<bool> isJobRunning{false};
    std::thread thread;
};

DatabaseLink::DatabaseLink(std::unique_ptr<engine::Connection> connection) : m_core(std::make_shared<Core>())
{
    m_core->current = std::make_shared<Slot>();
    m_core->current->connection = std::move(connection);
    m_core->thread = std::thread([this] { serve(); });
    m_sinceCommand.start();
}

DatabaseLink::~DatabaseLink()
{
    bool isStopOnItsWay = false;
    {
        std::lock_guard lock(m_core->mutex);
        m_core->isStopping = true;
        isStopOnItsWay = m_core->current->stopsOnTheWay > 0;
    }
    // What is still posted runs, but does not wait for a stop that may never arrive.
    if (isStopOnItsWay)
        cut();
    m_core->wake.notify_all();
    m_core->thread.join();
    std::unique_ptr<engine::Connection> freed;
    {
        std::lock_guard lock(m_core->mutex);
        const std::shared_ptr<Slot> &slot = m_core->current;
        slot->isRetired = true;
        if (slot->stopThreads == 0)
            freed = std::move(slot->connection);
    }
}

engine::Connection &DatabaseLink::connection() const
{
    return *m_core->current->connection;
}

void DatabaseLink::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_core->mutex);
        m_core->jobs.push_back(std::move(job));
    }
    m_core->wake.notify_all();
}

void DatabaseLink::serve()
{
    Core &core = *m_core;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(core.mutex);
            core.wake.wait(lock, [&core] { return core.isStopping || !core.jobs.empty(); });
            if (core.jobs.empty())
                return;
            // A stop on its way is for the statement before: it must arrive before anything else
            // runs, or be given up by a cut.
            core.isHeld = core.current->stopsOnTheWay > 0 && !core.current->isCut;
            core.wake.wait(lock, [&core] { return core.current->stopsOnTheWay == 0 || core.current->isCut; });
            core.isHeld = false;
            job = std::move(core.jobs.front());
            core.jobs.pop_front();
            core.isJobRunning = true;
        }
        job();
        std::lock_guard lock(core.mutex);
        core.isJobRunning = false;
    }
}

bool DatabaseLink::isHeldByStop() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->isHeld;
}

bool DatabaseLink::isJobRunning() const
{
    return m_core->isJobRunning.load();
}

std::shared_ptr<DatabaseLink::Stop> DatabaseLink::stop()
{
    auto stop = std::make_shared<Stop>();
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(m_core->mutex);
        slot = m_core->current;
        // Counted here, before any later job can be posted: none starts before it has arrived.
        ++slot->stopsOnTheWay;
        ++slot->stopThreads;
    }
    startStopThread([core = m_core, slot, stop] {
        const engine::InterruptResult result = slot->connection->interrupt();
        stop->result = int(result);
        stop->isDelivered = true;
        {
            std::lock_guard lock(core->mutex);
            --slot->stopsOnTheWay;
        }
        core->wake.notify_all();
        // A server that took the stop may take long to undo the statement: that is watched, so
        // that waiting for it is not mistaken for a server that does not answer.
        if (result == engine::InterruptResult::Sent) {
            auto next = std::chrono::steady_clock::now() + watchAfter;
            while (!stop->isWatchOver) {
                if (std::chrono::steady_clock::now() >= next) {
                    stop->progress = int(slot->connection->stopProgress());
                    next = std::chrono::steady_clock::now() + watchEvery;
                }
                std::this_thread::sleep_for(watchStep);
            }
        }
        std::unique_ptr<engine::Connection> freed;
        {
            std::lock_guard lock(core->mutex);
            if (--slot->stopThreads == 0 && slot->isRetired)
                freed = std::move(slot->connection);
        }
    });
    return stop;
}

void DatabaseLink::cut()
{
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(m_core->mutex);
        slot = m_core->current;
        slot->isCut = true;
    }
    slot->connection->breakConnection();
    m_core->wake.notify_all();
}

bool DatabaseLink::isCut() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->current->isCut;
}

bool DatabaseLink::isLost() const
{
    // The connection is asked only while its thread does nothing with it: under the lock no job
    // can start meanwhile.
    std::lock_guard lock(m_core->mutex);
    const Slot &slot = *m_core->current;
    // A link whose loss the user has been told of is lost, whatever its socket says yet: a pooler
    // or a relay may pass the server's last word on and close its side only later.
    if (slot.isCut || m_isLossReported)
        return true;
    return m_core->jobs.empty() && !m_core->isJobRunning && slot.connection->isLost();
}

void DatabaseLink::replace(std::unique_ptr<engine::Connection> connection)
{
    auto fresh = std::make_shared<Slot>();
    fresh->connection = std::move(connection);
    std::unique_ptr<engine::Connection> freed;
    {
        std::lock_guard lock(m_core->mutex);
        const std::shared_ptr<Slot> old = std::exchange(m_core->current, fresh);
        old->isRetired = true;
        if (old->stopThreads == 0)
            freed = std::move(old->connection);
    }
    m_core->wake.notify_all();
    m_wasInTransaction = false;
    m_isLossReported = false;
    m_sinceCommand.start();
}

void DatabaseLink::noteCommandEnded()
{
    ++m_commandsEnded;
    // A link that went is idle since the last command that found it working.
    if (isLost())
        return;
    std::lock_guard lock(m_core->mutex);
    if (!m_core->jobs.empty() || m_core->isJobRunning)
        return;
    m_sinceCommand.start();
    m_wasInTransaction = m_core->current->connection->isInTransaction();
}

qint64 DatabaseLink::idleMs() const
{
    return m_sinceCommand.elapsed();
}
