#include "watch/worker_pool.hpp"

#include <utility>

namespace taskdrop::tool {

WorkerPool::WorkerPool(std::size_t threads, std::function<void()> done)
    : done_(std::move(done)) {
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    wanted_.notify_all();
    for (auto &t : threads_)
        t.join();
}

void WorkerPool::run(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wanted_.notify_one();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wanted_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        if (done_) done_();
    }
}

} // namespace taskdrop::tool
