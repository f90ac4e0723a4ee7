#pragma once
// Every failure of the downloader, with its text and its retry class.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace kavrel::network {
struct HttpError;
}

namespace kavrel::download {

struct DownloadError {
  enum class Kind : std::uint8_t {
    ConnectionError,
    TimeoutError,
    HttpError,
    IoError,
    ChecksumError,
    CancelledError,
    DiskFullError,
    UrlExpiredError,
    NotFoundError,
    ConfigError,
    PartialCorruptedError,
    ResumeNotSupported,
    MaxRetriesExceeded,
    EngineNotStarted,
    AlreadyDownloading,
    InternalError,
  };

  Kind kind = Kind::InternalError;
  // The payload text of most kinds; the resource key of UrlExpiredError and
  // MaxRetriesExceeded; the message of HttpError.
  std::string detail = {};
  std::uint16_t status = 0;              // HttpError
  std::string message = {};              // MaxRetriesExceeded
  std::error_code io = {};               // IoError
  std::filesystem::path path = {};       // ChecksumError
  std::string expected = {}, actual = {};  // ChecksumError
  // A TimeoutError of a body that kept trickling below the least rate: the
  // bytes it brought do not buy the download another free attempt.
  bool too_slow = false;

  static DownloadError of(Kind kind, std::string detail) { return DownloadError{kind, std::move(detail)}; }
  static DownloadError http(std::uint16_t status, std::string message);
  static DownloadError io_error(std::error_code ec);
  static DownloadError checksum(std::filesystem::path path, std::string expected, std::string actual);
  static DownloadError max_retries(std::string resource_key, std::string message);
  static DownloadError engine_not_started() { return DownloadError{Kind::EngineNotStarted, {}}; }
  // A failure of the HTTP client, classified: time-out, failed connect, or else a connection error.
  static DownloadError from_request_error(const network::HttpError& error, std::string_view context);

  // The text shown to the owner and in logs ("HTTP 404: asr/x").
  std::string text() const;

  // Worth another attempt.
  bool retryable() const;
  // A new download address is asked for before the next attempt.
  bool wants_url_refresh() const;
  // An attempt that ended this way but added bytes does not spend the retry budget.
  bool progress_resets_attempts() const;
  // The base of the back-off delay.
  std::uint64_t backoff_base_ms(std::uint64_t initial_backoff_ms) const;
};

}  // namespace kavrel::download
