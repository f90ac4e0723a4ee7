/*
 * Moves log lines from the calling threads to one writer thread through a bounded queue. log()
 * appends under the mutex and wakes run(), which takes the whole queue at once and writes it with
 * the mutex released. Two running counts, queued and settled, let drain() tell when earlier lines
 * are done.
 */
#include "core/log/queued_sink.h"

#include <pthread.h>

#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/sink.h>

namespace kavrel::log {

// A limit of 0 becomes 1, since log() would otherwise pop from an empty queue.
QueuedSink::QueuedSink(std::shared_ptr<spdlog::sinks::sink> sink, std::size_t limit, std::string logger_name)
    : sink_(std::move(sink)), limit_(limit == 0 ? 1 : limit), logger_name_(std::move(logger_name)) {
  thread_ = std::thread([this] { run(); });
}

QueuedSink::~QueuedSink() {
  {
    std::lock_guard lock(m_);
    closing_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void QueuedSink::log(spdlog::level::level_enum level, std::string_view text) {
  // Time and thread id are taken here because the writer runs later on another thread.
  Line line{level, spdlog::log_clock::now(), spdlog::details::os::thread_id(), std::string(text)};
  {
    std::lock_guard lock(m_);
    if (lines_.size() >= limit_) {
      lines_.pop_front();
      ++dropped_;
      // A dropped line counts as settled, or drain() would wait for a line that is never written.
      ++settled_;
    }
    lines_.push_back(std::move(line));
    ++queued_;
  }
  cv_.notify_one();
}

bool QueuedSink::drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(m_);
  // Fixed at entry, so lines queued during the wait do not prolong it.
  const std::uint64_t target = queued_;
  return settled_cv_.wait_for(lock, bound, [this, target] { return settled_ >= target; });
}

std::size_t QueuedSink::dropped() const {
  std::lock_guard lock(m_);
  return dropped_;
}

void QueuedSink::run() {
  ::pthread_setname_np(::pthread_self(), "kavrel-log");
  std::deque<Line> batch;
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !lines_.empty(); });
    if (lines_.empty()) break;  // closing, and all is written
    // The limit covers only waiting lines: while a batch is written, up to limit_ more can queue.
    batch.swap(lines_);
    lock.unlock();
    for (const Line& line : batch) {
      spdlog::details::log_msg msg(line.time, spdlog::source_loc{}, logger_name_, line.level,
                                   spdlog::string_view_t(line.text.data(), line.text.size()));
      msg.thread_id = line.thread_id;
      try {
        sink_->log(msg);
      } catch (...) {
        // A line the sink cannot write is lost; the ones after it are still written.
      }
    }
    const std::size_t written = batch.size();
    batch.clear();  // the lines' memory goes back outside the lock
    lock.lock();
    settled_ += written;
    settled_cv_.notify_all();
  }
}

}  // namespace kavrel::log
