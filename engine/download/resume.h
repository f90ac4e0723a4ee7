#pragma once
// Partial downloads and their resume records in the downloads folder: their
// names, the record's file form, the decision whether what lies on disk can be
// continued, and the sweep of downloads nobody continued.
//
// Every operation here blocks on the file system: callers on the runtime run
// them on its blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/download/download_error.h"
#include "engine/download/download_task.h"
#include "engine/download/timestamp.h"

namespace kavrel::download {

struct ResumeMetadata {
  std::string resource_key;
  std::string download_url;
  UrlType url_type = UrlType::Cdn;
  std::optional<UtcTime> url_expires_at;
  std::uint64_t expected_size = 0;
  std::string expected_checksum;
  std::uint64_t bytes_downloaded = 0;  // the start of the partial file this record vouches for
  UtcTime started_at{};
  UtcTime last_updated_at{};
  std::optional<std::string> etag;
  std::uint32_t retry_count = 0;
  std::filesystem::path dest_dir;
  std::optional<std::string> filename;

  // A new record for `task`: nothing downloaded, no ETag, both times now.
  static ResumeMetadata for_task(const DownloadTask& task);
  // Reads a record file's bytes; the reader's message on failure.
  static std::expected<ResumeMetadata, std::string> from_slice(std::string_view bytes);
  // The file form: two-space indented JSON, keys in declaration order, no
  // line break after the closing brace. Fails when dest_dir is not UTF-8.
  std::expected<std::string, std::string> to_text() const;
  // True from five minutes before a stated expiry on.
  bool is_url_expired(UtcTime now = utc_now()) const;

  bool operator==(const ResumeMetadata&) const = default;
};

struct StaleSweep {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> errors;  // "<key>: <error text>"
};

// Holds a key's lock file for as long as it lives: one download of a key at a
// time across every process that shares the downloads folder.
class KeyLock {
 public:
  KeyLock() = default;
  KeyLock(KeyLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  KeyLock& operator=(KeyLock&& o) noexcept;
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  ~KeyLock();

 private:
  friend class ResumeManager;
  int fd_ = -1;
  std::filesystem::path path_;
};

class ResumeManager {
 public:
  explicit ResumeManager(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const noexcept { return dir_; }

  // The file name stem of a key: "/" becomes "_"; "_", "\", ":", "%" and
  // control bytes are percent-escaped, so distinct keys never share files
  // ("asr/zipformer-zh" gives "asr_zipformer-zh").
  static std::string safe_name(std::string_view resource_key);
  std::filesystem::path partial_path(std::string_view resource_key) const;
  std::filesystem::path meta_path(std::string_view resource_key) const;

  std::filesystem::path lock_path(std::string_view resource_key) const;

  std::expected<void, DownloadError> ensure_dir() const;
  // Takes the key's lock without waiting: AlreadyDownloading while another
  // download of the key (in this process or another) holds it.
  std::expected<KeyLock, DownloadError> lock(std::string_view resource_key) const;
  // Replaces the record atomically, flushed to disk before the rename.
  std::expected<void, DownloadError> save_metadata(const ResumeMetadata& record) const;
  // None when there is no record file.
  std::expected<std::optional<ResumeMetadata>, DownloadError> load_metadata(std::string_view resource_key) const;
  // The record to continue from, or none (what cannot be continued is removed).
  std::expected<std::optional<ResumeMetadata>, DownloadError> load_resumable(std::string_view resource_key) const;
  // Removes the partial file, then the record; removing nothing succeeds.
  std::expected<void, DownloadError> cleanup(std::string_view resource_key) const;
  // Removes downloads whose record was last updated more than `max_age_days`
  // whole days ago (`default_days` when none).
  std::expected<StaleSweep, DownloadError> cleanup_stale(std::optional<std::uint32_t> max_age_days,
                                                         std::uint32_t default_days, UtcTime now = utc_now()) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kavrel::download
