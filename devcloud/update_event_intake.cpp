#include "devcloud/update_event_intake.h"

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::update_event_intake {

namespace {

bool well_formed(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto it = j.find("events");
  if (it == j.end() || !it->is_array() || it->empty() || it->size() > kMaxBatch) return false;
  for (const auto& e : *it)
    if (!e.is_object() || !e.contains("event_id") || !e["event_id"].is_string()) return false;
  return true;
}

}  // namespace

std::shared_ptr<UpdateEventIntake> UpdateEventIntake::install(Server& server) {
  auto intake = std::shared_ptr<UpdateEventIntake>(new UpdateEventIntake());
  server.route("POST", kPath, [intake](const Request& r) { return intake->answer(r); });
  return intake;
}

void UpdateEventIntake::push(int status) {
  std::lock_guard lock(mutex_);
  queued_.push_back(status);
}

std::vector<Received> UpdateEventIntake::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> UpdateEventIntake::accepted_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : log_) {
    if (r.status < 200 || r.status > 299) continue;
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    for (const auto& e : j["events"]) out.push_back(e["event_id"].get<std::string>());
  }
  return out;
}

Response UpdateEventIntake::answer(const Request& request) {
  std::lock_guard lock(mutex_);
  int status = 0;
  if (!queued_.empty()) {
    status = queued_.front();
    queued_.pop_front();
  } else {
    status = well_formed(request.body) ? 200 : 400;
  }
  log_.push_back(crash_intake::received(request, status));
  return crash_intake::status_answer(status);
}

Handler default_handler() {
  return [](const Request& r) { return crash_intake::status_answer(well_formed(r.body) ? 200 : 400); };
}

}  // namespace kavrel::devcloud::update_event_intake
