/*
 * Reads and changes the recognition settings by asking the engine, and keeps the client's copy of
 * them in step. A typical setter checks its arguments, builds the request, awaits the engine and
 * only then writes the engine's answer into the shared config under its exclusive lock; getters
 * send settings along where the engine needs them and write the reply as JSON. Some setters start
 * from a gaming context that includes the current game, obtained from a callback in the
 * process-wide services. That callback has its own mutex, separate from the config lock.
 */
#include "client/commands/translation/recognition_commands.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/translation/settings_snapshot.h"
#include "client/config/settings.h"
#include "client/engine_client/engine_ops.h"
#include "core/json/record.h"
#include "core/log/log.h"

// ---- Records ----

template <>
struct kavrel::json::Describe<kavrel::commands::recognition::IntegrationModeOption> {
  using T = kavrel::commands::recognition::IntegrationModeOption;
  static constexpr std::string_view name = "IntegrationModeOption";
  // The strings are the keys the page sees and the order here is their order in the output, so
  // changing either changes the reply.
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("name", &T::name), field("description", &T::description)};
};
KAVREL_JSON_DEFINE(kavrel::commands::recognition::IntegrationModeOption);

template <>
struct kavrel::json::Describe<kavrel::commands::recognition::IntegrationModeInfo> {
  using T = kavrel::commands::recognition::IntegrationModeInfo;
  static constexpr std::string_view name = "IntegrationModeInfo";
  // The page's keys are in camel case while the members are not, so this list is the only link
  // between the two spellings.
  static constexpr auto fields =
      std::tuple{field("currentMode", &T::current_mode), field("availableModes", &T::available_modes)};
};
KAVREL_JSON_DEFINE(kavrel::commands::recognition::IntegrationModeInfo);

namespace kavrel::commands::recognition {

namespace {

using client::engine_client::EngineOps;
using json::Value;

// Guards g_services, which commands read while install and clear replace it. It is not recursive,
// so no callback may run while it is held.
std::mutex g_services_lock;
RecognitionServices g_services;

// Copies the callback under the lock and runs it after the release. The callback can then take its
// time or even install other services without a deadlock. In return, a copy taken just before
// clear_recognition_services may still run after it, so what the callback captures has to allow
// for that.
std::optional<std::string> current_game_id() {
  std::function<std::optional<std::string>()> source;
  {
    std::lock_guard held(g_services_lock);
    source = g_services.current_game_id;
  }
  // Calling an empty std::function would throw, so with no source installed the answer is simply
  // that there is no game.
  if (!source) return std::nullopt;
  return source();
}

// The compact JSON of a record, keys in declared order.
template <class T>
Outcome reply_record(const T& record) {
  auto text = json::to_text(record);
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

Outcome reply_value(const Value& value) {
  auto text = json::dump(value);
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

}  // namespace

void install_recognition_services(RecognitionServices services) {
  std::lock_guard held(g_services_lock);
  g_services = std::move(services);
}

void clear_recognition_services() {
  // Declared before the lock guard so that it is destroyed after it. The old callbacks and
  // whatever they captured are thus torn down once the mutex is free, and a destructor that
  // reaches back into these services does not deadlock.
  RecognitionServices gone;
  std::lock_guard held(g_services_lock);
  std::swap(gone, g_services);
}

// The list is built on first use and lives until the program ends, so the reference stays valid.
// It only describes the modes to the page; set_integration_mode does not check against it.
const std::vector<IntegrationModeOption>& integration_modes() {
  static const std::vector<IntegrationModeOption> modes = {
      {"stable", "Stable", "Only show final translations. Best quality, no flickering."},
      {"gaming", "Gaming", "Fast updates with partial translations. Best for real-time gaming."},
      {"meeting", "Meeting", "Balanced quality and latency. Good for meetings and calls."},
  };
  return modes;
}

// ---- Languages and display modes ----

boost::asio::awaitable<Outcome> set_languages(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto native = call.arg<std::string>("native");
  if (!native) co_return std::unexpected(std::move(native.error()));
  auto mic_language = call.optional_arg<std::string>("micLang");
  if (!mic_language) co_return std::unexpected(std::move(mic_language.error()));
  auto desktop_language = call.optional_arg<std::string>("desktopLang");
  if (!desktop_language) co_return std::unexpected(std::move(desktop_language.error()));
  // A copy of the shared pointer keeps the context alive through both awaits below, and with it
  // the state reference taken from it.
  const auto context = *ctx;
  auto& state = *context->state;

  // The context comes first and the command's own keys are added to it afterwards, so on a shared
  // key the value from the page wins. The game id is read at this point, before the coroutine is
  // awaited.
  auto building = settings_snapshot::gaming_context(context, current_game_id());
  Value args = co_await std::move(building);
  args["native"] = *native;
  // A language that was not given is sent as null and not left out.
  args["mic"] = *mic_language ? Value(**mic_language) : Value();
  args["desktop"] = *desktop_language ? Value(**desktop_language) : Value();
  auto calling = ops::call_op<SetLanguagesReply>(*context->engine, "session.set_languages", std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  {
    // The stored values are the engine's, not the requested ones, and a refused request leaves the
    // config as it was. All three are replaced under one exclusive lock, so a reader never sees
    // the new native language beside an old microphone language.
    std::unique_lock held(state.config_lock);
    state.config.languages.native = std::move(reply->native);
    state.config.languages.mic_language = std::move(reply->mic_language);
    state.config.languages.desktop_language = std::move(reply->desktop_language);
  }
  co_return reply_null();
}

boost::asio::awaitable<Outcome> set_enabled_languages(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto enabled = call.arg<std::vector<std::string>>("enabledLanguages");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  const auto context = *ctx;
  auto& state = *context->state;

  auto building = settings_snapshot::gaming_context(context, current_game_id());
  Value args = co_await std::move(building);
  args["enabled_languages"] = std::move(*enabled);
  auto calling =
      ops::call_op<std::vector<std::string>>(*context->engine, "session.set_enabled_languages", std::move(args));
  auto stored = co_await std::move(calling);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  {
    std::unique_lock held(state.config_lock);
    // The list the engine returned is stored, so any change it made to the requested one is kept.
    state.config.languages.enabled_languages = std::move(*stored);
  }
  co_return reply_null();
}

boost::asio::awaitable<Outcome> get_enabled_languages(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  const auto context = *ctx;
  // The engine is asked even though the config holds a list of its own. The current settings go
  // along, and the page sees the engine's answer to them.
  auto calling = ops::call_op<std::vector<std::string>>(*context->engine, "session.enabled_languages",
                                                        engine::settings_args(*context->state));
  auto listed = co_await std::move(calling);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return reply_value(Value(std::move(*listed)));
}

boost::asio::awaitable<Outcome> set_recognition_languages(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto languages = call.arg<std::vector<std::string>>("languages");
  if (!languages) co_return std::unexpected(std::move(languages.error()));
  const auto context = *ctx;
  auto& state = *context->state;

  auto building = settings_snapshot::gaming_context(context, current_game_id());
  Value args = co_await std::move(building);
  args["enabled"] = *enabled;
  args["languages"] = std::move(*languages);
  auto calling =
      ops::call_op<MultiLanguageInfo>(*context->engine, "session.set_recognition_languages", std::move(args));
  auto info = co_await std::move(calling);
  if (!info) co_return std::unexpected(std::move(info.error()));
  {
    std::unique_lock held(state.config_lock);
    // Copied and not moved, because the same record is written as the reply at the end.
    state.config.languages.multi_language_enabled = info->enabled;
    state.config.languages.recognition_languages = info->languages;
  }
  // The refresh gets only the context and a reason, not the new languages, so the config is
  // updated first. It stands outside the block above so that the lock is not held across an await.
  auto refreshing = settings_snapshot::refresh_qwen_biasing(context, "multi-language set");
  co_await std::move(refreshing);
  co_return reply_record(*info);
}

boost::asio::awaitable<Outcome> get_multi_language(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  const auto context = *ctx;
  auto calling =
      ops::call_op<MultiLanguageInfo>(*context->engine, "session.multi_language", engine::settings_args(*context->state));
  auto info = co_await std::move(calling);
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return reply_record(*info);
}

boost::asio::awaitable<Outcome> set_text_display_mode(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto mode = call.arg<std::string>("mode");
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  const auto context = *ctx;

  // The comparison is exact and nothing is refused: "transcription" gives true, while
  // "Transcription" or an unknown word gives false.
  const bool transcription_only = *mode == "transcription";
  KLOG_INFO("Text display mode set to '{}' (transcription_only={})", *mode, transcription_only);
  // Kept even when the engine refuses: the next session start sends it again.
  context->state->transcription_only.store(transcription_only, std::memory_order_relaxed);
  Value args = Value::object();
  args["enabled"] = transcription_only;
  auto calling = ops::call_op<bool>(*context->engine, "session.set_transcription_only", std::move(args));
  auto told = co_await std::move(calling);
  if (!told) co_return std::unexpected(std::move(told.error()));
  co_return reply_null();
}

// Like the other setters it stores what the engine answers, but it accepts a reply without a
// usable answer and then falls back on the requested value.
boost::asio::awaitable<Outcome> set_conversation_mode(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  const auto context = *ctx;
  auto& state = *context->state;

  Value args = engine::settings_args(state);
  args["enabled"] = *enabled;
  auto calling = ops::call_op<Value>(*context->engine, "session.set_conversation_mode", std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Asked for true, a reply of {"enabled": false} stores false, while null, or an object whose
  // "enabled" is not a boolean, stores true. An engine error has already returned above, so the
  // fallback applies only to calls that succeeded.
  bool stored = *enabled;
  if (reply->is_object()) {
    auto answered = reply->find("enabled");
    if (answered != reply->end() && answered->is_boolean()) stored = answered->get<bool>();
  }
  {
    std::unique_lock held(state.config_lock);
    state.config.languages.conversation_mode = stored;
  }
  co_return reply_null();
}

// ---- Recognition backend, mode and tier ----

boost::asio::awaitable<Outcome> gpu_warmup_stage(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  const auto context = *ctx;
  auto calling = ops::call_op<std::optional<std::string>>(*context->engine, "asr.gpu_warmup_stage", Value::object());
  auto stage = co_await std::move(calling);
  if (!stage) co_return std::unexpected(std::move(stage.error()));
  // Two different absences meet here: a failed call has returned its error above, while a
  // successful call without a stage gives null.
  if (!*stage) co_return reply_null();
  co_return json_string(**stage);
}

boost::asio::awaitable<Outcome> get_asr_backend(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  const auto context = *ctx;
  std::string configured;
  {
    // The value is copied so that the lock is gone before the engine is awaited.
    std::shared_lock held(context->state->config_lock);
    configured = context->state->config.models.asr_backend;
  }
  Value models = Value::object();
  models["asr_backend"] = std::move(configured);
  Value args = Value::object();
  // Indexing creates the missing levels, which gives {"settings": {"models": {"asr_backend":
  // ...}}}. Only this one setting is sent, not the full settings other getters pass.
  args["settings"]["models"] = std::move(models);
  auto calling = ops::call_op<Value>(*context->engine, "asr.backend", std::move(args));
  auto report = co_await std::move(calling);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return reply_value(*report);
}

boost::asio::awaitable<Outcome> set_asr_backend(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto backend = call.arg<std::string>("backend");
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  const auto context = *ctx;

  Value args = Value::object();
  args["backend"] = std::move(*backend);
  auto calling = ops::call_op<AsrBackend>(*context->engine, "asr.set_backend", std::move(args));
  auto report = co_await std::move(calling);
  if (!report) co_return std::unexpected(std::move(report.error()));
  {
    std::unique_lock held(context->state->config_lock);
    // Stores the name the engine reports, which may differ from the one requested. This happens
    // only after success, so a refused backend does not end up in the config.
    context->state->config.models.asr_backend = report->backend;
  }
  co_return reply_record(*report);
}

boost::asio::awaitable<Outcome> get_asr_mode(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  const auto context = *ctx;
  auto calling = ops::call_op<AsrMode>(*context->engine, "asr.mode", engine::settings_args(*context->state));
  auto mode = co_await std::move(calling);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  co_return reply_record(*mode);
}

boost::asio::awaitable<Outcome> choose_asr_session_tier(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto tier = call.arg<std::string>("tier");
  if (!tier) co_return std::unexpected(std::move(tier.error()));
  constexpr std::string_view kAllowed = "standard";
  // An exact match made before any engine work: "standard" passes, "Standard" is refused with the
  // text below. The engine is therefore never asked for another tier by this command.
  if (*tier != kAllowed)
    co_return std::unexpected("Invalid ASR tier '" + *tier + "'. Only '" + std::string(kAllowed) + "' can be chosen.");
  const auto context = *ctx;

  auto building = settings_snapshot::gaming_context(context, current_game_id());
  Value args = co_await std::move(building);
  args["tier"] = kAllowed;
  auto calling = ops::call_op<AsrMode>(*context->engine, "asr.choose_session_tier", std::move(args));
  auto mode = co_await std::move(calling);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  // The mode that results goes back to the page but is not written to the config here, unlike the
  // backend choice.
  co_return reply_record(*mode);
}

boost::asio::awaitable<Outcome> get_resource_status(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  const auto context = *ctx;
  // This operation is called with null as its arguments, where others without arguments get an
  // empty object.
  auto calling = ops::call_op<Value>(*context->engine, "runtime.resource_status", Value());
  auto status = co_await std::move(calling);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return reply_value(*status);
}

// ---- Integration mode ----

boost::asio::awaitable<Outcome> get_integration_mode(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  const auto context = *ctx;
  auto calling = ops::call_op<std::string>(*context->engine, "session.integration_mode", Value::object());
  auto current = co_await std::move(calling);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The list is copied into the record. The current mode is passed on as the engine names it,
  // without a check that the list contains it.
  co_return reply_record(IntegrationModeInfo{std::move(*current), integration_modes()});
}

boost::asio::awaitable<Outcome> set_integration_mode(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto mode = call.arg<std::string>("mode");
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  const auto context = *ctx;
  Value args = Value::object();
  // The text is sent unchecked, so whether a mode is valid is for the engine to decide.
  args["mode"] = std::move(*mode);
  auto calling = ops::call_op<std::string>(*context->engine, "session.set_integration_mode", std::move(args));
  auto set = co_await std::move(calling);
  // The returned name is not used and nothing is stored in the config. A later
  // get_integration_mode asks the engine again, so no copy here can fall out of step.
  if (!set) co_return std::unexpected(std::move(set.error()));
  co_return reply_null();
}

}  // namespace kavrel::commands::recognition
