#pragma once
// Threads for work that must not hold a runtime worker: calls into the host, file and network
// waits. Threads start on demand up to a cap and retire after sitting idle for the keep-alive.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::runtime::detail {

class BlockingPool {
 public:
  BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds keep_alive);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `job`. When the pool is shut down (or no thread can be started at all) the job is
  // handed back unrun, so the caller can complete it as aborted.
  std::move_only_function<void()> submit(std::move_only_function<void()> job);

  // Drops queued jobs, then waits for running ones to return. Idempotent.
  void shutdown();

  std::size_t thread_count() const;

  // Whether the calling thread is one of this pool's.
  bool runs_this_thread() const noexcept;

 private:
  void run(std::list<std::thread>::iterator self);
  void reap(std::unique_lock<std::mutex>& lock);

  const std::string name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> retired_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace kavrel::runtime::detail
