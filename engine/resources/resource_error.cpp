/*
 * Builds the error values of the resource manager and the words shown for them. A ResourceError
 * holds only a kind and its raw data; its factories fill the fields that kind uses, and text()
 * composes the sentence each time it is called. An AcquireError works the other way round: its
 * factories compose the text once and store it beside the kind. from_resource_error joins the two,
 * turning an error of the first sort into one a waiting loader can switch on. There is no shared
 * state, so a value can be built, copied and read in any order.
 */
#include "engine/resources/resource_error.h"

#include <utility>

#include "core/text/utf8.h"

namespace kavrel::resources {
namespace {

using K = ResourceError::Kind;

// ["a/x", "b/y"]: each element quoted with its quotes and backslashes escaped.
std::string shown_list(const std::vector<std::string>& items) {
  // An empty list gives "[]". Only the quote and the backslash are escaped, so the item a"b is
  // shown as "a\"b", while control characters such as line breaks pass through unchanged.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

// Fields left unset keep their defaults, empty strings and zero numbers. A factory that forgets a
// field its kind shows therefore yields a text with a gap or a 0 in it, not a failure.
ResourceError make(K kind) {
  ResourceError e;
  e.kind = kind;
  return e;
}
ResourceError with_message(K kind, std::string message) {
  ResourceError e = make(kind);
  e.message = std::move(message);
  return e;
}
// The message may be left out for kinds whose text names only the id, such as NotFound or
// UrlExpired.
ResourceError with_id(K kind, std::string id, std::string message = {}) {
  ResourceError e = with_message(kind, std::move(message));
  e.resource_id = std::move(id);
  return e;
}

}  // namespace

// Each case must read the same fields its factory filled, so a change to one side needs the other
// changed too.
std::string ResourceError::text() const {
  // What the two numbers mean depends on the kind: a status, seconds, versions or bytes. They are
  // converted before the switch, and kinds without numbers ignore them.
  const auto n = std::to_string(number);
  const auto n2 = std::to_string(number2);
  switch (kind) {
    case K::Network: return "Network error: " + message;
    case K::Server: return "Server error: " + n + " - " + message;
    case K::Offline: return "Network is offline";
    case K::Timeout: return "Request timed out after " + n + " seconds";
    case K::ManifestParse: return "Failed to parse manifest: " + message;
    case K::IncompatibleManifestVersion: return "Incompatible manifest version: got " + n + ", expected " + n2;
    case K::ManifestNotAvailable: return "Manifest not available";
    case K::NotFound: return "Resource not found: " + resource_id;
    case K::InvalidState:
      return "Invalid resource state: " + resource_id + " is " + actual + ", expected " + expected;
    case K::UnmetDependencies: return "Unmet dependencies for " + resource_id + ": " + shown_list(ids);
    case K::CircularDependency: return "Circular dependency detected: " + shown_list(ids);
    case K::DownloadFailed: return "Download failed for " + resource_id + ": " + message;
    case K::DownloadCancelled: return "Download cancelled: " + resource_id;
    case K::UrlExpired: return "Download URL expired for " + resource_id;
    case K::RefreshFailed: return "Failed to refresh URL for " + resource_id + ": " + message;
    case K::ChecksumMismatch:
      return "Checksum mismatch for " + resource_id + ": expected " + expected + ", got " + actual;
    case K::FileCorrupted: return "File corrupted: " + message;
    case K::Io: return "IO error: " + message;
    case K::Storage: return "Storage error: " + message;
    case K::InsufficientDiskSpace: return "Insufficient disk space: need " + n + " bytes, have " + n2;
    case K::InvalidPath: return "Invalid path: " + message;
    case K::InvalidResourceId: return "Invalid resource ID (potential path traversal): " + message;
    case K::Json: return "JSON error: " + message;
    case K::NotInitialized: return "ResourceManager not initialized";
    case K::AlreadyInitialized: return "ResourceManager already initialized";
    case K::Cancelled: return "Operation cancelled";
    case K::Internal: return "Internal error: " + message;
  }
  // Reached only when kind matches no case above. A kind added to the enum without a case here
  // would be shown as an internal error.
  return "Internal error: " + message;
}

bool ResourceError::is_retryable() const noexcept {
  switch (kind) {
    case K::Network:
    case K::Offline:
    case K::Timeout:
    case K::UrlExpired: return true;
    // A 503 is worth another attempt, a 404 or 429 is not.
    case K::Server: return number >= 500;
    // A new kind counts as not retryable until it is listed above. DownloadFailed and
    // RefreshFailed end here too, whatever cause their message gives.
    default: return false;
  }
}

ResourceError ResourceError::network(std::string text) { return with_message(K::Network, std::move(text)); }
ResourceError ResourceError::server(std::uint16_t status, std::string message) {
  ResourceError e = with_message(K::Server, std::move(message));
  e.number = status;
  return e;
}
ResourceError ResourceError::offline() { return make(K::Offline); }
ResourceError ResourceError::timeout(std::uint64_t seconds) {
  ResourceError e = make(K::Timeout);
  e.number = seconds;
  return e;
}
ResourceError ResourceError::manifest_parse(std::string message) {
  return with_message(K::ManifestParse, std::move(message));
}
// Both arguments have the same type, so swapping them compiles and only the text shows it: (3, 2)
// reads "got 3, expected 2".
ResourceError ResourceError::incompatible_manifest_version(std::uint32_t got, std::uint32_t expected) {
  ResourceError e = make(K::IncompatibleManifestVersion);
  e.number = got;
  e.number2 = expected;
  return e;
}
ResourceError ResourceError::manifest_not_available() { return make(K::ManifestNotAvailable); }
ResourceError ResourceError::not_found(std::string id) { return with_id(K::NotFound, std::move(id)); }
// Takes the actual state before the expected one, the reverse of checksum_mismatch. All three
// arguments are strings, so the compiler does not catch a mix-up.
ResourceError ResourceError::invalid_state(std::string id, std::string actual, std::string expected) {
  ResourceError e = with_id(K::InvalidState, std::move(id));
  e.actual = std::move(actual);
  e.expected = std::move(expected);
  return e;
}
ResourceError ResourceError::unmet_dependencies(std::string id, std::vector<std::string> missing) {
  ResourceError e = with_id(K::UnmetDependencies, std::move(id));
  e.ids = std::move(missing);
  return e;
}
// The ids are shown in the order given and nothing is added to close the loop: a caller that wants
// "a", "b", "a" must pass the first id again at the end.
ResourceError ResourceError::circular_dependency(std::vector<std::string> cycle) {
  ResourceError e = make(K::CircularDependency);
  e.ids = std::move(cycle);
  return e;
}
ResourceError ResourceError::download_failed(std::string id, std::string message) {
  return with_id(K::DownloadFailed, std::move(id), std::move(message));
}
ResourceError ResourceError::download_cancelled(std::string id) { return with_id(K::DownloadCancelled, std::move(id)); }
ResourceError ResourceError::url_expired(std::string id) { return with_id(K::UrlExpired, std::move(id)); }
ResourceError ResourceError::refresh_failed(std::string id, std::string message) {
  return with_id(K::RefreshFailed, std::move(id), std::move(message));
}
// The expected digest comes first here, then the one found.
ResourceError ResourceError::checksum_mismatch(std::string id, std::string expected, std::string actual) {
  ResourceError e = with_id(K::ChecksumMismatch, std::move(id));
  e.expected = std::move(expected);
  e.actual = std::move(actual);
  return e;
}
ResourceError ResourceError::file_corrupted(std::string message) {
  return with_message(K::FileCorrupted, std::move(message));
}
ResourceError ResourceError::io(std::string text) { return with_message(K::Io, std::move(text)); }
ResourceError ResourceError::storage(std::string message) { return with_message(K::Storage, std::move(message)); }
ResourceError ResourceError::insufficient_disk_space(std::uint64_t needed, std::uint64_t available) {
  ResourceError e = make(K::InsufficientDiskSpace);
  e.number = needed;
  e.number2 = available;
  return e;
}
ResourceError ResourceError::invalid_path(std::string message) { return with_message(K::InvalidPath, std::move(message)); }
ResourceError ResourceError::invalid_resource_id(std::string message) {
  return with_message(K::InvalidResourceId, std::move(message));
}
ResourceError ResourceError::json(std::string text) { return with_message(K::Json, std::move(text)); }
ResourceError ResourceError::not_initialized() { return make(K::NotInitialized); }
ResourceError ResourceError::already_initialized() { return make(K::AlreadyInitialized); }
ResourceError ResourceError::cancelled() { return make(K::Cancelled); }
ResourceError ResourceError::internal(std::string message) { return with_message(K::Internal, std::move(message)); }

namespace {
// Takes the finished text, because the factories must compose it from the id before they move the
// id in here.
AcquireError acquire(AcquireError::Kind kind, std::string id, std::string text) {
  AcquireError e;
  e.kind = kind;
  e.resource_id = std::move(id);
  e.text = std::move(text);
  return e;
}
}  // namespace

AcquireError AcquireError::not_initialized() { return acquire(Kind::NotInitialized, {}, "ResourceManager not initialized"); }
AcquireError AcquireError::manifest_not_available() {
  return acquire(Kind::ManifestNotAvailable, {}, "Manifest not available");
}
AcquireError AcquireError::not_in_manifest(std::string id) {
  // Composed before the id is moved away on the next line; afterwards the id's content could no
  // longer be relied on.
  std::string text = "Resource " + id + " not found in manifest";
  return acquire(Kind::NotFoundInManifest, std::move(id), std::move(text));
}
AcquireError AcquireError::timeout(std::string id, std::uint64_t seconds, std::string_view state) {
  // For id "m", 60 seconds and state "Queued" this reads "Timeout waiting for resource m (60s
  // without progress, state Queued)".
  std::string text = "Timeout waiting for resource " + id + " (" + std::to_string(seconds) +
                     "s without progress, state " + std::string(state) + ")";
  return acquire(Kind::Timeout, std::move(id), std::move(text));
}
AcquireError AcquireError::download_failed(std::string id, std::string_view message, bool recoverable) {
  std::string text = "Resource " + id + " download failed: " + std::string(message) +
                     " (recoverable=" + (recoverable ? "true" : "false") + ")";
  AcquireError e = acquire(Kind::DownloadFailed, std::move(id), std::move(text));
  // The flag is kept as a field as well as in the text, so callers need not parse the words. The
  // other factories leave it false.
  e.recoverable = recoverable;
  return e;
}
AcquireError AcquireError::incomplete(std::string id, const std::filesystem::path& path) {
  // The path's native string is wide on Windows, so it is converted before it can join the narrow
  // text.
  std::string text = "Resource " + id + " reported installed but " + text::lossy_utf8(path.native()) +
                     " does not hold what its loader needs";
  return acquire(Kind::Incomplete, std::move(id), std::move(text));
}
AcquireError AcquireError::already_acquiring(std::string id) {
  std::string text = "Resource " + id + " is already being acquired";
  return acquire(Kind::AlreadyBeingAcquired, std::move(id), std::move(text));
}
AcquireError AcquireError::resource(std::string id, std::string_view message) {
  std::string text = "Resource " + id + ": " + std::string(message);
  return acquire(Kind::Resource, std::move(id), std::move(text));
}
// The id passed in is the one reported; error.resource_id is not consulted, though it may appear
// inside the error's own text.
AcquireError AcquireError::from_resource_error(std::string id, ResourceError error) {
  switch (error.kind) {
    case ResourceError::Kind::ManifestNotAvailable: return manifest_not_available();
    case ResourceError::Kind::NotFound: return not_in_manifest(std::move(id));
    case ResourceError::Kind::NotInitialized: return not_initialized();
    // Offline for "m" becomes "Resource m: Network is offline". The original kind survives only as
    // words: even a DownloadFailed or Timeout arrives as Resource, with recoverable false.
    default: return resource(std::move(id), error.text());
  }
}

}  // namespace kavrel::resources
