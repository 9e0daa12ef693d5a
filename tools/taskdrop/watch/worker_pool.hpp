// Threads that do a consumer's work on files of a share, where each step
// waits for a round trip to the server: several files in flight at once, so
// that the waits overlap. Jobs run in the order given, each on whichever
// thread is free.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace taskdrop::tool {

class WorkerPool {
  public:
    // `done` runs on the worker after each job (it wakes the consumer).
    WorkerPool(std::size_t threads, std::function<void()> done);
    // Runs the jobs given, then ends the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void run(std::function<void()> job);
    std::size_t threads() const { return threads_.size(); }

  private:
    void work();

    std::function<void()> done_;
    std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

} // namespace taskdrop::tool
