#include "client/config/files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/log/log.h"
#include "platform/paths/paths.h"

namespace kavrel::config {
namespace {

namespace stdfs = std::filesystem;

std::string errno_text(int e) { return e == 0 ? std::string() : std::generic_category().message(e); }

std::string fs_cause(const fs::FsError& e) {
  std::string cause = errno_text(e.sys_errno);
  if (cause.empty()) cause = e.message();
  return cause;
}

std::string_view step_of(fs::FsErrc code) {
  switch (code) {
    case fs::FsErrc::create_dir:
    case fs::FsErrc::not_a_directory:
    case fs::FsErrc::not_owned: return "creating data dir";
    case fs::FsErrc::write: return "writing tmp";
    case fs::FsErrc::sync: return "fsyncing tmp";
    case fs::FsErrc::rename: return "renaming tmp into place";
    default: return "creating tmp file";
  }
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::optional<stdfs::path> data_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::nullopt;
  return paths->data_dir;
}

std::optional<stdfs::path> updater_data_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::nullopt;
  return paths->updater_dir;
}

std::mutex& settings_files_lock() {
  static std::mutex m;
  return m;
}

std::string StepError::message() const {
  if (cause.empty()) return context;
  return context + ": " + cause;
}

std::expected<void, StepError> write_settings_file(const stdfs::path& dir, std::string_view name,
                                                   std::string_view text) {
  if (auto made = fs::create_dirs_private(dir); !made) {
    return std::unexpected(StepError{"creating data dir", fs_cause(made.error())});
  }
  if (auto written = fs::write_json_atomic(dir / name, text); !written) {
    return std::unexpected(StepError{std::string(step_of(written.error().code)), fs_cause(written.error())});
  }
  return {};
}

std::optional<stdfs::path> keep_aside(const stdfs::path& file, std::string_view why) {
  std::error_code ec;
  if (!stdfs::is_regular_file(stdfs::symlink_status(file, ec))) return std::nullopt;
  const std::string base = file.string() + ".corrupt-" + utc_stamp();
  stdfs::path target = base;
  for (int n = 2; stdfs::exists(stdfs::symlink_status(target, ec)) && n < 1000; ++n) {
    target = base + "-" + std::to_string(n);
  }
  if (std::rename(file.c_str(), target.c_str()) != 0) {
    const int e = errno;
    log::warn("[CONFIG] {} could not be read ({}) and could not be kept aside: {}", file.filename().string(), why,
              errno_text(e));
    return std::nullopt;
  }
  log::warn("[CONFIG] {} could not be read ({}); kept aside as {}", file.filename().string(), why, target.string());
  return target;
}

}  // namespace kavrel::config
