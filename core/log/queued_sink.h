#pragma once
// The log file's writer: the caller only queues a line and one thread of its
// own writes the queue to the file sink, so a slow disk never holds up the
// code that logs. The queue is bounded (when it is full the oldest waiting
// line goes) and takes memory only for the lines that wait: a writer sized
// for a burst of a hundred thousand lines costs nothing while the log is quiet.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/common.h>

namespace spdlog::sinks {
class sink;
}

namespace kavrel::log {

class QueuedSink {
 public:
  QueuedSink(std::shared_ptr<spdlog::sinks::sink> sink, std::size_t limit, std::string logger_name);
  QueuedSink(const QueuedSink&) = delete;
  QueuedSink& operator=(const QueuedSink&) = delete;
  // Writes every line still waiting, then stops the thread.
  ~QueuedSink();

  // Queues one line with the caller's time and thread id.
  void log(spdlog::level::level_enum level, std::string_view text);

  // Lines dropped because the queue was full, since the start.
  std::size_t dropped() const;

  // Waits until every line queued before the call has been handed to the
  // file sink (or dropped), at most `bound`; true when they all were.
  bool drain(std::chrono::milliseconds bound);

 private:
  struct Line {
    spdlog::level::level_enum level;
    spdlog::log_clock::time_point time;
    std::size_t thread_id;
    std::string text;
  };
  void run();

  std::shared_ptr<spdlog::sinks::sink> sink_;
  const std::size_t limit_;
  const std::string logger_name_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  std::size_t dropped_ = 0;
  std::uint64_t queued_ = 0;   // lines queued since the start
  std::uint64_t settled_ = 0;  // of those, written or dropped
  std::condition_variable settled_cv_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace kavrel::log
