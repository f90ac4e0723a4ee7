#pragma once
// A size-rolled log file for spdlog: lines go to "<dir>/<base>"; before a line
// would take it past the size limit the file becomes "<base>.1", older ones
// shift up ("<base>.1" -> "<base>.2", ...) and the oldest beyond the kept count
// is dropped. Every file of the set begins with the base name. Files are
// created 0600. Internal to kavrel_log.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace kavrel::log {

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::expected<std::shared_ptr<RollingFileSink>, std::string> open(
      const std::filesystem::path& dir, const std::string& base_name, std::size_t max_bytes,
      std::size_t max_old_files);
  ~RollingFileSink() override;

  RollingFileSink(const RollingFileSink&) = delete;
  RollingFileSink& operator=(const RollingFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}  // every line is written straight to the file

 private:
  RollingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t max_old_files)
      : path_(std::move(path)), max_bytes_(max_bytes), max_old_files_(max_old_files) {}
  std::expected<void, std::string> open_current();
  void roll();
  std::filesystem::path numbered(std::size_t n) const;

  std::filesystem::path path_;
  std::size_t max_bytes_;
  std::size_t max_old_files_;
  int fd_ = -1;
  std::size_t size_ = 0;
  bool reported_error_ = false;
};

}  // namespace kavrel::log
