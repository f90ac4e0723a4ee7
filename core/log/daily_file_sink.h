#pragma once
// A daily log file for spdlog: lines go to "<dir>/<base>.<YYYY-MM-DD>" named
// after the UTC date; the first line at or after UTC midnight opens the next
// day's file. Before a file is opened, when a limit is set, the oldest regular
// files whose names begin with the base name are deleted (by creation time)
// until, with the new file, no more than the limit remain. Files are appended
// to and created 0600. Internal to kavrel_log.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace kavrel::log {

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `max_files` 0: no limit. `clock` empty: the system clock.
  static std::expected<std::shared_ptr<DailyFileSink>, std::string> open(const std::filesystem::path& dir,
                                                                        const std::string& base_name,
                                                                        std::size_t max_files, Clock clock);
  ~DailyFileSink() override;

  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  // "<base>.<YYYY-MM-DD>" for the UTC day of `t`.
  static std::string file_name(const std::string& base_name, std::chrono::system_clock::time_point t);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  DailyFileSink(std::filesystem::path dir, std::string base, std::size_t max_files, Clock clock)
      : dir_(std::move(dir)), base_(std::move(base)), max_files_(max_files), clock_(std::move(clock)) {}
  std::expected<void, std::string> open_for(std::chrono::system_clock::time_point now);
  void prune();

  std::filesystem::path dir_;
  std::string base_;
  std::size_t max_files_;
  Clock clock_;
  int fd_ = -1;
  std::chrono::sys_days day_{};
  bool reported_error_ = false;
};

}  // namespace kavrel::log
