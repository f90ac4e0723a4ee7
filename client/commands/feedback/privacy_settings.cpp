/*
 * Reads and changes the privacy switches, passes the cloud audio choice to the engine, and serves
 * two timeline commands. Reading and updating preferences both end in reply_for, which asks the
 * engine for its part and has preferences_reply_text write the answer; without an engine that part
 * is null or false. An update saves the file first, then changes the settings in memory, then
 * switches the telemetry parts. Setting the cloud audio choice and fetching timelines need a
 * running engine and fail without one.
 */
#include "client/telemetry/update_events/recording.h"
#include "client/commands/feedback/privacy_settings.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/config/settings.h"
#include "client/config/settings_manager.h"
#include "client/engine_client/engine_ops.h"
#include "client/telemetry/acquisition/acquisition.h"
#include "client/telemetry/ocr_session_queue.h"
#include "client/telemetry/sessions/collector.h"
#include "client/telemetry/sessions/queue.h"
#include "client/updater/install_id.h"
#include "client/updater/uninstall_ping.h"
#include "core/log/log.h"

namespace kavrel::commands::privacy_settings {

namespace {

using ordered = nlohmann::ordered_json;
namespace ec = client::engine_client;

// Only a JSON true counts. A missing key, null, 1 or "true" gives false, as does a parent that is
// not an object.
bool flag_of(const json::Value& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into `reply`, so the reply must be kept in a variable while the snapshot is
// used.
const json::Value* snapshot_of(const json::Value& reply) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find("cloud_audio");
  if (it == reply.end() || !it->is_object()) return nullptr;
  return &*it;
}

// "asr.cloud_assist" with {}; null when the call failed.
boost::asio::awaitable<json::Value> query_cloud_assist(ec::EngineOps& engine) {
  auto calling = ops::call_op<json::Value>(engine, "asr.cloud_assist", json::Value::object());
  auto reply = co_await std::move(calling);
  // The failure is not logged here; callers see it only as a reply without a snapshot.
  co_return reply ? std::move(*reply) : json::Value();
}

// Both engine answers stay null when there is no engine or a call fails, and the text is still
// written. `settings` is held by reference across the awaits, so callers keep it in their own
// frame until this is done.
boost::asio::awaitable<std::string> reply_for(const config::Config& settings, ec::EngineOps* engine) {
  json::Value cloud_assist;
  json::Value decoder;
  if (engine) {
    auto querying = query_cloud_assist(*engine);
    cloud_assist = co_await std::move(querying);
    auto calling = ops::call_op<json::Value>(*engine, "asr.decoder_status", json::Value::object());
    auto status = co_await std::move(calling);
    if (status) decoder = std::move(*status);
  }
  co_return preferences_reply_text(settings, cloud_assist, decoder);
}

// Prefers the manager shared through the application state. Without one it makes a new manager, so
// the result is never null and preferences can be read and saved with no context.
std::shared_ptr<config::SettingsManager> settings_of(const engine::EngineCommandContext* ctx) {
  if (ctx && ctx->state && ctx->state->settings) return ctx->state->settings;
  return std::make_shared<config::SettingsManager>();
}

}  // namespace

// Renames and filters the engine's fields for the page. A choice other than "cloud" or "local"
// becomes null, so {"available":true,"choice":"auto","offer_pending":true} gives available true,
// choice null, active false and offerPending true.
json::Value cloud_audio_state(const json::Value& snapshot) {
  if (!snapshot.is_object()) return nullptr;
  json::Value out = json::Value::object();
  out["available"] = flag_of(snapshot, "available");
  auto choice = snapshot.find("choice");
  if (choice != snapshot.end() && choice->is_string() &&
      (choice->get_ref<const std::string&>() == "cloud" || choice->get_ref<const std::string&>() == "local"))
    out["choice"] = *choice;
  else
    out["choice"] = nullptr;
  out["active"] = flag_of(snapshot, "active");
  out["offerPending"] = flag_of(snapshot, "offer_pending");
  return out;
}

std::optional<std::string> decoder_model(const json::Value& decoder_state) {
  if (!decoder_state.is_object()) return std::nullopt;
  auto it = decoder_state.find("model");
  // The string test has to come before get_ref, which throws on another type. An empty name counts
  // as no model.
  if (it == decoder_state.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Checks the choice before the version: "other" is refused as unknown with or without a version,
// and "cloud" without one is refused for lacking it. "cloud" with 3 gives
// {"choice":"cloud","copy_version":3}.
std::expected<json::Value, std::string> set_cloud_audio_args(const std::optional<std::string>& choice,
                                                             std::optional<std::uint32_t> copy_version) {
  json::Value args = json::Value::object();
  // No choice is sent as an explicit null, and a version passed along with it is dropped.
  if (!choice) {
    args["choice"] = nullptr;
    return args;
  }
  if (*choice != "cloud" && *choice != "local") return std::unexpected("unknown cloud audio choice: " + *choice);
  if (!copy_version) return std::unexpected(std::string("a cloud audio choice needs the consent copy version"));
  args["choice"] = *choice;
  args["copy_version"] = *copy_version;
  return args;
}

std::string preferences_reply_text(const config::Config& settings, const json::Value& cloud_assist,
                                   const json::Value& decoder_state) {
  // Written in the page's declared key order.
  ordered out = ordered::object();
  out["crashReportingEnabled"] = settings.privacy.crash_reporting_enabled;
  out["sessionTelemetryEnabled"] = settings.privacy.session_telemetry_enabled;
  out["localSpeechDecoderInstalled"] = flag_of(decoder_state, "present");
  const json::Value* snapshot = snapshot_of(cloud_assist);
  // A null "cloudAudio" tells the page that the engine gave no state, as distinct from a state
  // whose flags are all false.
  if (snapshot) {
    const json::Value state = cloud_audio_state(*snapshot);
    ordered cloud = ordered::object();
    // Copied key by key to fix the order. Indexing a const value requires the key to exist;
    // cloud_audio_state sets all four for an object, and snapshot_of returns nothing but objects.
    for (const char* key : {"available", "choice", "active", "offerPending"}) cloud[key] = ordered::parse(state[key].dump());
    out["cloudAudio"] = std::move(cloud);
  } else {
    out["cloudAudio"] = nullptr;
  }
  out["cloudAudioOffered"] = settings.privacy.cloud_audio_offered;
  if (auto model = decoder_model(decoder_state))
    out["localSpeechDecoderModel"] = *model;
  else
    out["localSpeechDecoderModel"] = nullptr;
  return out.dump();
}

boost::asio::awaitable<Outcome> privacy_get_preferences(Call&) {
  auto ctx = engine::engine_context();
  auto loaded = settings_of(ctx.get())->load();
  // Settings that cannot be loaded are answered with the defaults rather than an error.
  const config::Config settings = loaded ? std::move(*loaded) : config::Config{};
  ec::EngineOps* ops = ctx ? ctx->engine.get() : nullptr;
  auto building = reply_for(settings, ops);
  co_return co_await std::move(building);
}

// Changes only the switches that were passed. Each argument is an optional inside a result:
// `*crash` tells whether it was given, `**crash` is its value. All three are read before anything
// is touched, so a badly typed one leaves file and memory as they were.
boost::asio::awaitable<Outcome> privacy_update_preferences(Call& call) {
  auto crash = call.optional_arg<bool>("crashReportingEnabled");
  if (!crash) co_return std::unexpected(std::move(crash.error()));
  auto session = call.optional_arg<bool>("sessionTelemetryEnabled");
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto offered = call.optional_arg<bool>("cloudAudioOffered");
  if (!offered) co_return std::unexpected(std::move(offered.error()));

  auto ctx = engine::engine_context();
  auto manager = settings_of(ctx.get());
  // The file and the settings in memory change under the settings' lock, which the write-back of a
  // lost settings file holds too: it cannot come between the two and put the file back as it was.
  std::unique_lock<std::shared_mutex> held;
  // There must be no co_await until the unlock below: a shared_mutex has to be released by the
  // thread that locked it, and a coroutine may resume on another. Without a state there is no copy
  // in memory to guard, and `held` stays empty.
  if (ctx && ctx->state) held = std::unique_lock(ctx->state->config_lock);
  auto loaded = manager->load();
  config::Config settings = loaded ? std::move(*loaded) : config::Config{};
  if (*crash) settings.privacy.crash_reporting_enabled = **crash;
  if (*session) settings.privacy.session_telemetry_enabled = **session;
  // Goes one way only: true is stored, false is ignored, so this command cannot take back that the
  // offer was made.
  if (*offered && **offered) settings.privacy.cloud_audio_offered = true;
  // Saving comes before the effects. If it fails, the settings in memory and the telemetry
  // switches stay unchanged, and the lock is released on return.
  if (auto saved = manager->save(settings); !saved) {
    KLOG_WARN("failed to persist privacy preferences: {}", saved.error().message);
    co_return std::unexpected("Failed to save preferences: " + saved.error().message);
  }
  // Only the privacy section is copied; the other sections in memory are not replaced by what the
  // file held.
  if (ctx && ctx->state) ctx->state->config.privacy = settings.privacy;
  // Released before the calls below and the awaits in reply_for. The test is needed because
  // unlock() throws when no lock is held.
  if (held) held.unlock();
  // The crash reporter reads its switch at the next start.
  // Update events follow the same switch at once (off deletes their queue).
  if (*crash) client::update_events::set_enabled(**crash);
  // So do acquisition events.
  if (*crash) client::acquisition::set_enabled(**crash);
  // Session statistics off abandons the open session record and empties both summary queues.
  if (*session) {
    // Switched off before the purge; the other way round, a session ending in between could put a
    // summary into a queue already emptied.
    client::sessions::set_enabled(**session);
    if (!**session) {
      // With no data folder there is nothing to locate, so the purge and the removal are skipped
      // and the command goes on.
      if (auto dir = client::install_id::default_data_dir()) {
        client::sessions::queue::purge(*dir / "sessions");
        client::sessions::queue::purge(*dir / client::telemetry::ocr_sessions::kQueueFolder);
        // Uninstalling then sends nothing.
        client::uninstall_ping::remove(*dir);
      }
    } else if (auto written = client::uninstall_ping::write_current(); !written) {
      // Not an error for the page: the preferences are already saved and in force.
      KLOG_WARN("Failed to write uninstall ping script: {}", written.error());
    }
  }
  KLOG_INFO("local privacy preferences updated crash_reporting_enabled={} session_telemetry_enabled={}",
            settings.privacy.crash_reporting_enabled, settings.privacy.session_telemetry_enabled);
  ec::EngineOps* ops = ctx ? ctx->engine.get() : nullptr;
  // Answers from the settings just saved, without loading the file again.
  auto building = reply_for(settings, ops);
  co_return co_await std::move(building);
}

// Validates the choice, makes sure the engine offers cloud audio, sends the choice and answers
// with the resulting state. The arguments are checked first, so a wrong choice gets its own error
// even when no engine is running.
boost::asio::awaitable<Outcome> privacy_set_cloud_audio(Call& call) {
  auto choice = call.optional_arg<std::string>("choice");
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  auto copy_version = call.optional_arg<std::uint32_t>("copyVersion");
  if (!copy_version) co_return std::unexpected(std::move(copy_version.error()));
  auto args = set_cloud_audio_args(*choice, *copy_version);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  // Refers into `*ctx`, which therefore has to outlive the calls below. The variable does not hide
  // the namespace of the same name, since a name before :: is looked up among namespaces and types
  // only.
  ec::EngineOps& ops = *(*ctx)->engine;
  auto querying = query_cloud_assist(ops);
  const json::Value before = co_await std::move(querying);
  // An engine that reports no snapshot is not sent the choice at all.
  if (!snapshot_of(before)) co_return std::unexpected(std::string("cloud audio processing is not available in this engine"));
  auto setting = ops::call_op<json::Value>(ops, "asr.set_cloud_audio", *args);
  auto reply = co_await std::move(setting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  KLOG_INFO("cloud audio choice updated choice={} copy_version={}", choice->value_or("none"),
            copy_version->has_value() ? std::to_string(**copy_version) : std::string("none"));
  // The state in the engine's reply is used when there is one, which saves a call; otherwise the
  // engine is asked again.
  if (const json::Value* snapshot = snapshot_of(*reply)) co_return cloud_audio_state(*snapshot).dump();
  auto again = query_cloud_assist(ops);
  const json::Value after = co_await std::move(again);
  if (const json::Value* snapshot = snapshot_of(after)) co_return cloud_audio_state(*snapshot).dump();
  // Null here means the state could not be read back, not that the choice was refused: the engine
  // has already accepted it.
  co_return reply_null();
}

// Hands the engine's reply to the page unchanged; a missing engine or a failed call is returned as
// an error.
boost::asio::awaitable<Outcome> telemetry_get_session_timelines(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto calling = ops::call_op<json::Value>(*(*ctx)->engine, "timeline.snapshot", json::Value::object());
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->dump();
}

// Notes the rendered result in the session statistics first, then in the engine's timeline if
// there is an engine. Only a bad argument gives an error; otherwise the answer is null.
boost::asio::awaitable<Outcome> telemetry_mark_rendered(Call& call) {
  auto id = call.arg<std::string>("utteranceId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  // An empty id names no utterance, so neither side records anything.
  if (id->empty()) co_return reply_null();
  client::sessions::record_rendered(*id);
  auto ctx = engine::engine_context();
  if (!ctx || !ctx->engine) co_return reply_null();
  json::Value args = json::Value::object();
  args["utterance_id"] = *id;
  args["kind"] = "render";
  auto calling = ctx->engine->call("timeline.record", std::move(args));
  auto recorded = co_await std::move(calling);
  // A lost timeline entry does not concern the page, so it is logged at debug level only.
  if (!recorded) KLOG_DEBUG("[TELEMETRY] timeline.record failed: {}", recorded.error().message());
  co_return reply_null();
}

}  // namespace kavrel::commands::privacy_settings
