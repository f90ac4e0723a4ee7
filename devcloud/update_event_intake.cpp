/*
 * Judges telemetry batches by their shape alone, and supplies that check both to the crash
 * intake's scripted endpoint and to a plain handler that keeps no log.
 */
#include "devcloud/update_event_intake.h"

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::update_event_intake {

bool well_formed(const std::string& body) {
  // Parse errors yield a discarded value instead of an exception, so bad JSON simply returns
  // false.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto it = j.find("events");
  if (it == j.end() || !it->is_array() || it->empty() || it->size() > kMaxBatch) return false;
  // One bad event rejects the whole batch; empty or repeated ids pass.
  for (const auto& e : *it)
    if (!e.is_object() || !e.contains("event_id") || !e["event_id"].is_string()) return false;
  return true;
}

std::shared_ptr<UpdateEventIntake> install(Server& server) {
  return UpdateEventIntake::install_at(server, kPath, well_formed);
}

std::vector<std::string> accepted_ids(const UpdateEventIntake& intake) {
  std::vector<std::string> out;
  for (const auto& body : intake.accepted()) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    for (const auto& e : j["events"]) out.push_back(e["event_id"].get<std::string>());
  }
  return out;
}

Handler default_handler() {
  return [](const Request& r) { return crash_intake::status_answer(well_formed(r.body) ? 200 : 400); };
}

}  // namespace kavrel::devcloud::update_event_intake
