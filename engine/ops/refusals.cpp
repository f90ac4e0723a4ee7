#include "engine/ops/refusals.h"

#include <string>

#include <nlohmann/json.hpp>

#include "engine/storage/game_id.h"

namespace kavrel::ops {

namespace refusal {
OpError ws_client() { return OpError::engine("WebSocket client not available"); }
OpError hotword_host() { return OpError::not_ready("host not installed"); }
OpError clip_store() { return OpError::not_ready("no clip store installed (EngineBuilder::clip_store)"); }
}  // namespace refusal

OpError unknown_integration_mode(std::string_view given) {
  return OpError::invalid_args("Unknown integration mode: " + std::string(given));
}

std::expected<void, OpError> desktop_source_is_host(bool host_provides_desktop) {
  if (!host_provides_desktop) return {};
  return std::unexpected(OpError::engine(
      "the desktop source provider is the host's own (EngineBuilder::desktop_source_provider), not ext-app-sources"));
}

std::expected<void, OpError> game_id_error(std::string_view id) {
  if (auto reason = game::validate_game_id(id)) return std::unexpected(OpError::invalid_args("id: " + *reason));
  return {};
}

std::expected<json::Value, OpError> json_to_reply(json::Result<json::Value> written) {
  if (!written) return std::unexpected(OpError::engine(written.error().text()));
  return std::move(*written);
}

}  // namespace kavrel::ops
