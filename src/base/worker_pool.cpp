#include "worker_pool.h"

#include <algorithm>

WorkerPool::WorkerPool(unsigned max_threads, std::size_t max_waiting)
    : max_threads_(std::max(1u, max_threads)), max_waiting_(std::max<std::size_t>(1, max_waiting))
{
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(std::function<void()> job)
{
    {
        std::unique_lock lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(job));
            // A worker is started when every one started is busy with a job
            // (the ones free will each take one of the waiting jobs).
            if (free_ < queue_.size() && threads_.size() < max_threads_)
                threads_.emplace_back([this] { work(); });
            lock.unlock();
            has_work_.notify_one();
            return;
        }
    }
    try {
        job();
    } catch (...) {
    }
}

void WorkerPool::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        ++free_;
        has_work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --free_;
        if (queue_.empty())
            return;  // stopping, nothing left
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        peak_ = std::max(peak_, running_);
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The job's own business; the worker carries on.
        }
        job = nullptr;  // whatever it held goes before the pool hears it is done
        lock.lock();
        --running_;
        if (running_ == 0 && queue_.empty())
            idle_.notify_all();
    }
}

bool WorkerPool::full() const
{
    std::lock_guard lock(mutex_);
    return queue_.size() >= max_waiting_;
}

std::size_t WorkerPool::waiting() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

unsigned WorkerPool::threads() const
{
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(threads_.size());
}

unsigned WorkerPool::peak_threads() const
{
    std::lock_guard lock(mutex_);
    return peak_;
}

bool WorkerPool::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return running_ == 0 && queue_.empty(); });
}

void WorkerPool::stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    has_work_.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}
