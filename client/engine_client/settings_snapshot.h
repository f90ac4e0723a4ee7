#pragma once
// The settings snapshot handed to the engine, the user's language for the
// hotword commands, and the speech-model preference helpers.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client/engine_client/engine_ops.h"
#include "core/records/settings.h"

namespace kavrel::client::engine_client {
class EngineClient;
}

namespace kavrel::client::settings_snapshot {

// The languages and models sections of the settings, copied unchanged (the
// game language is not part of the snapshot).
records::EngineSettings config_snapshot(const records::Settings& languages, const records::ModelSettings& models);

}  // namespace kavrel::client::settings_snapshot

namespace kavrel::client::hotword {

// The user's native language, lower-cased.
std::string translation_lang(std::string_view native);

}  // namespace kavrel::client::hotword

namespace kavrel::client::asr_model {

enum class Preference : std::uint8_t { Auto, Base, Large };
std::string_view word(Preference p) noexcept;

// Set once the engine answered a speech-model operation with "unknown_op";
// never cleared.
extern std::atomic<bool> ENGINE_LACKS_OP;

// Exactly "auto", "base" or "large"; the preference and {"preference": word}.
std::expected<std::pair<Preference, json::Value>, std::string> set_model_args(std::string_view text);
// Auto: nothing to mirror; base and large: {"preference": word}.
std::optional<json::Value> startup_mirror_args(Preference p);

struct ModelState {
  Preference preference = Preference::Auto;
  std::optional<std::string> active_model;
  std::optional<std::string> active_placement;
  bool large_local_ready = false;
  bool large_encoder_ready = false;
  bool large_cloud_available = false;
  std::optional<std::string> large_reason;
};

// The speech-model state of an "asr.model"/"asr.set_model" reply, or none.
std::optional<ModelState> asr_model_state(const json::Value& reply);

struct LacksOp {};
struct Failed {
  std::string message;
};
using Classified = std::variant<std::optional<ModelState>, LacksOp, Failed>;
Classified classify(const engine_client::OpResult& result);

// The start-up mirror: the cloud-assist flags, then (in debug mode only) the
// persisted speech-model preference.
boost::asio::awaitable<void> mirror_at_startup(std::shared_ptr<engine_client::EngineClient> client,
                                               Preference persisted, bool debug_mode);

}  // namespace kavrel::client::asr_model

namespace kavrel::client::privacy_settings {

// Starts the start-up mirror on the client's runtime, detached. `persisted`
// is the settings file's "asr_model_preference" (none when the file could
// not be loaded: auto).
void init_cloud_assist(std::shared_ptr<engine_client::EngineClient> client,
                       std::optional<asr_model::Preference> persisted, bool debug_mode);

}  // namespace kavrel::client::privacy_settings
