// The crash telemetry endpoint "POST /api/v1/telemetry/crash": takes one crash
// report (a JSON object with "report_id") per request and answers 200; a body
// that is not such an object gets 400. Tests queue other answers (a status,
// or a dropped connection) with push(), one per request ahead of the default,
// and read what arrived from log(): the body and the identity headers of every
// request, with the status it was answered.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud::crash_intake {

inline constexpr const char* kPath = "/api/v1/telemetry/crash";

struct Received {
  std::string body;
  std::optional<std::string> install_id;      // "x-install-id"
  std::optional<std::string> client_version;  // "x-client-version"
  std::optional<std::string> user_agent;
  std::optional<std::string> content_type;
  std::optional<std::string> authorization;
  int status = 0;  // 0: the connection was dropped
};

class CrashIntake {
 public:
  // Replaces the endpoint on `server` with a fresh intake.
  static std::shared_ptr<CrashIntake> install(Server& server);
  // The same at another telemetry path, judging bodies by `well_formed`
  // (the default answer: 200 for a well-formed body, 400 otherwise).
  static std::shared_ptr<CrashIntake> install_at(Server& server, const char* path,
                                                 std::function<bool(const std::string& body)> well_formed);

  // The answer to the next request not yet answered from the queue; a status
  // of 0 drops the connection. With `retry_after` the answer carries that
  // Retry-After field.
  void push(int status, std::optional<std::string> retry_after = std::nullopt);
  std::vector<Received> log() const;
  // The reports answered with a 2xx status, in the order they arrived.
  std::vector<std::string> accepted() const;

  Response answer(const Request& request);

 private:
  explicit CrashIntake(std::function<bool(const std::string&)> well_formed) : well_formed_(std::move(well_formed)) {}
  std::function<bool(const std::string&)> well_formed_;
  mutable std::mutex mutex_;
  std::deque<std::pair<int, std::optional<std::string>>> queued_;
  std::vector<Received> log_;
};

// The default endpoint of a fresh server: accepts every well-formed report.
Handler default_handler();

// Shared with the other telemetry endpoints of the stand-in: the answer of a
// scripted status (0 drops the connection) and the log entry of a request.
Response status_answer(int status);
Received received(const Request& request, int status);

}  // namespace kavrel::devcloud::crash_intake
