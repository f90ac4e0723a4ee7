/*
 * Answers the "session." operations by reading JSON arguments into typed records, awaiting the
 * engine's session controller and turning its outcome into a reply. A call enters at handle, which
 * checks that a session exists, and goes on to handle_op, which tries its own names first and then
 * language_op. For the six names in kSettingsFilled the stored settings play a part twice: they
 * fill a missing "settings" argument before the call, and a short snapshot of them is added to the
 * reply after it. Argument errors return before the controller is called.
 */
#include <algorithm>
#include <array>

#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/resources/bundle_migration.h"

#include "core/contract/asr_records.h"
#include "core/contract/session_records.h"
#include "core/contract/shared.h"
#include "engine/audio/mute_state.h"
#include "engine/auth/sign_in.h"
#include "engine/engine.h"
#include "engine/inference/ort/onnx_runtime.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/session/controller.h"
#include "engine/session/settings_store.h"
#include "platform/paths/paths.h"

namespace kavrel::ops::session {

namespace {

namespace R = records;

constexpr Domain kDomain{"session.", {}, "session"};

// Operations whose missing "settings" member is filled with the stored session settings.
constexpr std::array<std::string_view, 6> kSettingsFilled = {
    "session.start",         "session.preload",          "session.set_languages", "session.enabled_languages",
    "session.set_enabled_languages", "session.set_conversation_mode"};

// Presence of the key decides, not its value: {"settings": null} is passed on as sent. Null
// arguments to "session.preload" become {"settings": {...}}, and arguments that are neither object
// nor null go on unchanged to be judged by read_args.
json::Value with_stored_settings(std::string_view name, const json::Value& args, const engine::Engine& engine) {
  // No arguments at all (null) lack "settings" as well.
  if (!(args.is_object() || args.is_null()) || args.contains("settings")) return args;
  if (std::find(kSettingsFilled.begin(), kSettingsFilled.end(), name) == kSettingsFilled.end()) return args;
  // The caller's arguments are const, so the settings go into a copy, and null has to become an
  // object before a key can be set.
  json::Value filled = args.is_null() ? json::Value::object() : args;
  // This writes the whole stored record, while the reply side uses the shorter settings_snapshot.
  filled["settings"] = json::to_value(*engine.session_settings()->current());
  return filled;
}

// "session.set_game" names `id` even when it is null.
std::expected<R::SetGameArgs, OpError> read_set_game_args(const json::Value& args) {
  // Null arguments read as an empty object, so they lack `id` as well.
  if ((args.is_object() || args.is_null()) && !args.contains("id"))
    return std::unexpected(OpError::invalid_args("missing field `id`"));
  // An explicit {"id": null} gets past the check above. Arguments that are neither object nor null
  // skip it and are judged here.
  return read_args<R::SetGameArgs>(args);
}

// "engine_id" is always written, as null when no engine is set, so the host can rely on the key
// being there.
json::Value state_json(const kavrel::session::StateReport& report) {
  json::Value out = json::Value::object();
  out["state"] = kavrel::pipeline::phase_name(report.state.phase);
  out["engine_id"] = report.state.engine_id ? json::Value(*report.state.engine_id) : json::Value();
  out["init_claims"] = report.state.init_claims;
  out["active"] = report.active;
  out["pipeline_ready"] = report.pipeline_ready;
  return out;
}

// Joins the controller's typed outcome to the reply format: an error passes through unchanged and
// a value is converted by reply.
template <class T>
OpResult reply_or_error(std::expected<T, OpError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return reply(*outcome);
}

// What the start-up preload takes from the engine: its host sink, the process's ONNX Runtime, the
// once-per-process move of models into the engine's storage (the data folder's older layouts and
// the application's shipped model folders, the same run the resource manager's start-up waits
// for), and the mute state.
kavrel::session::PreloadEnvironment preload_environment(const engine::Engine& engine) {
  // The steps are stored as callbacks, so building the environment neither moves models nor loads
  // the runtime; that happens when the preload calls them.
  kavrel::session::PreloadEnvironment environment;
  environment.progress = engine.events();
  environment.move_bundled_models = [] { kavrel::resources::bundle_migration::ensure_ran(); };
  environment.load_runtime = [] {
    return kavrel::inference::runtime::init_onnx_runtime(
        kavrel::inference::runtime::runtime_locations(kavrel::platform::PathEnv::from_process()));
  };
  // The closure below keeps this raw pointer, so the engine must outlive the environment.
  // handle_op owns a shared_ptr to the engine for as long as the preload is awaited.
  kavrel::audio::AudioMuteState* mute = &engine.mute_state();
  environment.muted = [mute]() -> std::optional<kavrel::session::SourcesMuted> {
    // The flags are read at each call, so a mute change made after the environment was built is
    // seen. Nullopt says that no mute state is known, which differs from both sources being
    // unmuted.
    const auto flags = mute->current();
    if (!flags) return std::nullopt;
    return kavrel::session::SourcesMuted{flags->mic_muted, flags->desktop_muted};
  };
  return environment;
}

// The language, mode, record and preload operations; none for other names.
boost::asio::awaitable<std::optional<OpResult>> language_op(std::string_view name, const json::Value& args,
                                                            const std::shared_ptr<engine::Engine>& engine) {
  // The reference parameters must stay valid across suspensions. They do because handle_op awaits
  // this coroutine directly while its own frame holds the arguments and the engine.
  auto controller = engine->session();
  if (name == "session.set_languages") {
    auto read = read_args<R::SetLanguagesArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto changed = co_await controller->set_languages(std::move(*read));
    co_return reply_or_error(std::move(changed));
  }
  if (name == "session.set_enabled_languages") {
    auto read = read_args<R::EnabledLanguagesArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto stored = co_await controller->set_enabled_languages(std::move(*read));
    co_return reply(json::Value(stored));
  }
  // These four names share one argument record. The first two are answered by static functions
  // from the given settings alone, while the other two await the controller.
  if (name == "session.enabled_languages" || name == "session.multi_language" ||
      name == "session.apply_recognition_languages" || name == "session.preload") {
    // Of these four, only "session.enabled_languages" and "session.preload" had missing settings
    // filled in beforehand; the other two are read just as the host sent them.
    auto read = read_args<R::SettingsArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (name == "session.enabled_languages")
      co_return reply(json::Value(kavrel::session::SessionController::enabled_languages(read->settings)));
    if (name == "session.multi_language")
      co_return reply(kavrel::session::SessionController::multi_language_status(read->settings));
    if (name == "session.apply_recognition_languages") {
      co_await controller->apply_recognition_languages(std::move(read->settings));
      co_return reply(json::Value(true));
    }
    // Only "session.preload" is left at this point. A name added to the condition above needs its
    // own branch before this line, or it would start a preload.
    const bool initialized = co_await controller->preload(std::move(read->settings), preload_environment(*engine));
    json::Value out = json::Value::object();
    out["initialized"] = initialized;
    co_return reply(std::move(out));
  }
  if (name == "session.set_recognition_languages") {
    auto read = read_args<R::RecognitionLanguagesArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto status = co_await controller->set_recognition_languages(std::move(*read));
    co_return reply_or_error(std::move(status));
  }
  if (name == "session.set_conversation_mode") {
    auto read = read_args<R::ConversationModeArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto mode = co_await controller->set_conversation_mode(std::move(*read));
    co_return reply(mode);
  }
  if (name == "session.set_transcription_only") {
    auto read = read_args<EnabledArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_await controller->set_transcription_only(read->enabled);
    co_return reply(json::Value(true));
  }
  if (name == "session.set_translation_previews") {
    auto read = read_args<R::TranslationPreviewsArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // The credential kind is looked up on each call, so the answer follows a change of sign-in
    // between calls.
    const bool api_key = kavrel::auth::service().credential_kind() == kavrel::auth::CredentialKind::ApiKey;
    co_return reply(controller->set_translation_previews(read->enabled, api_key));
  }
  if (name == "session.integration_mode") {
    std::string mode = co_await controller->integration_mode();
    co_return reply(json::Value(std::move(mode)));
  }
  if (name == "session.set_integration_mode") {
    auto read = read_args<R::ModeArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // The name is turned into an enumerator first, so an unknown mode is refused before the
    // controller, which takes a bare integer, is asked.
    const auto mode = integration_mode_from_name(read->mode);
    if (!mode) co_return std::unexpected(OpError::invalid_args("Unknown integration mode: " + read->mode));
    auto set = co_await controller->set_integration_mode(static_cast<std::uint8_t>(*mode));
    if (!set) co_return std::unexpected(std::move(set.error()));
    co_return reply(json::Value(std::move(*set)));
  }
  if (name == "session.reevaluate_tier") {
    auto read = read_args<R::ReevaluateTierArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_await controller->reevaluate_tier(std::move(*read));
    co_return reply(json::Value(true));
  }
  if (name == "session.set_records") {
    auto read = read_args<R::RecordsArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Not awaited, unlike most calls here: set_records returns its outcome directly.
    co_return reply_or_error(controller->set_records(std::move(*read)));
  }
  // An empty outer optional means the name is not known here. An error returned above sits inside
  // a filled optional, so the caller does not mistake it for an unknown name.
  co_return std::nullopt;
}

// The engine is taken by value, so the coroutine frame keeps it alive through each suspension. The
// raw arguments and the name are only borrowed and must outlive the call.
boost::asio::awaitable<OpResult> handle_op(const json::Value& raw_args, std::shared_ptr<engine::Engine> engine,
                                           std::string_view name) {
  auto controller = engine->session();
  // Every branch below has to read this filled value and not raw_args, or the stored settings
  // would be missed.
  const json::Value args = with_stored_settings(name, raw_args, *engine);

  if (name == "session.start") {
    auto read = read_args<R::StartArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto started = co_await controller->start(std::move(*read));
    co_return reply_or_error(std::move(started));
  }
  if (name == "session.stop") {
    auto read = read_args<R::StopArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    R::StopReply stopped = co_await controller->stop(std::move(*read));
    co_return reply(stopped);
  }
  if (name == "session.state") {
    auto report = co_await controller->state();
    co_return reply(state_json(report));
  }
  if (name == "session.is_active") {
    bool active = co_await controller->is_active();
    co_return reply(json::Value(active));
  }
  if (name == "session.is_pipeline_ready") {
    bool ready = co_await controller->is_pipeline_ready();
    co_return reply(json::Value(ready));
  }
  if (name == "session.readiness") {
    json::Value report = co_await controller->readiness();
    co_return reply(std::move(report));
  }
  if (name == "session.set_context") {
    // The context arguments have their own reader in place of the general read_args.
    auto read = R::read_context_args(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto changed = co_await controller->set_context(std::move(*read));
    co_return reply_or_error(std::move(changed));
  }
  if (name == "session.set_game") {
    auto read = read_set_game_args(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto changed = co_await controller->set_game(std::move(*read));
    co_return reply_or_error(std::move(changed));
  }
  if (name == "session.diagnostics") {
    json::Value report = co_await controller->diagnostics();
    co_return reply(std::move(report));
  }
  // Asked last, after the names above. A filled answer is returned even when it holds an error, so
  // unknown_op is left for names that neither function handles.
  if (auto answered = co_await language_op(name, args, engine)) co_return std::move(*answered);
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace

// Builds the short settings view that goes into replies: seven language members and four model
// members. Other stored settings do not appear, and a new one shows up only when it is copied here
// by name.
json::Value settings_snapshot(const kavrel::records::EngineSettings& settings) {
  const auto& l = settings.languages;
  json::Value languages = json::Value::object();
  languages["conversation_mode"] = l.conversation_mode;
  languages["desktop_language"] = l.desktop_language;
  languages["enabled_languages"] = l.enabled_languages;
  languages["mic_language"] = l.mic_language;
  languages["multi_language_enabled"] = l.multi_language_enabled;
  languages["native"] = l.native;
  languages["recognition_languages"] = l.recognition_languages;
  const auto& m = settings.models;
  json::Value models = json::Value::object();
  models["asr_backend"] = m.asr_backend;
  models["asr_mode"] = m.asr_mode;
  models["asr_model_id"] = m.asr_model_id;
  models["mt_model_id"] = m.mt_model_id;
  json::Value out = json::Value::object();
  out["languages"] = std::move(languages);
  out["models"] = std::move(models);
  return out;
}

// Adds the snapshot only where it fits: a null reply becomes {"settings": {...}} and an object
// without the key gains it. An object that already has "settings" keeps its own, and a boolean or
// an array is returned untouched because it has no place for a key.
json::Value attach_settings(std::string_view name, json::Value reply, const kavrel::session::SettingsStore& store) {
  if (std::find(kSettingsFilled.begin(), kSettingsFilled.end(), name) == kSettingsFilled.end()) return reply;
  if (!(reply.is_null() || (reply.is_object() && !reply.contains("settings")))) return reply;
  // One copy of the current record, taken under the store's lock.
  const auto current = store.current();
  // The null reply is made an object here, after the checks, so the next line only adds a member.
  if (reply.is_null()) reply = json::Value::object();
  reply["settings"] = settings_snapshot(*current);
  return reply;
}

boost::asio::awaitable<OpResult> handle(const json::Value& raw_args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
  // The engine is tested before its session, and both cases give the same "not installed" answer.
  // The code below can then use the session without another test.
  if (!engine || !engine->session()) co_return answer_not_installed(kDomain, name);
  // Taken before the engine is moved into handle_op, after which this pointer to it is null.
  auto store = engine->session_settings();
  OpResult result = co_await handle_op(raw_args, std::move(engine), name);
  // Runs after the operation has finished, so the snapshot shows settings the operation itself
  // changed. Errors are returned without settings.
  if (result && store) result = attach_settings(name, std::move(*result), *store);
  co_return result;
}

}  // namespace kavrel::ops::session
