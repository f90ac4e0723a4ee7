/*
 * Answers the library's own operations: the operation list, the version, the capabilities document
 * and the change of the API base. The first three build their reply from constants and the
 * operation list and take no arguments. The endpoint change alone writes state, the process-wide
 * override, and it checks the new base before touching it.
 */
#include "engine/ops/handlers/sdk.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/endpoints/endpoints.h"
#include "core/json/record.h"
#include "core/text/white_space.h"
#include "engine/ops/op_table.h"

namespace kavrel::ops::detail {

// Used by set_endpoints alone. The named namespace lets the JSON macros and the Describe
// specialization, which stand at global scope, spell the type in full.
struct SetEndpointsArgs {
  std::optional<std::string> api_base;
};

}  // namespace kavrel::ops::detail

KAVREL_JSON_DECLARE(kavrel::ops::detail::SetEndpointsArgs);

template <>
struct kavrel::json::Describe<kavrel::ops::detail::SetEndpointsArgs> {
  using T = kavrel::ops::detail::SetEndpointsArgs;
  static constexpr std::string_view name = "SetEndpointsArgs";
  // A misspelt key such as "apiBase" is refused. If it were ignored, the call would look like one
  // without "api_base" and would clear the override.
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("api_base", &T::api_base)};
};
KAVREL_JSON_DEFINE(kavrel::ops::detail::SetEndpointsArgs);

namespace kavrel::ops {
namespace {

// The extension features of this build, in the order "sdk.capabilities" lists them.
std::vector<std::string> extensions() { return {"ext-npc-filter", "ext-app-sources", "ext-dev-recording"}; }

}  // namespace

OpResult sdk_ops() { return reply_list(list_ops()); }

OpResult sdk_version() {
  json::Value out = json::Value::object();
  out["version"] = std::string(kSdkVersion);
  return reply(std::move(out));
}

// The lists are literals kept by hand, so a new create option or host call is reported only once
// its name is added here. A braced list of plain strings becomes a JSON array.
json::Value capabilities() {
  json::Value out = json::Value::object();
  out["abi"] = 1;
  out["create_options"] = {"distribution", "settings",      "persist_audio_mute", "owned_slots",
                           "desktop_exclude_host", "dev_recording", "frame_source", "voice_output"};
  out["features"] = extensions();
  out["flavour"] = "desktop";
  out["host_calls"] = {"tokens.refresh",
                       "quota.check",
                       "ocr_host.exclusions",
                       "ocr_host.monitors",
                       "ocr_host.user_languages",
                       "ocr_host.their_language",
                       "ocr_host.save_app_output_config",
                       "ocr_host.prepare_output",
                       "ocr_host.frame_interest",
                       "ocr_host.frame",
                       "ocr_host.thumbnail_clip",
                       "ocr_host.thumbnail",
                       "ocr_host.capture",
                       "ocr_host.sample",
                       "clip_store.put",
                       "utterance_host.audio",
                       "tts_host.audio"};
  return out;
}

OpResult sdk_capabilities() { return reply(capabilities()); }

OpResult set_endpoints(const json::Value& args) {
  auto read = read_args<detail::SetEndpointsArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::optional<std::string>& api_base = read->api_base;

  // Absent, null and "  " all take the else branch and clear the override; "  " is never handed to
  // the validator.
  if (api_base && !text::is_blank(*api_base)) {
    auto accepted = endpoint::validate_api_base(*api_base);
    if (!accepted) return std::unexpected(OpError::invalid_args(std::move(accepted.error())));
    // A loopback base of a build made for the stand-in brings the stand-in's speech gateway.
    const SdkEndpoints set = endpoint::with_stand_in_gateway(SdkEndpoints::for_api_base(*accepted));
    // The override can still be refused after validation. Here a filled optional means failure and
    // holds the message, the reverse of the expected values above.
    if (auto refused = host::set_endpoint_override(set)) {
      return std::unexpected(OpError::invalid_args(std::move(*refused)));
    }
  } else {
    // Clearing cannot be refused.
    static_cast<void>(host::set_endpoint_override(std::nullopt));
  }

  json::Value out = json::Value::object();
  // Read back after the change, so the reply also names the base that applies once an override has
  // been cleared.
  out["api_base"] = host::api_base();
  return reply(std::move(out));
}

}  // namespace kavrel::ops
