#include "engine/download/download_error.h"

#include "network/http_client.h"

namespace kavrel::download {

using Kind = DownloadError::Kind;

DownloadError DownloadError::http(std::uint16_t status, std::string message) {
  DownloadError e{Kind::HttpError, std::move(message)};
  e.status = status;
  return e;
}

DownloadError DownloadError::io_error(std::error_code ec) {
  DownloadError e{Kind::IoError, {}};
  e.io = ec;
  return e;
}

DownloadError DownloadError::checksum(std::filesystem::path path, std::string expected, std::string actual) {
  DownloadError e{Kind::ChecksumError, {}};
  e.path = std::move(path);
  e.expected = std::move(expected);
  e.actual = std::move(actual);
  return e;
}

DownloadError DownloadError::max_retries(std::string resource_key, std::string message) {
  DownloadError e{Kind::MaxRetriesExceeded, std::move(resource_key)};
  e.message = std::move(message);
  return e;
}

DownloadError DownloadError::from_request_error(const network::HttpError& error, std::string_view context) {
  std::string text = std::string(context) + ": " + error.message;
  // The client reports one kind for the whole cause chain; a time-out wins over a failed connect.
  if (error.kind == network::HttpErrorKind::Timeout) return of(Kind::TimeoutError, std::move(text));
  return of(Kind::ConnectionError, std::move(text));
}

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::ConnectionError: return "Connection error: " + detail;
    case Kind::TimeoutError: return "Timeout: " + detail;
    case Kind::HttpError: return "HTTP " + std::to_string(status) + ": " + detail;
    case Kind::IoError: return "I/O error: " + io.message();
    case Kind::ChecksumError:
      return "Checksum mismatch for " + path.string() + ": expected " + expected + ", got " + actual;
    case Kind::CancelledError: return "Download cancelled: " + detail;
    case Kind::DiskFullError: return "Disk full: " + detail;
    case Kind::UrlExpiredError: return "URL expired for " + detail;
    case Kind::NotFoundError: return "Resource not found: " + detail;
    case Kind::ConfigError: return "Invalid configuration: " + detail;
    case Kind::PartialCorruptedError: return "Partial file corrupted: " + detail;
    case Kind::ResumeNotSupported: return "Resume not supported: " + detail;
    case Kind::MaxRetriesExceeded: return "Maximum retries exceeded for " + detail + ": " + message;
    case Kind::EngineNotStarted: return "Download engine not started";
    case Kind::AlreadyDownloading: return "Resource already downloading: " + detail;
    case Kind::InternalError: return "Internal error: " + detail;
  }
  return "Internal error: " + detail;
}

bool DownloadError::retryable() const {
  switch (kind) {
    case Kind::ConnectionError:
    case Kind::TimeoutError:
    case Kind::ChecksumError:
    case Kind::UrlExpiredError:
    case Kind::PartialCorruptedError:
    case Kind::ResumeNotSupported:
      return true;
    case Kind::HttpError: return status == 401 || status == 403 || status == 429 || status >= 500;
    case Kind::IoError: return io == std::errc::interrupted;
    default: return false;
  }
}

bool DownloadError::wants_url_refresh() const {
  return kind == Kind::UrlExpiredError || (kind == Kind::HttpError && (status == 401 || status == 403));
}

bool DownloadError::progress_resets_attempts() const {
  if (too_slow) return false;
  return kind == Kind::ConnectionError || kind == Kind::TimeoutError;
}

std::uint64_t DownloadError::backoff_base_ms(std::uint64_t initial_backoff_ms) const {
  if (kind == Kind::HttpError && status == 429) return 30000;
  if (kind == Kind::HttpError && status >= 500) return 2000;
  return initial_backoff_ms;
}

}  // namespace kavrel::download
