#pragma once
// The installation record, install.json in the updater's data folder: a random
// identity of this installation plus a few per-installation facts that other
// parts of the application keep there (update channel, onboarding, interface
// language). Every read-modify-write of the file holds record_lock().
//
//   std::lock_guard lock(install_id::record_lock());
//   auto record = install_id::load_or_create_locked(dir);
//   ... change only your own members ...
//   install_id::write(dir / install_id::kFileName, *record);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/records/install_record.h"
#include "core/json/io.h"

namespace kavrel::client::install_id {

inline constexpr const char* kFileName = "install.json";
inline constexpr std::uint32_t kSchemaVersion = kInstallRecordSchema;

using client::AccountUiLanguage;
using client::InstallRecord;

struct InstallError {
  std::string message;  // the top-level text, e.g. "reading /x/install.json"
  std::string cause;    // the system's reason, may be empty
  // "message: cause" (or the message alone).
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

// The process-wide lock of every read-modify-write of install.json.
std::mutex& record_lock();

// The updater's data folder (the folder of install.json); creates nothing.
// Fails with "could not determine OS local data directory".
std::expected<std::filesystem::path, InstallError> default_data_dir();

// The record of `dir`/install.json, or nothing when it is missing or unreadable.
// Takes no lock, creates and writes nothing.
std::optional<InstallRecord> read(const std::filesystem::path& dir);

// The record of `dir`, creating the folder (0700) and the file when missing and
// regenerating an unreadable file, kept aside first as
// "install.json.corrupt-<time>"; migrates an older schema. A file gone while
// the application runs (its data folder deleted) is written back from the
// record this process last read or wrote there (held()), so the identity and
// the onboarding stay. The _locked form is for a caller that holds record_lock().
std::expected<InstallRecord, InstallError> load_or_create(const std::filesystem::path& dir);
std::expected<InstallRecord, InstallError> load_or_create_locked(const std::filesystem::path& dir);

// Writes the record to `file` (the folder's install.json) through
// "install.json.tmp" and a rename (retried with growing waits, then written in
// place). The caller holds record_lock().
std::expected<void, InstallError> write(const std::filesystem::path& file, const InstallRecord& record);

// The record this process last read or wrote in `dir`; none before it did.
// The caller holds record_lock().
std::optional<InstallRecord> held(const std::filesystem::path& dir);

// The file's text form: two-space indentation, keys in record order, nulls written.
std::string to_file_text(const InstallRecord& record);
// Parses the file's text; the reader's error with its line and column when it is unreadable.
std::expected<InstallRecord, std::string> parse(std::string_view text);

// The identity servers see: SHA-256 of "<install_id>:<channel word>", as 64
// lower-case hexadecimal digits (it changes with the channel).
std::string hashed_id_for_network(std::string_view install_id, UpdateChannel channel);

// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string utc_now_text();

}  // namespace kavrel::client::install_id
