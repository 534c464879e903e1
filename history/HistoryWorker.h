#pragma once

// The store's file side, shared by the store (its thread and its jobs' queue) and the file's
// reading and writing.

#include "history/HistoryStore.h"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace history {

// The file's side: the connection, the jobs in their order, the ids of this run's entries.
class Store::Worker
{
public:
    Worker(Store *store, QString path, Options options);
    ~Worker();

    void post(std::function<void(Worker &)> job);
    void waitIdle();

    // --- the jobs, on the file's thread ------------------------------------------------------
    void open();
    void insert(const Entry &entry);
    void load(qint64 upToSequence, qint64 changes);
    void remove(qint64 id, qint64 sequence);
    void clear();

private:
    void loop();

    bool exec(const char *sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // The file is given up: the reason goes to the store, which tells it once.
    void fail(int code = 0);  // SQLite's primary code; 0: the connection's last
    void toStore(std::function<void(Store &)> call) { m_store->handBack(std::move(call)); }

    Store *m_store;
    QString m_path;
    Options m_options;
    sqlite3 *m_db = nullptr;
    bool m_isOff = false;
    std::unordered_map<qint64, qint64> m_idOfSequence;

    std::thread m_thread;
    std::mutex m_mutex;  // guards what follows
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void(Worker &)>> m_jobs;
    bool m_isBusy = false;
    bool m_isEnding = false;
};

}  // namespace history
