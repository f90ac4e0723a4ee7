/*
 * Reads the engine's speech model state for the page and changes the preferred model. A change
 * goes to the engine first and is written to the settings once the engine has accepted it, so a
 * refused preference is not stored. Both commands answer through state_reply, so the page gets one
 * shape from either.
 */
#include "client/commands/translation/asr_model.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

#include "client/app_state/app_state.h"
#include "client/commands/developer/dev_tools.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/translation/recognition_speech_model.h"
#include "client/config/settings.h"
#include "client/config/settings_manager.h"
#include "client/config/startup.h"
#include "client/engine_client/engine_ops.h"
#include "core/log/log.h"

namespace kavrel::commands::asr_model {

namespace {

namespace am = client::asr_model;
constexpr std::string_view kNotInEngine = "speech model selection is not available in this engine";

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// An absent state becomes JSON null. The ordered object keeps its keys in the order they are added
// here.
std::string state_reply(const std::optional<am::ModelState>& state) {
  if (!state) return "null";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["preference"] = std::string(am::word(state->preference));
  // The placement is reported only together with a model; without one the whole "active" entry is
  // null.
  if (state->active_model) {
    nlohmann::ordered_json active = nlohmann::ordered_json::object();
    active["model"] = *state->active_model;
    active["placement"] = text_or_null(state->active_placement);
    out["active"] = std::move(active);
  } else {
    out["active"] = nullptr;
  }
  nlohmann::ordered_json large = nlohmann::ordered_json::object();
  large["localReady"] = state->large_local_ready;
  large["encoderReady"] = state->large_encoder_ready;
  large["cloudAvailable"] = state->large_cloud_available;
  large["reason"] = text_or_null(state->large_reason);
  out["large"] = std::move(large);
  return out.dump();
}

boost::asio::awaitable<Outcome> asr_model_get(Call&) {
  auto ctx = engine::engine_context();
  // Without an engine, reading answers null as a success, whereas asr_model_set fails in the same
  // situation.
  if (!ctx || !ctx->engine) co_return std::string("null");
  auto reading = recognition::read_speech_model_state(*ctx->engine);
  co_return state_reply(co_await std::move(reading));
}

// The word is checked before debug mode, so an unknown preference gets its own error even while
// debug mode is off.
boost::asio::awaitable<Outcome> asr_model_set(Call& call) {
  auto text = call.arg<std::string>("preference");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto args = am::set_model_args(*text);
  if (!args) co_return std::unexpected(std::move(args.error()));
  if (!config::debug_mode::enabled()) co_return std::unexpected(std::string(dev_tools::kDebugModeRequired));
  auto ctx = engine::engine_context();
  if (!ctx || !ctx->engine) co_return std::unexpected(std::string(kNotInEngine));
  // Asked before anything is changed: an engine that reports no state is treated as having no
  // model selection.
  auto reading = recognition::read_speech_model_state(*ctx->engine);
  if (!co_await std::move(reading)) co_return std::unexpected(std::string(kNotInEngine));

  auto asking = recognition::ask_speech_model(*ctx->engine, "asr.set_model", args->second);
  auto answer = co_await std::move(asking);
  // The answer is one of three things: selection absent, an error text, or success with an
  // optional state. The first two end here with the settings untouched.
  if (std::holds_alternative<recognition::SpeechModelAbsent>(answer)) co_return std::unexpected(std::string(kNotInEngine));
  if (auto* message = std::get_if<std::string>(&answer)) co_return std::unexpected(std::move(*message));

  const am::Preference preference = args->first;
  auto manager = ctx->state && ctx->state->settings ? ctx->state->settings
                                                     : std::make_shared<config::SettingsManager>();
  // The file and the settings in memory change under the settings' lock, which the write-back of a
  // lost settings file holds too: it cannot come between the two and put the file back as it was.
  std::unique_lock<std::shared_mutex> held;
  // Without an app state there is no shared copy to guard, and held stays empty.
  if (ctx->state) held = std::unique_lock(ctx->state->config_lock);
  auto loaded = manager->load();
  config::Config settings = loaded ? std::move(*loaded) : config::Config{};
  switch (preference) {
    // Auto is stored as no preference at all, not as a value of its own.
    case am::Preference::Auto: settings.privacy.asr_model_preference.reset(); break;
    case am::Preference::Base: settings.privacy.asr_model_preference = config::AsrModelPreference::Base; break;
    case am::Preference::Large: settings.privacy.asr_model_preference = config::AsrModelPreference::Large; break;
  }
  // The copy in memory is updated after the file, so a failed save leaves it as it was.
  if (auto saved = manager->save(settings); !saved) {
    KLOG_WARN("failed to persist the speech model preference: {}", saved.error().message);
    co_return std::unexpected("Failed to save preferences: " + saved.error().message);
  }
  if (ctx->state) ctx->state->config.privacy.asr_model_preference = settings.privacy.asr_model_preference;
  // Released before the co_await below: a shared_mutex must be unlocked by the thread that locked
  // it, and a coroutine may resume on another. Unlocking an empty lock would throw, hence the
  // test.
  if (held) held.unlock();
  KLOG_INFO("speech model preference updated preference={}", am::word(preference));

  // Success may come without a state; the engine is then asked once more, and that reply can
  // itself be null.
  auto& state = std::get<std::optional<am::ModelState>>(answer);
  if (state) co_return state_reply(state);
  auto again = recognition::read_speech_model_state(*ctx->engine);
  co_return state_reply(co_await std::move(again));
}

}  // namespace kavrel::commands::asr_model
