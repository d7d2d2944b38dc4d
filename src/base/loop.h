// A background loop: one thread that runs a step, then sleeps until its
// period passes or it is woken, until stopped. Every background task of the
// service (the head watchdog, the resumable uploads' watch, the index
// sweeper, the HTTP stop) is one, owned by whoever starts it and joined when
// stopped: no thread is detached, none is static.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class Loop {
public:
    // `step` runs once at start and then once per `period` or wake(); a
    // period of zero runs it once only (a task that ends on its own).
    Loop(std::string name, std::chrono::milliseconds period, std::function<void()> step);
    ~Loop();  // stop()
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    const std::string& name() const { return name_; }
    void start();
    // Runs the step again now (or as soon as the one running ends).
    void wake();
    // Asks the loop to end and joins it (waiting for a step in progress).
    void stop();
    // Like stop(), but gives up after `timeout`; false when the step did not
    // end by then (the thread is then still there: the caller ends the
    // process without it).
    bool stop_within(std::chrono::milliseconds timeout);
    bool running() const;

private:
    void run();

    const std::string name_;
    const std::chrono::milliseconds period_;
    const std::function<void()> step_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    bool woken_ = false;
    bool stopping_ = false;
    bool ended_flag_ = true;
    std::thread thread_;
};
