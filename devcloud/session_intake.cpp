#include "devcloud/session_intake.h"

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::session_intake {

namespace {
bool signed_in(const Request& r) {
  const auto auth = r.header("authorization");
  return auth && auth->starts_with("Bearer ") && auth->size() > 7;
}
}  // namespace

bool well_formed(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto it = j.find("sessions");
  if (it == j.end() || !it->is_array() || it->empty() || it->size() > kMaxBatch) return false;
  for (const auto& s : *it)
    if (!s.is_object() || !s.contains("session_id") || !s["session_id"].is_string()) return false;
  return true;
}

std::shared_ptr<SessionIntake> install(Server& server) {
  auto intake = SessionIntake::install_at(server, kPath, well_formed);
  // Unsigned requests are refused before the scripted answers, as the service does.
  server.route("POST", kPath, [intake](const Request& r) {
    if (!signed_in(r)) {
      auto refused = crash_intake::status_answer(401);
      return refused;
    }
    return intake->answer(r);
  });
  return intake;
}

std::vector<std::string> accepted_summaries(const SessionIntake& intake) {
  std::vector<std::string> out;
  for (const auto& body : intake.accepted()) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    for (const auto& s : j["sessions"]) out.push_back(s.dump());
  }
  return out;
}

Handler default_handler() {
  return [](const Request& r) {
    if (!signed_in(r)) return crash_intake::status_answer(401);
    return crash_intake::status_answer(well_formed(r.body) ? 200 : 400);
  };
}

}  // namespace kavrel::devcloud::session_intake
