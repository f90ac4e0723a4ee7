#include "client/records/cloud_audio_route.h"

#include <nlohmann/json.hpp>

namespace kavrel::client {

namespace {
nlohmann::ordered_json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string serialize(const std::optional<CloudAudioRouteStatus>& status) {
  if (!status) return "null";
  nlohmann::ordered_json out;
  out["forced"] = status->forced;
  out["via"] = status->via_choice ? "choice" : "override";
  out["available"] = status->available;
  out["active"] = status->active;
  out["choice"] = text_or_null(status->choice);
  out["incapableReason"] = text_or_null(status->incapable_reason);
  // Texts come from the engine's status; replace bytes that are not UTF-8
  // rather than fail.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kavrel::client
