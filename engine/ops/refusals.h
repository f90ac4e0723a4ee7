#pragma once
// The refusals of operations whose component the host did not supply, or whose
// argument names nothing known. Each builder turns an absent component or a
// failed check into its OpError and passes a present component or a success
// through unchanged.

#include <expected>
#include <string_view>
#include <utility>

#include "core/json/error.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"
#include "core/contract/enums.h"
#include "engine/ocr/auto/config.h"

namespace kavrel::ops {

namespace refusal {
// engine "WebSocket client not available".
OpError ws_client();
// not_ready "host not installed".
OpError hotword_host();
// not_ready "no clip store installed (EngineBuilder::clip_store)".
OpError clip_store();
}  // namespace refusal

namespace detail {
template <class P>
std::expected<P, OpError> present_or(P component, OpError (*refuse)()) {
  if (!component) return std::unexpected(refuse());
  return component;
}
}  // namespace detail

// The translation WebSocket client, or the refusal when the engine has none.
template <class P>
std::expected<P, OpError> missing_ws_client(P client) {
  return detail::present_or(std::move(client), &refusal::ws_client);
}
// The host service handle the hotword operations need.
template <class P>
std::expected<P, OpError> missing_hotword_host(P host) {
  return detail::present_or(std::move(host), &refusal::hotword_host);
}
// The clip store the host installed at engine creation.
template <class P>
std::expected<P, OpError> missing_clip_store(P store) {
  return detail::present_or(std::move(store), &refusal::clip_store);
}

// invalid_args "Unknown integration mode: {given}".
OpError unknown_integration_mode(std::string_view given);

// Refused (engine) when the desktop audio comes from the host's own provider.
std::expected<void, OpError> desktop_source_is_host(bool host_provides_desktop);

// The game-identifier check: invalid_args "id: {reason}" when `id` fails it.
std::expected<void, OpError> game_id_error(std::string_view id);

// A reply value, or engine "{writer's message}[ at line L column C]".
std::expected<json::Value, OpError> json_to_reply(json::Result<json::Value> written);

// Work this platform does not do; answered at once.
inline constexpr std::string_view kMicrophoneUnsupported = "not supported on this platform";

// The answer of starting the automatic loop with the engine's own capture.
using auto_ocr::own_capture_refusal;

}  // namespace kavrel::ops
