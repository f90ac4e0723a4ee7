/*
 * Builds JSON documents for status and voice listings. The two defaults pass a given document
 * through untouched and otherwise build an idle one.
 */
#include "engine/tts/service/status_documents.h"

#include <system_error>

#include <nlohmann/json.hpp>

namespace kavrel::tts {

json::Value default_learning_status(std::optional<json::Value> given, const std::filesystem::path& voice_dir) {
  if (given) return std::move(*given);
  std::error_code ec;
  // With the error_code overload a failed lookup doesn't throw; it reads as no recording, hence
  // "idle" and 0.0.
  const bool recorded = std::filesystem::exists(voice_dir / kLearnedVoiceFile, ec);
  json::Value doc = json::Value::object();
  doc["enabled"] = false;
  doc["phase"] = recorded ? "ready" : "idle";
  doc["progress"] = recorded ? 1.0 : 0.0;
  doc["ready"] = recorded;
  return doc;
}

json::Value default_counters(std::optional<json::Value> given) {
  if (given) return std::move(*given);
  json::Value doc = json::Value::object();
  for (const char* key : {"clips", "cloud_voice", "cloud_voice_misses", "language_unavailable", "runaways",
                          "skipped_busy"})
    doc[key] = 0;
  doc["mean_rtf"] = 0.0;
  return doc;
}

json::Value preset_voice_entries(const std::vector<std::string>& names) {
  // Starting from an explicit array makes an empty name list come out as [] rather than null.
  json::Value list = json::Value::array();
  for (const auto& name : names)
    list.push_back({{"label", name}, {"ready", true}, {"voice", {{"preset", name}}}});
  return list;
}

}  // namespace kavrel::tts
