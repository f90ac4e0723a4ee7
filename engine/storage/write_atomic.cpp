#include "engine/storage/write_atomic.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "core/runtime/blocking.h"

namespace kavrel::store {
namespace {

std::string os_text(int err) { return err != 0 ? std::string(std::strerror(err)) : std::string("unknown error"); }

}  // namespace

std::string write_failure_text(const fs::FsError& error, const std::filesystem::path& target) {
  switch (error.code) {
    case fs::FsErrc::invalid_path: return "Invalid file path: no parent directory";
    case fs::FsErrc::create_temp:
    case fs::FsErrc::create_dir:
    case fs::FsErrc::not_a_directory:
    case fs::FsErrc::not_owned:
    case fs::FsErrc::not_found: return "Failed to create temp file: " + os_text(error.sys_errno);
    case fs::FsErrc::rename: return "Failed to persist file: " + os_text(error.sys_errno);
    // The data is flushed under the target's name, the folder after the rename under its own.
    case fs::FsErrc::sync:
      if (error.path != target) return "Failed to persist file: " + os_text(error.sys_errno);
      return "Failed to write temp file: " + os_text(error.sys_errno);
    default: return "Failed to write temp file: " + os_text(error.sys_errno);
  }
}

std::expected<void, std::string> persist_atomic(const std::filesystem::path& folder,
                                                const std::filesystem::path& target, const std::string& bytes) {
  // A store folder removed while the engine runs (the player deleted the data folder) is made
  // again, private, so that the state in memory reaches the disk instead of every later change
  // failing; a path that is there but no folder is refused.
  std::error_code ec;
  auto st = std::filesystem::status(folder, ec);
  if (!std::filesystem::exists(st)) {
    if (auto made = fs::create_dirs_private(folder); !made)
      return std::unexpected("Failed to create temp file: " + os_text(made.error().sys_errno));
    KLOG_WARN("[resource] the store folder {} was missing; created it again", text::lossy_utf8(folder.native()));
  } else if (!std::filesystem::is_directory(st)) {
    return std::unexpected("Failed to create temp file: " + os_text(ENOTDIR));
  }
  auto written = fs::write_json_atomic(target, bytes);
  if (!written) return std::unexpected(write_failure_text(written.error(), target));
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> write_atomic(runtime::Runtime& rt,
                                                                      std::filesystem::path target,
                                                                      std::string bytes) {
  if (!target.has_parent_path() || !target.has_filename())
    co_return std::unexpected(std::string("Invalid file path: no parent directory"));
  std::filesystem::path folder = target.parent_path();
  // The closure goes to a named variable first: g++ 12 destroys temporaries of a co_await twice.
  auto work = [folder = std::move(folder), target = std::move(target), bytes = std::move(bytes)] {
    return persist_atomic(folder, target, bytes);
  };
  auto joined = co_await runtime::run_blocking(rt, std::move(work));
  if (!joined) co_return std::unexpected("Task join error: " + joined.error().message);
  co_return std::move(*joined);
}

}  // namespace kavrel::store
