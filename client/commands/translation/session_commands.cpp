/*
 * Runs the application's side of starting and stopping a translation session and answers the
 * page's questions about it. A start reads the mute state, checks the sign-in, prepares voice
 * output, then sends the engine one argument object made of the settings, the game and the
 * devices. A stop flushes the voice output and lowers the flags before it tells the engine.
 * Optional hooks of other areas sit in one shared, replaceable set; a start or stop takes its copy
 * once and uses it to the end. Engine errors come back as the command's error text.
 */
#include "client/commands/translation/session_commands.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/app_state/app_state.h"
#include "client/audio/clip_store.h"
#include "client/auth/token_manager.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/translation/settings_snapshot.h"
#include "client/commands/translation/tts_commands.h"
#include "client/config/settings.h"
#include "client/session_state/session_state.h"
#include "core/contract/audio_records.h"
#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/records/settings.h"

namespace kavrel::commands::session {

namespace {

using Ctx = std::shared_ptr<const engine::EngineCommandContext>;

// Guards the pointer, not the services behind it: those are const and are replaced as a whole,
// never edited in place.
std::mutex g_services_lock;
std::shared_ptr<const SessionServices> g_services = std::make_shared<const SessionServices>();

// Returns a share of the current set, so a body suspended in an await keeps its hooks alive even
// if another set is registered meanwhile.
std::shared_ptr<const SessionServices> services() {
  std::lock_guard held(g_services_lock);
  return g_services;
}

void drop_breadcrumb(const SessionServices& s, std::string message,
                     std::vector<std::pair<std::string, std::string>> data) {
  if (!s.drop_breadcrumb) return;
  SessionBreadcrumb crumb{std::chrono::system_clock::now(), "info", "pipeline", std::move(message), std::move(data)};
  s.drop_breadcrumb(crumb);
}

// A missing token manager counts as signed out. The test is whether a token is held; the engine is
// not asked about it.
bool signed_in(const client::AppState& state) {
  // current_access_token takes the token's read lock only while it copies the slot.
  return state.token_manager && state.token_manager->current_access_token().has_value();
}

// Gives an explicit null for a missing text, so the key is still present in the arguments.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// The engine is asked first, so a failed call ends in its error even when a token is held. With
// offline mode forced the token does not matter; with it off and no token, or no application
// state, the result is false.
boost::asio::awaitable<std::expected<bool, std::string>> sign_in_lets_start(const engine::EngineCommandContext& ctx) {
  auto asking_offline = ops::call_op<bool>(*ctx.engine, "mt.force_offline", json::Value::object());
  auto offline = co_await std::move(asking_offline);
  if (!offline) co_return std::unexpected(std::move(offline.error()));
  co_return *offline || (ctx.state && signed_in(*ctx.state));
}

void register_session_services(SessionServices s) {
  auto shared = std::make_shared<const SessionServices>(std::move(s));
  std::lock_guard held(g_services_lock);
  g_services = std::move(shared);
}

void unregister_session_services() { register_session_services(SessionServices{}); }

// The order matters: the mute state feeds both the capture flag and the arguments, the sign-in is
// checked before voice output is prepared, and the voice flag goes up before the engine starts, so
// a failed start has to take it down again.
boost::asio::awaitable<Outcome> start_translation(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  const auto s = services();
  const client::AppState& state = *(*ctx)->state;

  // An empty busy hook reads as not busy, so the remembered placement is still forgotten, provided
  // that hook is set.
  const bool screen_busy = s->screen_capture_busy && s->screen_capture_busy();
  if (!screen_busy && s->forget_fullscreen_placement) s->forget_fullscreen_placement();

  auto asking_mute = ops::call_op<std::optional<ops::records::AudioMuteConfig>>(*(*ctx)->engine, "audio.mute", json::Value::object());
  auto mute = co_await std::move(asking_mute);
  if (!mute) co_return std::unexpected(std::move(mute.error()));
  // An empty reply means nothing is muted. With mic_muted true and desktop_muted false,
  // mic_enabled is false and desktop_enabled true; with no config both are true.
  const bool mic_enabled = !(*mute && (*mute)->mic_muted);
  const bool desktop_enabled = !(*mute && (*mute)->desktop_muted);

  auto capture_flag = tts::set_desktop_capture_active(**ctx, desktop_enabled);
  co_await std::move(capture_flag);
  drop_breadcrumb(*s, "start_translation",
                  {{"mic", mic_enabled ? "true" : "false"}, {"desktop", desktop_enabled ? "true" : "false"}});

  auto checking = sign_in_lets_start(**ctx);
  auto lets = co_await std::move(checking);
  if (!lets) co_return std::unexpected(std::move(lets.error()));
  if (!*lets) {
    KLOG_WARN("Translation start rejected: user is not authenticated");
    co_return std::unexpected(std::string(kSignInRequiredText));
  }

  // Asked only when there is no host output yet. The result is not used, so a failed setup query
  // does not stop the start.
  if (!tts::host_output()) {
    auto setup = tts::voice_op(**ctx, "voice.setup_status", json::Value::object());
    co_await std::move(setup);
  }
  auto session_flag = tts::set_voice_session_active(**ctx, true);
  co_await std::move(session_flag);

  std::optional<std::string> mic_device;
  std::optional<std::string> desktop_device;
  {
    // The block ends the lock before the next co_await: a coroutine may resume on another thread,
    // and a shared lock must be released by the thread that took it.
    std::shared_lock read(state.config_lock);
    mic_device = state.config.audio.mic_device_id;
    desktop_device = state.config.audio.desktop_device_id;
  }

  // Besides building the arguments, this first sends again the settings pushes that failed
  // earlier, so the engine gets them before session.start.
  auto building = settings_snapshot::gaming_context(*ctx, s->current_game_id ? s->current_game_id() : std::nullopt);
  json::Value args = co_await std::move(building);
  std::optional<std::string> game_id;
  // Read back from the arguments because the identifier was moved into them; a null there leaves
  // game_id empty and no pack sync follows.
  if (const auto& id = args["game_id"]; id.is_string()) game_id = id.get<std::string>();
  args["mic_enabled"] = mic_enabled;
  args["desktop_enabled"] = desktop_enabled;
  args["mic_device_id"] = optional_text(mic_device);
  args["desktop_device_id"] = optional_text(desktop_device);
  args["transcription_only"] = state.transcription_only.load();

  auto starting = ops::call_op<StartReply>(*(*ctx)->engine, "session.start", std::move(args));
  auto started = co_await std::move(starting);
  if (!started) {
    // Undoes the flag raised above. Only a failed call comes here: a reply with claimed false is a
    // success and leaves the flag up.
    auto reset = tts::set_voice_session_active(**ctx, false);
    co_await std::move(reset);
    co_return std::unexpected(std::move(started.error()));
  }
  // An unclaimed start began no session, so it syncs nothing; a claimed one without a game has no
  // packs to fetch.
  if (started->claimed && game_id && s->sync_packs_for_game) {
    const json::Value settings = json::to_value(config::engine_settings(state.config_copy()));
    s->sync_packs_for_game(*game_id, settings);
  }
  co_return reply_null();
}

// Voice output is flushed while its session flag is still up, and both flags are down before the
// engine is told to stop. An engine error is returned after those steps and does not undo them.
boost::asio::awaitable<Outcome> stop_translation(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  const auto s = services();
  KLOG_INFO("Stopping translation");
  drop_breadcrumb(*s, "stop_translation", {});

  auto flush = tts::flush_for_stop(**ctx);
  co_await std::move(flush);
  auto capture_flag = tts::set_desktop_capture_active(**ctx, false);
  co_await std::move(capture_flag);
  auto session_flag = tts::set_voice_session_active(**ctx, false);
  co_await std::move(session_flag);

  json::Value args = {{"reason", "stopped"}};
  auto stopping = ops::call_op<StopReply>(*(*ctx)->engine, "session.stop", std::move(args));
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  // When a newer start has taken the session over, the pipeline is still running, so the clip
  // drain is not requested.
  if (!stopped->superseded && (*ctx)->state->clip_signals) (*ctx)->state->clip_signals->drain_request.notify_one();
  co_return reply_null();
}

boost::asio::awaitable<Outcome> is_pipeline_ready(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto asking = ops::call_op<bool>(*(*ctx)->engine, "session.is_pipeline_ready", json::Value::object());
  auto ready = co_await std::move(asking);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  co_return reply_bool(*ready);
}

// The report is taken as raw JSON so that its other keys, such as "loading", reach the page
// unchanged. Only "ready" and "missing" are checked: {"ready": true} alone is refused, and the
// error text quotes the reply.
boost::asio::awaitable<Outcome> get_session_readiness(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  const std::string kOp = "session.readiness";
  auto asking = ops::call_op<json::Value>(*(*ctx)->engine, kOp, json::Value::object());
  auto report = co_await std::move(asking);
  if (!report) co_return std::unexpected(std::move(report.error()));
  const json::Value& got = *report;
  // The order of the tests matters: at() throws on an absent key, so contains() has to come first.
  const bool shaped = got.is_object() && got.contains("ready") && got.at("ready").is_boolean() &&
                      got.contains("missing") && got.at("missing").is_array();
  if (!shaped)
    co_return std::unexpected(std::string(kOp) + ": unexpected reply: " + report->dump());
  auto text = json::dump(*report);
  if (!text) co_return std::unexpected(std::move(text.error().message));
  co_return std::move(*text);
}

// Takes the bare context instead of requiring an engine, so the page can read the state while no
// engine is connected.
boost::asio::awaitable<Outcome> session_state_get(Call& call) {
  // Only the application state is read: no engine call.
  auto ctx = engine::engine_context();
  if (!ctx || !ctx->state) co_return std::unexpected(not_available_text(call.command(), engine::kServiceName));
  // The main page listens to the application's notices before it asks for the session state: the
  // moment to tell it, once, of each file start-up found unreadable and kept aside.
  // A file kept aside later (read again while the application runs) is told at once.
  if (call.window_label() == "main") {
    // Holds its own copy of app, because take_kept_aside also receives this function for files
    // kept aside after this body has returned.
    auto tell = [app = ctx->app](const client::AppState::KeptAsideNotice& kept) {
      const auto notice =
          system_notice::payload(system_notice::kept_aside(kept.id, kept.message, kept.path, system_notice::now_ms()));
      if (!app) return;
      auto sent = app->emit_to("main", events::kSystemNotification, notice.dump());
      if (!sent) KLOG_WARN("[CONFIG] the notice {} of a kept-aside file was not delivered: {}", kept.id, sent.error());
    };
    for (const auto& kept : ctx->state->take_kept_aside(tell)) tell(kept);
  }
  co_return client::session_state_payload(ctx->state->session_state.snapshot());
}

}  // namespace kavrel::commands::session
