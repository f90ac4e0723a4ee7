#pragma once
// The errors of the resource manager: `ResourceError` for every operation of
// the manager, its store, manifest and installation, and `AcquireError` for
// what a model loader waiting for a resource sees. Each carries its data and
// builds its shown text from it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::resources {

struct ResourceError {
  enum class Kind : std::uint8_t {
    Network,                      // message: the HTTP client's text
    Server,                       // number: status; message
    Offline,
    Timeout,                      // number: seconds
    ManifestParse,                // message
    IncompatibleManifestVersion,  // number: got; number2: expected
    ManifestNotAvailable,
    NotFound,                     // resource_id
    InvalidState,                 // resource_id; actual; expected
    UnmetDependencies,            // resource_id; ids: missing
    CircularDependency,           // ids: the cycle
    DownloadFailed,               // resource_id; message
    DownloadCancelled,            // resource_id
    UrlExpired,                   // resource_id
    RefreshFailed,                // resource_id; message
    ChecksumMismatch,             // resource_id; expected; actual
    FileCorrupted,                // message
    Io,                           // message: the system's text
    Storage,                      // message
    InsufficientDiskSpace,        // number: needed; number2: available
    InvalidPath,                  // message
    InvalidResourceId,            // message
    Json,                         // message: the JSON reader's text
    NotInitialized,
    AlreadyInitialized,
    Cancelled,
    Internal,                     // message
  };

  Kind kind = Kind::Internal;
  std::string resource_id;
  std::string message;
  std::string expected;
  std::string actual;
  std::vector<std::string> ids;
  std::uint64_t number = 0;
  std::uint64_t number2 = 0;

  // "Network error: ...", "Server error: 503 - busy", "Manifest not available", ...
  std::string text() const;
  // Worth another attempt: the network, offline, time-out and expired-address
  // errors and server errors of status 500 and above.
  bool is_retryable() const noexcept;

  static ResourceError network(std::string text);
  static ResourceError server(std::uint16_t status, std::string message);
  static ResourceError offline();
  static ResourceError timeout(std::uint64_t seconds);
  static ResourceError manifest_parse(std::string message);
  static ResourceError incompatible_manifest_version(std::uint32_t got, std::uint32_t expected);
  static ResourceError manifest_not_available();
  static ResourceError not_found(std::string id);
  static ResourceError invalid_state(std::string id, std::string actual, std::string expected);
  static ResourceError unmet_dependencies(std::string id, std::vector<std::string> missing);
  static ResourceError circular_dependency(std::vector<std::string> cycle);
  static ResourceError download_failed(std::string id, std::string message);
  static ResourceError download_cancelled(std::string id);
  static ResourceError url_expired(std::string id);
  static ResourceError refresh_failed(std::string id, std::string message);
  static ResourceError checksum_mismatch(std::string id, std::string expected, std::string actual);
  static ResourceError file_corrupted(std::string message);
  static ResourceError io(std::string text);
  static ResourceError storage(std::string message);
  static ResourceError insufficient_disk_space(std::uint64_t needed, std::uint64_t available);
  static ResourceError invalid_path(std::string message);
  static ResourceError invalid_resource_id(std::string message);
  static ResourceError json(std::string text);
  static ResourceError not_initialized();
  static ResourceError already_initialized();
  static ResourceError cancelled();
  static ResourceError internal(std::string message);
};

// What an acquisition reports. Callers of the resource port switch on `kind`
// and show `text`, which the factories below build.
struct AcquireError {
  enum class Kind : std::uint8_t {
    NotFoundInManifest,    // "Resource <id> not found in manifest"
    AlreadyBeingAcquired,  // "Resource <id> is already being acquired"
    // The resource store is not part of this engine.
    NotAvailable,
    Other,
    NotInitialized,        // "ResourceManager not initialized"
    ManifestNotAvailable,  // "Manifest not available"
    Timeout,               // waited too long without progress
    DownloadFailed,
    Incomplete,            // installed, but the folder lacks what the loader needs
    Resource,              // a ResourceError on the way, by its text
  };
  Kind kind = Kind::Other;
  std::string text;
  std::string resource_id;
  bool recoverable = false;  // DownloadFailed

  AcquireError() = default;
  AcquireError(Kind k, std::string shown) : kind(k), text(std::move(shown)) {}

  // The text shown for the error.
  const std::string& fmt() const noexcept { return text; }

  static AcquireError not_initialized();
  static AcquireError manifest_not_available();
  static AcquireError not_in_manifest(std::string id);
  // `seconds` without progress; `state` the display text of the last state seen.
  static AcquireError timeout(std::string id, std::uint64_t seconds, std::string_view state);
  static AcquireError download_failed(std::string id, std::string_view message, bool recoverable);
  static AcquireError incomplete(std::string id, const std::filesystem::path& path);
  static AcquireError already_acquiring(std::string id);
  static AcquireError resource(std::string id, std::string_view message);
  // The acquisition of `id` failed with `error`: the manifest and
  // not-initialised errors keep their kind, "not found" names `id`, every other
  // error becomes Resource with its text.
  static AcquireError from_resource_error(std::string id, ResourceError error);
};

}  // namespace kavrel::resources
