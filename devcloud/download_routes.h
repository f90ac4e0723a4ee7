// Resource downloads: files served under "/downloads/{name}" with byte ranges,
// strong ETags, If-Match and If-Range, and the faults a test scripts per
// request (a status such as 412, 416, 429 or 503, a stall, a cut connection, a
// redirect, an answer that ignores Range, chunked or Content-Length replies).
// Every request is written to a log of its own with the body bytes the server
// actually put on the wire, so a test can count what was sent twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud::downloads {

inline constexpr std::string_view kPathPrefix = "/downloads/";

// What one scripted request gets instead of, or on top of, the ordinary answer.
struct Step {
  // Answer this status with a short body and no file bytes (412, 416, 429, 503...).
  std::optional<int> status = std::nullopt;
  Headers headers = {};  // added to the answer (Retry-After, ...)
  // Answer 200 with the whole file whatever Range says.
  bool ignore_range = false;
  // Answer a range request with 206 from the file's first byte (a server that gets ranges wrong).
  bool range_from_start = false;
  // Hold the body back after this many of its bytes, for `stall_for`.
  std::optional<std::uint64_t> stall_after = std::nullopt;
  std::chrono::milliseconds stall_for{0};
  // Cut the connection after this many body bytes (the reply declares them all).
  std::optional<std::uint64_t> cut_after = std::nullopt;
  // Answer `redirect_status` with this Location.
  std::optional<std::string> redirect_to = std::nullopt;
  int redirect_status = 302;
  // Close the connection without any answer.
  bool drop = false;
};

// One request as the download routes saw it.
struct Served {
  std::string name;
  std::string method;
  std::optional<std::string> range;
  std::optional<std::string> if_match;
  std::optional<std::string> if_range;
  std::optional<std::string> host;
  int status = 0;
  std::uint64_t offset = 0;        // first file byte of the body
  std::uint64_t body_length = 0;   // file bytes the answer declared
  std::uint64_t body_sent = 0;     // file bytes written to the connection (known once it is over)
  bool finished = false;           // body_sent is final
};

class DownloadFiles {
 public:
  // Adds the route "GET /downloads/{name}" to `server`.
  static std::shared_ptr<DownloadFiles> install(Server& server);

  // Serves `bytes` as `name` with this strong ETag (a quoted text); an empty etag
  // gives a quoted digest of the bytes; std::nullopt serves the file without ETag.
  void put(const std::string& name, std::string bytes, std::optional<std::string> etag = std::string());
  // The same for bytes read from `source` as each request is answered (a file held open:
  // devcloud/byte_source.h). A source that changed since it was put is answered with 500.
  void put(const std::string& name, std::shared_ptr<const ByteSource> source,
           std::optional<std::string> etag = std::string());
  // Chunked transfer encoding instead of Content-Length for every ordinary answer.
  void set_chunked(bool chunked);
  // The answer to the next request of `name` (after those queued before).
  void push(const std::string& name, Step step);
  // The ETag served with `name` ("" when none).
  std::string etag(const std::string& name) const;

  std::vector<Served> log() const;
  void clear_log();

  Response answer(const Request& request);

 private:
  struct File {
    std::shared_ptr<const ByteSource> source;
    std::optional<std::string> etag;
    std::deque<Step> script;
  };
  mutable std::mutex m_;
  std::map<std::string, File> files_;
  bool chunked_ = false;
  std::vector<std::shared_ptr<Served>> log_;
};

}  // namespace kavrel::devcloud::downloads
