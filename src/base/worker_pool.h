// A bounded pool of worker threads for work that may wait on the disk or a
// lock, so that the threads serving the network never do. Threads are
// started as work arrives and no free one is there, up to a bound; they stay
// until the pool stops. Jobs beyond the busy threads wait in a queue whose
// length callers read to refuse new work before it is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    // At most `max_threads` workers; `full()` once `max_waiting` jobs wait.
    WorkerPool(unsigned max_threads, std::size_t max_waiting);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs the job on a worker. Always taken (the waiting bound is for
    // callers to check before they take on new work); a job that throws has
    // its exception dropped. After stop(), the job runs on the caller.
    void post(std::function<void()> job);

    // Whether as many jobs wait for a worker as the bound allows.
    bool full() const;
    std::size_t waiting() const;
    unsigned threads() const;       // started so far
    unsigned peak_threads() const;  // the most that ever ran jobs at once

    // Waits until no job waits or runs, at most `timeout`; true when idle.
    bool wait_idle(std::chrono::milliseconds timeout);
    // Lets the workers finish the jobs in hand and joins them. Waits for
    // ever for a job that never returns: call it once wait_idle said so.
    void stop();

private:
    void work();

    const unsigned max_threads_;
    const std::size_t max_waiting_;
    mutable std::mutex mutex_;
    std::condition_variable has_work_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    unsigned free_ = 0;     // workers waiting for a job
    unsigned running_ = 0;  // jobs running now
    unsigned peak_ = 0;
    bool stopping_ = false;
};
