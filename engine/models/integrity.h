#pragma once
// The integrity sidecar ".kavrel-integrity.json" that the resource manager
// writes into every folder it installs: each file of the installation with
// its size and SHA-256 digest. Sealing records every regular file below the
// folder (links and other kinds are not followed nor recorded); the cheap check
// before each use compares sizes, the full check compares every digest and
// also refuses files the seal did not record.
//
// A sidecar lies beside what it describes and can be rewritten with it, so
// native code does not rest on it alone: the service signs the listing of
// what a native-code download installs (contents_text) with the key that
// signs the manifest, the manifest entry carries that signature, the seal
// keeps it, and a library loads only from a folder whose seal verifies under
// the build's resource signing key.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/minisign.h"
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
  // The service's minisign signature of contents_text(*this), kept from the
  // manifest entry of a native-code download; "signature" in the sidecar, not
  // written when absent.
  std::optional<std::string> signature;
  bool operator==(const IntegrityRecord&) const = default;
};

struct IntegrityError {
  std::string message;
  const std::string& text() const noexcept { return message; }
};

inline constexpr std::uint32_t kSchemaVersion = 1;

// The SHA-256 of a file's contents as 64 lower-case hex digits, read in 64 KiB
// pieces.
std::expected<std::string, IntegrityError> hash_file(const std::filesystem::path& file);

// Records every regular file below `folder` (sorted by path in byte order,
// "/" between parts, the sidecar itself left out) and writes the sidecar with
// a flushed atomic replacement. Nothing is written when a file cannot be read.
std::expected<IntegrityRecord, IntegrityError> seal(const std::filesystem::path& folder, std::string_view resource_id,
                                                    std::string_view version);
// The same, taking the digest of a file from `known` when an entry names its
// path and its size, instead of reading the file: for files whose digest was
// just computed from exactly these bytes (a download checked as it was written).
std::expected<IntegrityRecord, IntegrityError> seal(const std::filesystem::path& folder, std::string_view resource_id,
                                                    std::string_view version, std::span<const FileRecord> known);
// The pretty sidecar text of a record.
std::expected<std::string, IntegrityError> sidecar_text(const IntegrityRecord& record);

// Writes `bytes` as the sidecar at `sidecar_path` with a flushed atomic
// replacement, creating its folder first; a path without a parent folder is
// refused ("io error at <path>: no parent").
std::expected<void, IntegrityError> write_sidecar(const std::filesystem::path& sidecar_path, std::string_view bytes);

// After files of a sealed folder were renamed: each recorded path the rule
// renames, whose old file is gone and whose new name is a regular file, is
// recorded under the new name (size, digest and recorded_at kept), and the
// sidecar is written again, sorted. The number of entries renamed (0, and
// nothing written, without a sidecar or without a rename).
using RenamingRule = std::function<std::optional<std::string>(std::string_view file)>;
std::expected<std::size_t, IntegrityError> rewrite_sidecar(const std::filesystem::path& folder,
                                                            const RenamingRule& rule);

// None when `folder` holds no sidecar; an error when it cannot be read or does
// not parse as a record (a schema above 1: "schema version N not supported
// (max 1)") (every field is required, each file gives path, size
// and sha256; a file path that is absolute or climbs out with ".." is refused).
std::expected<std::optional<IntegrityRecord>, IntegrityError> read_sidecar(const std::filesystem::path& folder);

// The file to check for a recorded path: the recorded name when it exists,
// else the name the storage roles have given that file since (for a resource
// with a renaming rule) when that exists, else the recorded name.
std::filesystem::path locate_file(const IntegrityRecord& record, const std::filesystem::path& folder,
                                  std::string_view recorded);

// Compares every recorded size with the file under `folder`, in record order;
// the first problem: "file missing: <path>", "io error at <path>: <error>" or
// "size mismatch for <path>: recorded <n> but on disk <m>".
std::expected<void, IntegrityError> verify_sizes(const IntegrityRecord& record, const std::filesystem::path& folder);

// What was installed, checked whole: the record names `resource_id`, every
// recorded file has its size and digest ("sha256 mismatch for <path>: recorded
// <a> but on disk <b>"), and no regular file lies in the folder that the seal
// did not record ("file not recorded: <path>"), nor a link or other entry
// ("unexpected entry: <path>").
std::expected<void, IntegrityError> verify_contents(const IntegrityRecord& record, const std::filesystem::path& folder,
                                                    std::string_view resource_id);

// The entries part of verify_contents alone: no regular file lies in the folder
// that the seal did not record ("file not recorded: <path>"), nor a link or
// other entry ("unexpected entry: <path>"). Reads no file's contents.
std::expected<void, IntegrityError> verify_entries(const IntegrityRecord& record, const std::filesystem::path& folder);

// The listing of an installation that the service signs: the line
// "kavrel-contents 1", then "id <resource id>" and "version <version>", then
// one line per file in path order, "<sha256> <size> <byte length of the
// path>:<path>", each line ending in "\n".
std::string contents_text(std::string_view resource_id, std::string_view version,
                          const std::vector<FileRecord>& files);
std::string contents_text(const IntegrityRecord& record);

// Nothing when the record carries a signature of its contents_text by `key`;
// else "no signature of the contents of <id>", "this build has no resource
// signing key" or "contents signature of <id>: <why>".
std::expected<void, IntegrityError> verify_signature(const IntegrityRecord& record,
                                                     const std::optional<crypto::PublicKey>& key);

// The build's resource signing key (the one that checks the manifest and
// native code); none in a build without one.
std::optional<crypto::PublicKey> resource_signing_key();

// A file about to be loaded as native code, checked against the seal of the
// installed folder that holds it: the nearest folder, from the file's own up
// to (not including) `store_root`, that has a sidecar. That whole folder must
// match its seal, since a library loads its siblings next. Both paths are
// resolved first, so a link cannot lead the check away from the file loaded.
// The seal must carry the service's signature of that folder's contents,
// verified under `key` (the build's resource signing key unless given).
// The sealed folder, or the first problem: "<file> is not below <root>",
// "no integrity seal for <file>", a sidecar that cannot be read,
// verify_contents's text or verify_signature's.
std::expected<std::filesystem::path, IntegrityError> verify_sealed_file(const std::filesystem::path& store_root,
                                                                        const std::filesystem::path& file);
std::expected<std::filesystem::path, IntegrityError> verify_sealed_file(const std::filesystem::path& store_root,
                                                                        const std::filesystem::path& file,
                                                                        const std::optional<crypto::PublicKey>& key);

}  // namespace kavrel::models::integrity

KAVREL_JSON_DECLARE(kavrel::models::integrity::FileRecord);
KAVREL_JSON_DECLARE(kavrel::models::integrity::IntegrityRecord);
