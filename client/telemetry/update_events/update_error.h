#pragma once
// Errors of the self-updater as a chain of causes, outermost first, each
// member of a kind the update-error classification can recognise: the
// application resolver's DNS failure, a failure of the updater itself (by
// `UpdaterFailure`), an HTTP client error (its status, whether it timed out),
// an I/O error (its kind, the raw errno when it came straight from a system
// call), a JSON parse error, or plain context text.
//
//   auto err = UpdateError::io(ENOSPC, "writing package.part").context("staging 0.20.0");
//   err.text();   // "staging 0.20.0: writing package.part: No space left on device"

#include <optional>
#include <string>
#include <vector>

namespace kavrel::client::update_events {

// How the platform updater failed.
enum class UpdaterFailure {
  NoEndpoint,            // no update endpoint configured
  Io,                    // wraps an I/O error (the member's io fields)
  Semver,                // a version string cannot be parsed
  ManifestNotJson,       // the release manifest is not valid JSON
  NoValidManifest,       // no valid release manifest from any endpoint
  UnsupportedArch,
  UnsupportedOs,
  ExtractPath,           // the package's extract path cannot be determined
  UrlParse,
  HttpRequest,           // an HTTP request failed (the member's http fields)
  PlatformMissing,       // the manifest has no entry for this platform
  NoFallbackPlatform,    // none of the fallback platform keys is in the manifest
  UnsupportedFormat,     // the package is not in a supported format
  Message,               // a failure that carries only its message text
  SignatureInvalid,      // signature verification failed
  SignatureBase64,       // the signature is not valid base64
  SignatureText,         // the decoded signature is not valid text
  Other,                 // temporary folders, archive contents, insecure endpoints, ...
};

enum class IoKind { Other, PermissionDenied, TimedOut };

struct ErrorLink {
  enum class Kind { Context, Dns, Updater, Http, Io, Json };
  Kind kind = Kind::Context;
  std::string message;
  UpdaterFailure failure = UpdaterFailure::Other;  // Updater members
  std::optional<int> http_status;                  // Http members and HttpRequest failures
  bool http_timeout = false;                       // the HTTP client's own time-out
  IoKind io_kind = IoKind::Other;                  // Io members and Io failures
  std::optional<int> raw_errno;                    // an I/O error straight from a system call
};

class UpdateError {
 public:
  // "DNS resolution failed for {host}".
  static UpdateError dns(const std::string& host);
  static UpdateError updater(UpdaterFailure failure, std::string message);
  // An HTTP client error; `status` is none when no answer came.
  static UpdateError http(std::optional<int> status, bool timed_out, std::string message);
  // An I/O error from a system call's errno: its kind follows the number
  // (EACCES/EPERM permission denied, ETIMEDOUT timed out); the message gets
  // the system's text appended ("{what}: {strerror}").
  static UpdateError io(int errnum, const std::string& what);
  // An I/O error without a raw number.
  static UpdateError io_kind(IoKind kind, std::string message);
  static UpdateError json(std::string message);
  static UpdateError message(std::string message);
  // A one-member error of any kind.
  static UpdateError of(ErrorLink link);

  // Puts `outer` in front: the error becomes the cause of a context text.
  UpdateError& context(std::string outer) &;
  UpdateError&& context(std::string outer) &&;
  // Appends `inner` below this error as its cause chain.
  UpdateError& caused_by(const UpdateError& inner) &;
  UpdateError&& caused_by(const UpdateError& inner) &&;

  const std::vector<ErrorLink>& chain() const noexcept { return chain_; }
  // The messages of the chain, outermost first, joined by ": ".
  std::string text() const;

 private:

  std::vector<ErrorLink> chain_;
};

}  // namespace kavrel::client::update_events
