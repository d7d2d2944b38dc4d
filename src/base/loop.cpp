/*
 * Runs a step on a thread of its own, with the flags shared between that thread and its callers
 * kept under one mutex. Callers set a flag and notify wake_ to cut a sleep short; run() sets
 * ended_flag_ and notifies ended_ when its loop is over.
 */
#include "loop.h"

Loop::Loop(std::string name, std::chrono::milliseconds period, std::function<void()> step)
    : name_(std::move(name)), period_(period), step_(std::move(step))
{
}

Loop::~Loop() { stop(); }

void Loop::start()
{
    std::lock_guard lock(mutex_);
    // A thread that has ended stays joinable until stop() joins it, so a second start() does
    // nothing before that.
    if (thread_.joinable())
        return;
    stopping_ = false;
    ended_flag_ = false;
    thread_ = std::thread([this] { run(); });
}

void Loop::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Cleared before the step, so a wake() that arrives during it still cuts the next wait
        // short.
        woken_ = false;
        // The step runs unlocked: wake(), stop() and running() need the mutex meanwhile, and the
        // step may call wake() itself.
        lock.unlock();
        try {
            step_();
        } catch (...) {
            // A step that fails is tried again at the next period.
        }
        lock.lock();
        if (period_.count() == 0)
            break;
        wake_.wait_for(lock, period_, [this] { return stopping_ || woken_; });
    }
    ended_flag_ = true;
    ended_.notify_all();
}

void Loop::wake()
{
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

void Loop::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool Loop::stop_within(std::chrono::milliseconds timeout)
{
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        if (!ended_.wait_for(lock, timeout, [this] { return ended_flag_; }))
            return false;
    }
    if (thread_.joinable())
        thread_.join();
    return true;
}

bool Loop::running() const
{
    std::lock_guard lock(mutex_);
    return !ended_flag_;
}
