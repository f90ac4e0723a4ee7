/*
 * Checks posted batches of session summaries and sets up the endpoint that takes them. install()
 * puts a bearer-token check in front of a shared intake that uses well_formed() as its body check,
 * and accepted_summaries() later unpacks the bodies that intake accepted. default_handler() makes
 * the same two checks but keeps nothing.
 */
#include "devcloud/session_intake.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::session_intake {

namespace {
bool signed_in(const Request& r) {
  const auto auth = r.header("authorization");
  // The 7 is the length of "Bearer ", so a header that stops after the scheme counts as unsigned.
  return auth && auth->starts_with("Bearer ") && auth->size() > 7;
}
// A summary of the version this service reads, with its texts, counts and flag.
bool summary_ok(const nlohmann::json& s) {
  if (!s.is_object() || s.value("schema_version", nlohmann::json()) != 3) return false;
  for (const char* key : {"session_id", "started_at", "client_version"})
    if (!s.contains(key) || !s[key].is_string()) return false;
  // 0 passes, while -1 and 2.5 are refused, since the parser stores them as signed and
  // floating-point numbers.
  for (const char* key : {"duration_seconds", "speech_seconds_mic", "speech_seconds_desktop", "translations_outbound",
                          "translations_inbound", "cloud_assist_seconds"})
    if (!s.contains(key) || !s[key].is_number_unsigned()) return false;
  return s.contains("bidirectional") && s["bidirectional"].is_boolean();
}

}  // namespace

bool well_formed(const std::string& body) {
  // With exceptions off, text that is not JSON yields a discarded value, which the next line
  // refuses.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("sessions")) return false;
  const auto& batch = j["sessions"];
  if (!batch.is_array() || batch.empty() || batch.size() > kMaxBatch) return false;
  return std::all_of(batch.begin(), batch.end(), summary_ok);
}

std::shared_ptr<SessionIntake> install(Server& server) {
  // The route's lambda copies this pointer, so the intake lives as long as the route even if the
  // caller drops its own.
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
