#pragma once
// Whole-file replacement of the resource store's JSON state files, run on the
// blocking pool. The store hands over the serialised document, the target and
// the target's folder and awaits the outcome: a reader of the target sees the
// old document or the new one, never a mix, and the new one is on stable
// storage (data before the rename, the folder after it) when this succeeds. A
// missing folder is created again (mode 0700).
//
// Failure texts, which the store reports as its storage error:
//   "Failed to create temp file: {os text}"  (also for a folder that is no folder or cannot be made)
//   "Failed to write temp file: {os text}"
//   "Failed to persist file: {os text}"      (the rename, or flushing the folder after it)
//   "Invalid file path: no parent directory"
//   "Task join error: {runtime text}"        (the blocking task did not complete)
// No temporary file is left behind after a failure.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/fs/error.h"
#include "core/runtime/runtime.h"

namespace kavrel::store {

// The blocking part: replaces `target` (which lies in `folder`) with `bytes`.
std::expected<void, std::string> persist_atomic(const std::filesystem::path& folder,
                                                const std::filesystem::path& target, const std::string& bytes);

// The same on the blocking pool of `rt`. The folder is the target's parent.
boost::asio::awaitable<std::expected<void, std::string>> write_atomic(runtime::Runtime& rt,
                                                                      std::filesystem::path target,
                                                                      std::string bytes);

// The store's text for a failed replacement of `target`.
std::string write_failure_text(const fs::FsError& error, const std::filesystem::path& target);

}  // namespace kavrel::store
