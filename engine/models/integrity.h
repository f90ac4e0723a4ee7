#pragma once
// The integrity sidecar ".kavrel-integrity.json" that the resource manager
// writes into every folder it installs: each file of the installation with
// its size and SHA-256 digest. Model checks only read it and compare sizes;
// digests are never computed here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/io.h"

namespace kavrel::models::integrity {

inline constexpr std::string_view kSidecarName = ".kavrel-integrity.json";
// A sidecar larger than this is refused unread.
inline constexpr std::size_t kMaxSidecarBytes = std::size_t{4} << 20;

struct FileRecord {
  std::string path;  // relative to the folder that holds the sidecar
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const FileRecord&) const = default;
};

struct IntegrityRecord {
  std::uint32_t schema_version = 0;
  std::string resource_id;
  std::string version;
  std::string recorded_at;  // RFC 3339, as the writer put it
  std::vector<FileRecord> files;
  bool operator==(const IntegrityRecord&) const = default;
};

struct IntegrityError {
  std::string message;
  const std::string& text() const noexcept { return message; }
};

// None when `folder` holds no sidecar; an error when it cannot be read or does
// not parse as a record (every field is required, each file gives path, size
// and sha256; a file path that is absolute or climbs out with ".." is refused).
std::expected<std::optional<IntegrityRecord>, IntegrityError> read_sidecar(const std::filesystem::path& folder);

// Compares every recorded size with the file under `folder`, in record order;
// the first problem: "file missing: <path>", "io error at <path>: <error>" or
// "size mismatch for <path>: recorded <n> but on disk <m>".
std::expected<void, IntegrityError> verify_sizes(const IntegrityRecord& record, const std::filesystem::path& folder);

}  // namespace kavrel::models::integrity

KAVREL_JSON_DECLARE(kavrel::models::integrity::FileRecord);
KAVREL_JSON_DECLARE(kavrel::models::integrity::IntegrityRecord);
