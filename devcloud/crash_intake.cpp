/*
 * Answers telemetry posts and records them. The installed route hands a request to the intake,
 * which takes the status from the front of the queue or, when that is empty, from the judge
 * function, then logs the request and builds the reply. One mutex guards the queue and the log.
 */
#include "devcloud/crash_intake.h"

#include <tuple>

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::crash_intake {

namespace {

bool well_formed(const std::string& body) {
  // With exceptions turned off, broken JSON comes back as a discarded value and leads to a 400
  // instead of a throw.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  return !j.is_discarded() && j.is_object() && j.contains("report_id") && j["report_id"].is_string();
}

}  // namespace

std::shared_ptr<CrashIntake> CrashIntake::install(Server& server) { return install_at(server, kPath, well_formed); }

std::shared_ptr<CrashIntake> CrashIntake::install_at(Server& server, const char* path,
                                                     std::function<bool(const std::string& body)> judge) {
  // The private constructor rules out make_shared. The handler shares ownership, so the intake
  // outlives a caller that drops the returned pointer.
  auto intake = std::shared_ptr<CrashIntake>(new CrashIntake(std::move(judge)));
  server.route("POST", path, [intake](const Request& r) { return intake->answer(r); });
  return intake;
}

void CrashIntake::push(int status, std::optional<std::string> retry_after) {
  std::lock_guard lock(mutex_);
  queued_.emplace_back(status, std::move(retry_after));
}

std::vector<Received> CrashIntake::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> CrashIntake::accepted() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : log_)
    if (r.status >= 200 && r.status <= 299) out.push_back(r.body);
  return out;
}

Response CrashIntake::answer(const Request& request) {
  // Held for the whole call, so the log keeps the order in which queued answers were used up. The
  // judge runs under it and must not call back into the intake, as the mutex is not recursive.
  std::lock_guard lock(mutex_);
  int status = 0;
  std::optional<std::string> retry_after;
  if (!queued_.empty()) {
    std::tie(status, retry_after) = std::move(queued_.front());
    queued_.pop_front();
  } else {
    status = well_formed_(request.body) ? 200 : 400;
  }
  log_.push_back(received(request, status));
  Response answer = status_answer(status);
  if (retry_after) answer.headers.emplace_back("Retry-After", *retry_after);
  return answer;
}

Response status_answer(int status) {
  if (status == 0) {
    Response r;
    r.drop = true;
    return r;
  }
  if (status >= 200 && status <= 299) return json_response(status, R"({"accepted":true})");
  return json_response(status, R"({"error":"scripted"})");
}

Received received(const Request& request, int status) {
  return Received{request.body, request.header("x-install-id"), request.header("x-client-version"),
                  request.header("user-agent"), request.header("content-type"), request.header("authorization"),
                  status};
}

Handler default_handler() {
  return [](const Request& r) { return status_answer(well_formed(r.body) ? 200 : 400); };
}

}  // namespace kavrel::devcloud::crash_intake
