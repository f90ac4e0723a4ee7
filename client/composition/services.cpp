#include "client/ocr_upload/ocr_uploader.h"
#include "client/composition/services.h"

#include "client/composition/acquisition_start.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/composition/crash_start.h"
#include "client/telemetry/acquisition/acquisition.h"
#include "client/telemetry/crash/reporter.h"
#include "client/app_state/app_state.h"
#include "client/audio/audio_buffer.h"
#include "client/audio/clip_consent.h"
#include "client/audio/uploader.h"
#include "client/audio_settings/pipeline_devices.h"
#include "client/auth/browser_signin.h"
#include "client/auth/signin_password.h"
#include "client/auth/token_manager.h"
#include "client/commands/windows/app_commands.h"
#include "client/commands/audio/audio_commands.h"
#include "client/commands/ocr/auto_ocr_commands.h"
#include "client/commands/ocr/auto_ocr_selection.h"
#include "client/commands/account/auth_commands.h"
#include "client/commands/account/consent_commands.h"
#include "client/composition/consent_runtime.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/ocr/ocr_query_commands.h"
#include "client/commands/windows/overlay_commands.h"
#include "client/commands/account/session_account_link.h"
#include "client/commands/resources/resource_commands.h"
#include "client/commands/translation/session_commands.h"
#include "client/commands/translation/settings_snapshot.h"
#include "client/commands/feedback/message_feedback_payload.h"
#include "client/commands/windows/sync_commands.h"
#include "client/collection/collector.h"
#include "client/config/settings.h"
#include "client/engine_client/engine_client.h"
#include "client/engine_client/op_errors.h"
#include "client/obs_bridge/streaming.h"
#include "client/overlay/main_loop.h"
#include "client/overlay/ocr_output.h"
#include "client/overlay/studio_sync.h"
#include "client/overlay/visibility.h"
#include "client/screen_capture/displays.h"
#include "client/screen_capture/frozen.h"
#include "client/screen_capture/ocr_host.h"
#include "client/screen_capture/registry.h"
#include "client/updater/install_id.h"
#include "core/contract/events.h"
#include "core/json/io.h"
#include "core/app/privacy.h"
#include "core/log/log.h"
#include "core/records/settings.h"
#include "core/runtime/runtime.h"
#include "platform/screen/screen.h"
#include "platform/shell/opener/settings_pages.h"

namespace kavrel::client {

namespace {

boost::asio::awaitable<std::expected<json::Value, std::string>> engine_call(
    std::shared_ptr<engine_client::EngineClient> engine, std::string op, json::Value args) {
  auto reply = co_await engine->invoke(std::move(op), std::move(args));
  if (!reply) co_return std::unexpected(ops::to_cmd_error(reply.error()));
  co_return std::move(*reply);
}

// What a sign-in or restore brings in line of the overlay: the configuration is
// re-published and a studio sync round starts (detached). Set when the commands
// are installed.
std::mutex account_follow_up_lock;
std::function<void()> overlay_account_follow_up;

std::function<void()> overlay_follow_up() {
  std::lock_guard lock(account_follow_up_lock);
  return overlay_account_follow_up;
}

// The OBS bridge's auto-start, when the application installed its bridge.
boost::asio::awaitable<void> streaming_auto_start() {
  if (auto bridge = obs_bridge::streaming::installed()) co_await obs_bridge::streaming::auto_start(*bridge);
}

// Where the launch's own "pipeline-init-status" goes: the windows and the OBS
// bridge's broker. Set when the commands are installed.
std::function<std::expected<void, std::string>(std::string_view, std::string_view)> launch_emit_all;
std::function<void(std::string_view, std::string_view)> launch_broker;

// The pipeline's readiness after the launch's preload, to the windows and then
// (whether they took it or not) to the broker.
void publish_launch_ready(float elapsed) {
  constexpr std::string_view kEvent = events::kPipelineInitStatus;
  std::string payload;
  try {
    payload = json::Value{{"component", "pipeline"}, {"message", fmt::format("Ready ({:.1f}s)", elapsed)}, {"status", "ready"}}
                  .dump();
  } catch (const std::exception& e) {
    KLOG_WARN("Failed to serialize event '{}': {}", kEvent, e.what());
    return;
  }
  decltype(launch_emit_all) emit_all;
  decltype(launch_broker) broker;
  {
    std::lock_guard lock(account_follow_up_lock);
    emit_all = launch_emit_all;
    broker = launch_broker;
  }
  if (emit_all) {
    if (auto sent = emit_all(kEvent, payload); !sent) KLOG_WARN("Failed to emit '{}': {}", kEvent, sent.error());
  } else {
    KLOG_WARN("Failed to emit '{}': {}", kEvent, "no window to deliver it");
  }
  if (broker) broker(kEvent, payload);
}

// {"settings": the engine's settings as they are now}; the lock is held only for the copy.
json::Value preload_args(const std::weak_ptr<AppState>& state) {
  json::Value settings = json::Value::object();
  if (auto s = state.lock()) settings = json::to_value(config::engine_settings(s->config_copy()));
  return json::Value{{"settings", std::move(settings)}};
}

float seconds_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= start) return 0.0f;
  return std::chrono::duration<float>(now - start).count();
}

boost::asio::awaitable<void> restore_at_launch(std::shared_ptr<auth::TokenManager> tokens,
                                               std::shared_ptr<engine_client::EngineClient> engine,
                                               std::weak_ptr<AppState> state) {
  KLOG_INFO("Starting background initialization (parallel with frontend)...");
  const auto started = std::chrono::steady_clock::now();
  KLOG_INFO("Checking authentication for WebSocket auto-connect...");
  auto restored = co_await tokens->try_restore_session();
  if (!restored || !*restored) {
    // Signed out, the OBS bridge is as its switch left it, as it is after a sign-out: a streamer's
    // browser source does not wait for a sign-in.
    co_await streaming_auto_start();
  }
  if (!restored) {
    KLOG_WARN("Session restore failed: {} (WebSocket will connect after login)", restored.error().display());
  } else if (*restored) {
    // The session record carries no tier.
    KLOG_INFO("Session restored for {} (tier: unknown), connecting WebSocket...", privacy::mask_email((*restored)->email));
    // Collection stays off until the restored account's consent record says otherwise.
    co_await commands::consent::arm_data_collection_after_restore();
    // The OBS bridge and the overlay come back as the account left them, before the engine's
    // cloud translation session follows the restored account.
    co_await streaming_auto_start();
    if (auto follow_up = overlay_follow_up()) follow_up();
    auto linking = commands::mt::connect_account(engine);
    co_await std::move(linking);
  } else {
    KLOG_INFO("No stored session, skipping WebSocket auto-connect (user needs to login)");
  }
  // The models load while the front end comes up, with the settings as they are now; a
  // refusal leaves them to load at the first start.
  json::Value args = preload_args(state);
  if (engine) {
    auto preloaded = co_await engine->invoke("session.preload", std::move(args));
    if (!preloaded) KLOG_WARN("Startup preload failed: {}", preloaded.error().message());
  } else {
    KLOG_WARN("Startup preload failed: {}", std::string_view("no engine"));
  }
  const float elapsed = seconds_since(started);
  publish_launch_ready(elapsed);
  KLOG_INFO("Background model initialization complete in {:.2f}s (parallel loading)", elapsed);
}

boost::asio::awaitable<void> flush_once(std::shared_ptr<audio::AudioUploader> uploader,
                                        std::shared_ptr<training_sample::TrainingSampleSubmitter> samples,
                                        std::function<void()> done) {
  if (uploader) co_await uploader->drain();
  if (samples) co_await samples->flush();
  done();
}

// The verdict on a shown message, filed against its utterance's training
// sample; a "bad" verdict first promotes the utterance's parked clip.
std::expected<std::string, std::string> submit_feedback(AppState& state,
                                                        const commands::sync::MessageFeedbackPayload& payload) {
  if (!state.token_manager || !state.token_manager->get_session()) return std::unexpected(std::string("Not authenticated"));
  auto sample = collection::feedback_registry::sample_for(payload.utterance_id);
  if (!sample) return std::unexpected(std::string("no training sample for this utterance"));
  bool promoted = false;
  if (payload.verdict == "bad") {
    if (state.seams && state.seams->collector->records_active.load()) {
      promoted = state.seams->collector->promote(*sample);
    } else if (state.engine && state.runtime) {
      // The engine keeps the clip: asked off the command's thread, so the
      // verdict goes without the promotion's mark.
      state.runtime
          ->spawn_blocking([engine = state.engine, ref = *sample] {
            auto done = engine->invoke_blocking("audio.clip_promote", json::Value{{"sample_ref", ref}});
            if (!done) KLOG_WARN("[AUDIO-CAP] clip promotion failed: {}", done.error().message());
            else if (done->is_object() && done->value("promoted", false))
              KLOG_INFO("[AUDIO-CAP] user-flagged clip queued for upload ({})", ref);
          })
          .detach();
    }
    if (promoted) KLOG_INFO("[AUDIO-CAP] user-flagged clip queued for upload ({})", *sample);
  }
  training_sample::FeedbackRequest request;
  request.sample_id = *sample;
  request.verdict = payload.verdict;
  if (payload.reason_tags) request.reason_tags = training_sample::clean_reason_tags(*payload.reason_tags);
  request.corrected_source = training_sample::clean_correction(payload.corrected_source);
  request.corrected_translation = training_sample::clean_correction(payload.corrected_translation);
  request.segment_index = payload.segment_index;
  request.feedback_latency_ms = payload.feedback_latency_ms;
  if (promoted) request.collection_metadata = json::Value{{"selection_reason", "user_flagged"}};
  if (payload.context) request.context = *payload.context;
  if (!state.feedback.sender->send(std::move(request))) return std::unexpected(std::string("feedback submitter is gone"));
  return *sample;
}

training_sample::SubmitterOptions training_options(const AppState& state) {
  training_sample::SubmitterOptions o;
  o.api_base = state.token_manager->api_base();
  return o;
}

}  // namespace

void install_account_and_audio_commands(const std::shared_ptr<AppState>& state, std::shared_ptr<AppHandle> app,
                                        AppServiceHooks hooks) {
  std::weak_ptr<AppState> weak = state;

  // The overlay configuration and the studio, with their account sync.
  overlay::StudioSyncContext studio;
  studio.config = state->overlay_config;
  studio.store = state->studio;
  studio.tokens = state->token_manager;
  studio.publisher.emit_all = [app](std::string_view name, std::string_view payload) { return app->emit_all(name, payload); };
  studio.publisher.broker = hooks.broker;
  studio.runtime = state->runtime;
  {
    std::lock_guard lock(account_follow_up_lock);
    launch_emit_all = studio.publisher.emit_all;
    launch_broker = studio.publisher.broker;
    overlay_account_follow_up = [studio] {
      if (studio.config) overlay::republish(studio.publisher, *studio.config);
      if (studio.store && studio.runtime) studio.runtime->spawn(overlay::pull_after_auth(studio)).detach();
    };
  }
  commands::overlay_config::OverlayConfigContext overlay_commands;
  overlay_commands.studio = studio;
  overlay_commands.apply_click_through = std::move(hooks.apply_click_through);
  overlay_commands.choose_file = std::move(hooks.choose_bundle_file);
  commands::overlay_config::install_context(std::move(overlay_commands));

  commands::auth::AuthContext auth;
  auth.tokens = state->token_manager;
  auth.follow_ups.breadcrumb = [](std::string_view category, std::string_view message) {
    crash::drop_breadcrumb(crash::Breadcrumb::make(std::string(category), std::string(message)));
  };
  auth.follow_ups.engine_call = [engine = state->engine](std::string op, json::Value args) {
    // The engine takes the account's new token before the follow-ups run: its own push comes
    // only with the next tick of the host sync, and the cloud link would connect without one.
    if (engine) engine->sync_host();
    return engine_call(engine, std::move(op), std::move(args));
  };
  // The settings pushes of an account change go through the engine commands' context as it is
  // at the time of the push: an engine that is not there is logged and pushed again later.
  auth.follow_ups.apply_recognition_languages = [] {
    return commands::settings_snapshot::apply_recognition_languages(commands::engine::engine_context());
  };
  auth.follow_ups.reevaluate_tier = [](std::string reason, bool notify) {
    return commands::settings_snapshot::reevaluate_tier_with(commands::engine::engine_context(), std::move(reason),
                                                             notify);
  };
  auth.follow_ups.account_services = [] {
    if (auto follow_up = overlay_follow_up()) follow_up();
  };
  auth.signed_out = [config = studio.config, publisher = studio.publisher] {
    if (config) overlay::republish(publisher, *config);
  };
  auth.follow_ups.streaming_auto_start = &streaming_auto_start;
  // After a sign-in the account's consent record is read again and arms (or keeps off) data collection.
  auth.follow_ups.rearm_consent = [weak_rt = std::weak_ptr<runtime::Runtime>(state->runtime)] {
    if (auto rt = weak_rt.lock()) rt->spawn(commands::consent::arm_data_collection_after_restore()).detach();
  };
  // The sign-in funnel's acquisition events.
  auth.follow_ups.auth_succeeded = [](std::string_view mode, std::string_view method) {
    acquisition::auth_succeeded(mode, method);
  };
  auth.follow_ups.auth_failed = [](std::string_view mode, std::string_view method, std::string_view error_text) {
    acquisition::auth_failed(mode, method, acquisition::categorize_login_error(error_text));
  };
  auth.set_pending_oauth_provider = [](std::string_view provider) {
    acquisition::set_pending_oauth_provider(std::string(provider));
  };
  auth.auth_started = [](std::string_view mode, std::string_view method) { acquisition::auth_started(mode, method); };
  auth.emit = hooks.emit;
  auth.close_window = hooks.close_window;
  auth.open_url = hooks.open_url;
  auth.open_loopback_url = hooks.open_loopback_url;
  commands::auth::install_context(std::move(auth));

  // The consent record's flags steer every collector; a withdrawal purges what was collected.
  commands::consent::ConsentContext consent;
  consent.tokens = state->token_manager;
  consent.apply = [weak](commands::consent::ConsentFlags flags) { return apply_consent_flags(weak, flags); };
  commands::consent::install_context(std::move(consent));

  commands::audio::AudioCommandContext audio;
  audio.engine = state->engine;
  audio.slot = state->audio_service;
  audio.factory.app = app;
  audio.factory.env.runtime = state->runtime.get();
  audio.factory.saved_devices = [weak] {
    audio::SavedPipelineDevices saved;
    if (auto s = weak.lock()) {
      std::shared_lock lock(s->config_lock);
      saved.mic_device_id = s->config.audio.mic_device_id;
      saved.desktop_device_id = s->config.audio.desktop_device_id;
    }
    return saved;
  };
  audio.app = app;
  audio.broker = hooks.broker;
  audio.update_active_sources = [weak](bool mic, bool desktop) -> std::optional<SessionStateSnapshot> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->session_state.update_active_sources(mic, desktop);
  };
  commands::audio::register_audio_commands(std::move(audio));

  commands::engine::EngineCommandContext engine;
  engine.state = state;
  engine.app = app;
  engine.broker = std::move(hooks.broker);
  if (hooks.opener) engine.opener = std::shared_ptr<platform::shell::Opener>(std::shared_ptr<void>{}, hooks.opener);
  if (auto* spawner = hooks.spawner) {
    engine.open_system_page = [spawner](commands::engine::SystemPage page) {
      return platform::shell::open_settings_page(*spawner, page == commands::engine::SystemPage::MicrophonePrivacy
                                                               ? platform::shell::SettingsPage::Microphone
                                                               : platform::shell::SettingsPage::Languages);
    };
  }
  commands::engine::install_engine_commands(std::move(engine));
  // The first start of the resource manager re-runs the recognition tier decision. The start
  // answers at once; the decision is pushed on the runtime and logs its own failure.
  commands::resources::ResourceStartHooks resource_hooks;
  resource_hooks.reevaluate_tier = [rt = state->runtime](std::string_view reason, bool notify) {
    auto pushing = commands::settings_snapshot::reevaluate_tier_with(commands::engine::engine_context(),
                                                                     std::string(reason), notify);
    if (rt) rt->spawn(std::move(pushing)).detach();
  };
  commands::resources::install_resource_hooks(std::move(resource_hooks));

  commands::sync::SyncCommandHooks sync;
  std::shared_ptr<AppHandle> app_for_overlay = app;
  sync.app = std::move(app);
  // Closing a window as its close button would; the shell's refusal as an error text.
  std::function<std::expected<void, std::string>(std::string_view)> close_window;
  if (auto close = hooks.close_window) {
    close_window = [close](std::string_view label) -> std::expected<void, std::string> {
      if (!close(label)) return std::unexpected("no window " + std::string(label));
      return {};
    };
  }
  sync.close_window = close_window;
  sync.overlay_restore_pending = [] { return overlay::overlay_restore_pending(); };
  sync.submit_message_feedback = [weak](const commands::sync::MessageFeedbackPayload& payload) {
    auto s = weak.lock();
    if (!s) return std::expected<std::string, std::string>(std::unexpected(std::string("feedback submitter is gone")));
    return submit_feedback(*s, payload);
  };
  sync.feedback_sample_id = [](std::string_view utterance_id) {
    return collection::feedback_registry::sample_for(utterance_id);
  };
  // The front end's funnel events, cut down to their allowed properties.
  sync.acquisition_track = [](std::string_view name, const std::optional<json::Value>& properties) {
    acquisition::record_and_wake(std::string(name), acquisition::filter_auth_properties(properties));
  };
  sync.acquisition_signup_params = []() -> std::expected<commands::sync::SignupParams, std::string> {
    auto dir = install_id::default_data_dir();
    if (!dir) return std::unexpected(dir.error().message);
    return acquisition_signup_params(*dir);
  };
  commands::sync::install_sync_commands(std::move(sync));

  // The overlay window's commands, and the overlay's part of the translation
  // start: whether screen capture is busy, and forgetting a pending restore.
  const auto_ocr::CaptureProbe probe = capture_probe(*state);
  commands::overlay::OverlayCommandServices overlay;
  overlay.app = app_for_overlay;
  overlay.visible = std::shared_ptr<std::atomic<bool>>(state, &state->overlay_visible);
  overlay.probe = probe;
  commands::overlay::install_overlay_commands(std::move(overlay));
  // The busy test looks at the windows, so it runs on the main loop (a loop that does not answer: not busy).
  auto capture_busy = [app = app_for_overlay, probe] {
    return overlay::run_on_main_and_wait<std::expected<bool, std::string>>(*app, [&app, &probe] {
             return std::expected<bool, std::string>(auto_ocr::screen_capture_busy(*app, probe));
           }).value_or(false);
  };
  commands::session::SessionServices session;
  session.screen_capture_busy = capture_busy;
  session.forget_fullscreen_placement = [] { fullscreen_restore::forget(fullscreen_restore::ForgetMode::at_start); };
  session.drop_breadcrumb = [](const commands::session::SessionBreadcrumb& b) { drop_crash_breadcrumb(b); };
  commands::session::register_session_services(std::move(session));

  // Starting and stopping screen translation: the displays come from the screen, the busy test and the
  // result window from the windows on the main loop; the OCR host has a session while a run's capture session lives.
  commands::auto_ocr::AutoOcrServices screen_ocr;
  screen_ocr.state = state;
  screen_ocr.physical_displays = [] { return screen_capture::physical_monitors(*platform::screen::default_host()); };
  screen_ocr.capture_busy = capture_busy;
  screen_ocr.host_session = probe.live_capture_session;
  screen_ocr.arm_capture = [](const ops::HostDisplay& display) { screen_capture::ScreenCapture::global().arm(display); };
  screen_ocr.hide_result_window = [app = app_for_overlay] {
    constexpr std::string_view kResultWindow = "ocr-result";
    (void)overlay::run_on_main_and_wait<std::expected<void, std::string>>(*app, [&app, kResultWindow] {
      if (!app->has_window(kResultWindow)) return std::expected<void, std::string>();
      return app->hide_window(kResultWindow);
    });
  };
  commands::auto_ocr::install_auto_ocr_commands(std::move(screen_ocr));

  // The display previews read the screen with the application's own windows blacked out; the commands
  // call this on a blocking worker only (the windows are measured on the main loop with a bounded wait).
  commands::auto_ocr::QueryServices screen_queries;
  screen_queries.screen_previews = [app = app_for_overlay](const std::vector<ops::OcrMonitor>& displays) {
    const auto own_windows = screen_capture::exclusions(*app);
    return screen_capture::frozen::screen_previews(*platform::screen::default_host(), displays, own_windows);
  };
  commands::auto_ocr::install_query_services(std::move(screen_queries));

  // The application's own area selector: the display frozen with the application's windows blacked
  // out, the overlay out of the way while the selector is open, the selector closed as its close button would.
  commands::auto_ocr::SelectionServices selection;
  selection.app = app_for_overlay;
  selection.freeze = [app = app_for_overlay](std::string id, const ops::OcrMonitor& display,
                                             std::vector<ops::OcrMonitor> displays, bool snapshot,
                                             std::optional<std::string> game) {
    const auto own_windows = screen_capture::exclusions(*app);
    return screen_capture::frozen::freeze(*platform::screen::default_host(), std::move(id), display,
                                          std::move(displays), snapshot, std::move(game), own_windows);
  };
  // The overlay's own visibility logic hides it for the selector ("area-selector": no restore is recorded)
  // and shows it again once the selector is gone.
  selection.hide_overlay = [app = app_for_overlay, weak = std::weak_ptr<AppState>(state), probe] {
    auto s = weak.lock();
    if (!s) return false;
    const overlay::OverlayEnv env{*app, s->overlay_visible, probe};
    auto hidden = overlay::run_on_main_and_wait<std::expected<bool, std::string>>(*app, [&] {
      if (!app->has_window(overlay::kOverlayLabel)) return std::expected<bool, std::string>(false);
      auto visible = app->is_visible(overlay::kOverlayLabel);
      if (!visible || !*visible) return std::expected<bool, std::string>(false);
      if (auto done = overlay::apply_visibility_here(env, overlay::kReasonAreaSelector, false); !done)
        return std::expected<bool, std::string>(std::unexpect, done.error());
      return std::expected<bool, std::string>(true);
    });
    return hidden.value_or(false);
  };
  selection.show_overlay = [app = app_for_overlay, weak = std::weak_ptr<AppState>(state), probe] {
    auto s = weak.lock();
    if (!s) return;
    const overlay::OverlayEnv env{*app, s->overlay_visible, probe};
    auto shown = overlay::run_on_main_and_wait<overlay::Done>(*app, [&] {
      // Back where it stood before the selector hid it: the chat box just chosen may lie beside the
      // main window, where a move off the main window would put the overlay over it.
      auto done = overlay::show_overlay_here(env, overlay::ShowPlace::where_it_stood);
      if (done) (void)app->emit_all(events::kOverlayVisibilityChanged, "true");
      return done;
    });
    if (!shown) KLOG_WARN("[Auto OCR] The overlay was not shown again after the selection: {}", shown.error());
  };
  selection.close_window = close_window;
  commands::auto_ocr::install_selection_services(std::move(selection));
}

auto_ocr::CaptureProbe capture_probe(const AppState& state) {
  auto_ocr::CaptureProbe probe;
  probe.session = &state.session_state;
  probe.live_capture_session = [] { return screen_capture::ScreenCapture::global().live_count() > 0; };
  probe.open_area_selector = [] { return screen_capture::auto_ocr::app_ocr_host()->selector_open(); };
  return probe;
}

void attach_auto_ocr(const std::shared_ptr<AppState>& state, std::shared_ptr<AppHandle> app) {
  const std::weak_ptr<AppState> weak = state;
  auto languages = [weak]() -> std::optional<config::LanguageConfig> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    std::shared_lock lock(s->config_lock);
    return s->config.languages;
  };
  auto outputs = [weak, app](const ops::OutputPlan& plan, std::atomic<bool>& suppressed) -> std::optional<std::string> {
    auto s = weak.lock();
    if (!s) return "the application is closing";
    return auto_ocr::prepare_output_windows(overlay::OverlayEnv{*app, s->overlay_visible, capture_probe(*s)},
                                            suppressed, plan);
  };
  // A run's end arrives on an engine thread; the window is hidden on the main loop.
  auto run_ended = [app](const std::string& end_reason) {
    fullscreen_restore::clear_screen_start_ended();
    if (end_reason == "quota") app->run_on_main([app] { auto_ocr::hide_result_window(*app); });
  };
  // What a starting OCR session takes from the state: where training samples go, the version for its telemetry.
  auto session_services = [weak]() -> std::optional<screen_capture::SessionServices> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    screen_capture::SessionServices services;
    if (s->seams) services.training = s->seams->outlet;
    services.sample_buffer = s->ocr_sample_buffer;
    services.active_runs = s->ocr_active_runs;
    services.runs_over = s->ocr_upload_wake;
    services.client_version = http::client_identity().version;
    return services;
  };
  screen_capture::auto_ocr::attach_app(app, std::move(languages), std::move(outputs), std::move(run_ended),
                                       std::move(session_services));
  KLOG_INFO("[SETUP] screen OCR host attached");
}

void start_account(AppState& state, std::shared_ptr<AppHandle> app) {
  state.token_manager->set_app_handle(std::move(app));
  state.token_manager->start_background_refresh();
  state.token_manager->clear_legacy_credentials();
}

void start_collection_tasks(const std::shared_ptr<AppState>& state) {
  install_collection_facts(state);
  auto& rt = *state->runtime;
  auto options = audio::UploaderOptions::for_app(state->token_manager->api_base());
  rt.spawn(audio::AudioUploader::run(state->clip_buffer, state->clip_receiver, state->token_manager,
                                     state->clip_signals, rt, std::move(options)))
      .detach();
  rt.spawn(training_sample::TrainingSampleSubmitter::run(state->training_queue, state->training_receiver,
                                                         state->token_manager, state->collection_consent,
                                                         state->training_paused, rt, training_options(*state)))
      .detach();
  training_sample::FeedbackOptions feedback;
  feedback.api_base = state->token_manager->api_base();
  rt.spawn(training_sample::FeedbackSubmitter::run(state->feedback.receiver, state->token_manager, rt,
                                                   std::move(feedback)))
      .detach();
  {
    auto clip_options = audio::UploaderOptions::for_app(state->token_manager->api_base());
    ocr_upload::UploadGates gates{state->screen_samples_consent, state->ocr_active_runs,
                                  state->ocr_auth_paused_until, std::make_shared<std::atomic<std::uint64_t>>(0),
                                  state->ocr_upload_wake};
    rt.spawn(ocr_upload::run(state->ocr_sample_buffer, state->token_manager, std::move(gates), &state->consent_recheck,
                             rt, clip_options.upload, clip_options.api_client))
        .detach();
  }
  rt.spawn(restore_at_launch(state->token_manager, state->engine, state)).detach();
  rt.spawn(commands::consent::recheck_consent_on_rejection(state->consent_recheck)).detach();
  // Whether a sign-in can be kept: the sign-in forms ask before offering it.
  commands::app::refresh_keychain_answer(rt);
}

namespace {

boost::asio::awaitable<void> after_browser_sign_in(std::string method) {
  auto ctx = commands::auth::current_context();
  if (!ctx) {
    KLOG_WARN("[AUTH] browser sign-in follow-ups not run: the account commands are not set up");
    co_return;
  }
  auto following = auth::after_fresh_sign_in(ctx->follow_ups, std::move(method));
  co_await std::move(following);
}

}  // namespace

void wire_browser_sign_in(const std::shared_ptr<AppState>& state, deep_link::SignInServices& services) {
  std::weak_ptr<runtime::Runtime> weak_rt = state->runtime;
  services.spawn = [weak_rt](boost::asio::awaitable<void> task) {
    if (auto rt = weak_rt.lock()) rt->spawn(std::move(task)).detach();
  };
  services.adopt_external_token = [manager = state->token_manager](deep_link::TokenSet tokens) {
    return auth::adopt_external_token_text(manager, std::move(tokens.access_token), std::move(tokens.refresh_token),
                                           std::move(tokens.token_type));
  };
  services.after_sign_in = [](std::string method) { return after_browser_sign_in(std::move(method)); };
}

bool clip_collection_enabled(const AppState& state) {
  return state.clip_buffer && state.clip_signals && state.clip_signals->consent.load();
}

void flush_clips(const std::shared_ptr<AppState>& state, std::function<void()> done) {
  std::shared_ptr<audio::AudioUploader> uploader;
  if (state->clip_buffer) {
    auto options = audio::UploaderOptions::for_app(state->token_manager->api_base());
    options.pace_uploads = false;
    uploader = std::make_shared<audio::AudioUploader>(state->clip_buffer, state->token_manager, state->clip_signals,
                                                      *state->runtime, std::move(options));
  }
  // The queued training samples once more, through a submitter of their own.
  std::shared_ptr<training_sample::TrainingSampleSubmitter> samples;
  if (state->training_queue)
    samples = std::make_shared<training_sample::TrainingSampleSubmitter>(
        state->training_queue, state->token_manager, state->collection_consent, state->training_paused,
        *state->runtime, training_options(*state));
  if (!uploader && !samples) {
    done();
    return;
  }
  // The exit work waits for `done` within its own bound; the uploader's drain
  // and the samples' flush are bounded as well.
  state->runtime->spawn(flush_once(std::move(uploader), std::move(samples), std::move(done))).detach();
}

}  // namespace kavrel::client
