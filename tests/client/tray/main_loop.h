#pragma once
// A stand-in for the application's main thread: one thread that runs the jobs
// handed to it in order. Stopping it drops the jobs still queued, unrun, as an
// ended event loop does.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kavrel::client::tray::testing {

class MainLoop {
 public:
  MainLoop() : thread_([this] { loop(); }) { id_ = thread_.get_id(); }
  ~MainLoop() { stop(); }

  void post(std::function<void()> job) {
    std::lock_guard g(m_);
    if (stopped_) return;  // dropped: the job is destroyed unrun
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }
  bool on_main() const { return std::this_thread::get_id() == id_; }
  std::thread::id id() const { return id_; }
  // Runs `f` on the loop and waits for it.
  template <class F>
  auto run(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard g(m_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_all();
    }
    thread_.join();
    std::lock_guard g(m_);
    dropped.swap(jobs_);
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::thread::id id_;  // set once the thread exists
  std::thread thread_;
};

}  // namespace kavrel::client::tray::testing
