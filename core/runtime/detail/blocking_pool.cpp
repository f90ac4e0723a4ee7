#include "core/runtime/detail/blocking_pool.h"

#include "core/runtime/thread_name.h"

#include <system_error>

namespace kavrel::runtime::detail {

namespace {
thread_local const BlockingPool* tls_pool_of = nullptr;
}  // namespace

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads,
                           std::chrono::milliseconds keep_alive)
    : name_(std::move(thread_name)), max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(m_);
  return live_;
}

// Joins threads that have retired. They have left the lock for good, so joining is short.
void BlockingPool::reap(std::unique_lock<std::mutex>& lock) {
  if (retired_.empty()) return;
  std::list<std::thread> done;
  for (auto it : retired_) done.splice(done.end(), threads_, it);
  retired_.clear();
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

std::move_only_function<void()> BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(m_);
  reap(lock);
  if (closed_) return job;
  jobs_.push_back(std::move(job));
  // Every queued job needs a thread of its own: idle threads take one each, the rest get new ones.
  if (jobs_.size() > idle_ && live_ < max_threads_) {
    try {
      auto it = threads_.emplace(threads_.end());
      try {
        *it = std::thread([this, it] { run(it); });
        ++live_;
      } catch (...) {
        threads_.erase(it);
        throw;
      }
    } catch (const std::system_error&) {
      if (live_ == 0) {
        // Nothing would ever run it.
        auto back = std::move(jobs_.back());
        jobs_.pop_back();
        return back;
      }
      // The running threads will get to it.
    }
    return nullptr;
  }
  cv_.notify_one();
  return nullptr;
}

bool BlockingPool::runs_this_thread() const noexcept { return tls_pool_of == this; }

void BlockingPool::run(std::list<std::thread>::iterator self) {
  set_current_thread_name(name_);
  tls_pool_of = this;
  std::unique_lock lock(m_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures go away outside the lock
      lock.lock();
      continue;
    }
    if (closed_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, keep_alive_, [this] { return closed_ || !jobs_.empty(); });
    --idle_;
    if (!woke) break;
  }
  --live_;
  if (!closed_) retired_.push_back(self);
}

void BlockingPool::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  std::list<std::thread> all;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    dropped.swap(jobs_);
    all.swap(threads_);
    retired_.clear();
  }
  cv_.notify_all();
  dropped.clear();  // completes their tasks as aborted
  for (auto& t : all)
    if (t.joinable()) t.join();
}

}  // namespace kavrel::runtime::detail
