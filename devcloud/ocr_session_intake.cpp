/*
 * Decides whether a posted batch of session summaries is acceptable and reads the session ids back
 * out of accepted batches. The same check, well_formed(), serves the recording intake that
 * install() sets up and the stateless default handler, so both hold bodies to the same rules.
 */
#include "devcloud/ocr_session_intake.h"

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::ocr_session_intake {

namespace {

// Characters (code points) of UTF-8 text.
std::size_t chars(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
  return n;
}

bool summary_ok(const nlohmann::json& s) {
  if (!s.is_object()) return false;
  const auto text = [&](const char* key) { return s.contains(key) && s[key].is_string(); };
  if (!s.contains("schema_version") || s["schema_version"] != 1) return false;
  if (!text("session_id") || !text("run_id") || !text("started_at") || !text("client_version")) return false;
  for (const char* section : {"capture", "display", "region", "config", "stats"})
    if (!s.contains(section) || !s[section].is_object()) return false;
  // A negative or fractional number is not unsigned and fails before the conversion; 172800 passes
  // and 172801 fails.
  if (!s.contains("duration_seconds") || !s["duration_seconds"].is_number_unsigned() ||
      s["duration_seconds"].get<std::uint64_t>() > 172'800)
    return false;
  // The limit counts characters, so 32 two-byte letters pass although they take 64 bytes.
  return chars(s["client_version"].get<std::string>()) <= 32;
}

}  // namespace

bool well_formed(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto it = j.find("sessions");
  if (it == j.end() || !it->is_array() || it->empty() || it->size() > kMaxBatch) return false;
  // One bad summary refuses the whole batch.
  for (const auto& s : *it)
    if (!summary_ok(s)) return false;
  return true;
}

std::shared_ptr<OcrSessionIntake> install(Server& server) {
  return OcrSessionIntake::install_at(server, kPath, well_formed);
}

std::vector<std::string> accepted_ids(const OcrSessionIntake& intake) {
  std::vector<std::string> out;
  for (const auto& body : intake.accepted()) {
    const auto j = nlohmann::json::parse(body, nullptr, false);
    for (const auto& s : j["sessions"]) out.push_back(s["session_id"].get<std::string>());
  }
  return out;
}

Handler default_handler() {
  return [](const Request& r) { return crash_intake::status_answer(well_formed(r.body) ? 200 : 400); };
}

}  // namespace kavrel::devcloud::ocr_session_intake
