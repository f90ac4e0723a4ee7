/*
 * Runs the start-up stages in their numbered order on the calling thread, mostly by calling
 * optional hooks. Engine calls exchange JSON text, and a failed one becomes a log line so that the
 * next stage still runs. Hotword loading and the clip clearing after an expired session are handed
 * to the application's runtime instead. The listeners registered on the way refer to the
 * application, which must outlive them.
 */
#include "client/shell/setup.h"

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "core/log/log.h"
#include "core/url/url.h"

namespace kavrel::client::setup {

namespace {

using Json = nlohmann::json;

// The start-up form of an engine call: the reply, or null after a warning.
Json startup_op(const EngineCall& engine, std::string_view op, const Json& args) {
  auto reply = engine(op, args.dump());
  if (!reply) {
    KLOG_WARN("{} failed: {}", op, reply.error().message);
    return nullptr;
  }
  Json value = Json::parse(*reply, nullptr, false);
  // A reply that is not valid JSON becomes null without a warning, so callers test the type before
  // they read a field.
  return value.is_discarded() ? Json(nullptr) : value;
}

void absent(std::string_view stage, std::string_view service) {
  KLOG_INFO("[SETUP] {}: the {} service is not installed by this start-up", stage, service);
}

void run_optional(const std::function<void()>& hook, std::string_view stage, std::string_view service) {
  if (hook) {
    hook();
  } else {
    absent(stage, service);
  }
}

// Reads both permissions from one status call but treats them differently. The microphone is
// requested only when its status is "not_determined", so a refused one is not asked for again.
// Screen capture is requested unless the status says true, which includes a status call that
// failed and came back as null.
void permissions(const EngineCall& engine) {
  Json status = startup_op(engine, "audio.permissions", Json::object());
  std::string mic;
  if (status.is_object() && status.contains("microphone") && status["microphone"].is_string())
    mic = status["microphone"].get<std::string>();
  KLOG_INFO("Microphone authorization status at startup: {}", mic);
  if (mic == "not_determined") {
    (void)startup_op(engine, "audio.request_permission", Json{{"kind", "microphone"}});
    KLOG_INFO("Requested microphone permission (prompt shown asynchronously)");
  }
  if (status.is_object() && status.contains("screen_capture") && status["screen_capture"] == true) {
    KLOG_INFO("Screen Recording already authorized");
    return;
  }
  Json reply = startup_op(engine, "audio.request_permission", Json{{"kind", "screen_capture"}});
  // Every doubtful reply counts as not granted: null after a failure, a missing key or a value
  // that is not a boolean. The type test must come before get<bool>(), which throws on other
  // types.
  bool granted = reply.is_object() && reply.contains("granted") && reply["granted"].is_boolean() &&
                 reply["granted"].get<bool>();
  KLOG_INFO(
      "Requested Screen Recording permission (granted_now={}); if just granted, restart to enable desktop audio "
      "capture",
      granted);
}

void deep_links(AppHandle& app, const SetupServices& s) {
  if (s.listen_deep_links) {
    // The listener can be called after set-up has returned, so it owns a copy of the sign-in
    // services instead of referring to the caller's structure.
    s.listen_deep_links(
        [&app, sign_in = s.sign_in](std::string_view payload) { deep_link::on_deep_link_urls(app, sign_in, payload); });
  } else {
    absent("deep links", "deep-link");
  }
  for (const auto& link : s.launch_links) {
    if (auto parsed = url::parse(link)) {
      KLOG_INFO("App launched via deep link: {}://{}{}", parsed->scheme(), parsed->host(), parsed->path());
    } else {
      KLOG_INFO("App launched via deep link: (unparsable)");
    }
  }
  // Launch links go straight to handle_callback, without the JSON list and the window raising of
  // on_deep_link_urls. By now all of them have been logged.
  for (const auto& link : s.launch_links)
    if (link.find("auth/callback") != std::string::npos) deep_link::handle_callback(app, s.sign_in, link);
}

void session_expiry(AppHandle& app, const SetupServices& s) {
  if (!s.listen_session_expired) {
    absent("session expiry", "account");
    return;
  }
  // The payload (the reason) is not read: every end of a session drops what was collected under it.
  s.listen_session_expired([&app, engine = s.engine, purge = s.purge_collection] {
    // Collected data is purged directly in the listener, before the engine is asked to clear its
    // clips.
    if (purge) purge();
    // The engine call blocks, so it runs as a blocking task and not on the thread that delivers
    // the event. The copied engine function keeps the task independent of the set-up structure.
    app.spawn_blocking([engine] { clear_clips_on_session_expiry(engine); });
  });
}

}  // namespace

void clear_clips_on_session_expiry(const EngineCall& engine) {
  auto reply = engine("audio.clip_clear", "{}");
  // An unknown operation is expected from an engine that keeps no such call, so it produces no
  // warning.
  if (!reply && reply.error().code != "unknown_op")
    KLOG_WARN("[COLLECT] engine clips not cleared on session expiry: {}", reply.error().message);
}

void init_hotwords(const EngineCall& engine, const std::filesystem::path& dir) {
  std::string text = dir.string();
  Json args{{"dict_dir", text}, {"deploy_bundled", true}};
  // nlohmann refuses invalid UTF-8 when writing; such a folder is not handed on.
  std::string dumped;
  try {
    dumped = args.dump();
  } catch (const Json::exception&) {
    // Leaving here means the engine is not called at all. Without the catch, the exception would
    // escape from the task that setup_app spawns for this function.
    return;
  }
  auto reply = engine("hotword.initialize", dumped);
  if (reply) {
    KLOG_INFO("Hotword manager initialized");
  } else {
    KLOG_WARN("Failed to initialize hotword manager: {}", reply.error().message);
  }
}

// The engine function must be set, because it is called without a test from the permission stage
// on; the other hooks may be empty. The services structure need only live for this call, since the
// tasks and listeners created here copy what they use from it.
void setup_app(AppHandle& app, const SetupServices& s) {
  // 1. Render guards.
  for (std::string_view label : {"main", "overlay"})
    if (app.has_window(label) && s.attach_render_guard) s.attach_render_guard(label);
  // 2, 3. OBS snapshots and the OCR host.
  run_optional(s.seed_obs_broker, "OBS bridge snapshots", "OBS bridge");
  run_optional(s.attach_auto_ocr, "screen OCR host", "screen OCR");
  // 4. Permissions.
  permissions(s.engine);
  // 5. Engine seams and the host-state sync.
  if (s.attach_host_seams) s.attach_host_seams();
  if (s.spawn_host_sync) s.spawn_host_sync();
  // 6. Voice out.
  run_optional(s.start_voice_out, "voice out", "voice-out");
  // 7. Saved microphone: applied in every case, null when none is saved.
  {
    // A missing hook and an unset choice both end as null, so the engine then receives
    // {"device_id":null,"lane":"mic"} instead of no call.
    std::optional<std::string> mic = s.saved_mic_device ? s.saved_mic_device() : std::nullopt;
    Json args{{"lane", "mic"}, {"device_id", mic ? Json(*mic) : Json(nullptr)}};
    if (auto r = s.engine("audio.set_pipeline_device", args.dump()); !r)
      KLOG_WARN("[AUDIO] saved microphone not applied: {}", r.error().message);
  }
  // 8. Engine audio services.
  if (auto r = s.engine("audio.start_services", "{}"); !r)
    KLOG_WARN("[AUDIO] background services did not start: {}", r.error().message);
  // 9. Account.
  run_optional(s.start_account, "token manager", "account");
  session_expiry(app, s);
  // A missing account hook has already been logged by run_optional, so this line appears only when
  // the hook ran.
  if (s.start_account) KLOG_INFO("Token manager initialized with app handle and background refresh");
  // 10. Translation routing.
  if (auto r = s.engine("mt.init", "{}"); !r) KLOG_WARN("[MT] router init failed: {}", r.error().message);
  // 11. Collection tasks and the session restore.
  run_optional(s.start_collection_tasks, "collection tasks", "data-collection");
  // 12. Tray.
  run_optional(s.start_tray, "tray", "tray");
  // 13. Hotwords, on the runtime.
  app.spawn([engine = s.engine, dir = s.hotword_dir] { init_hotwords(engine, dir); });
  // 14. Deep links.
  deep_links(app, s);
  // 15, 16. Updater and telemetry; gaming mode.
  run_optional(s.start_updater_and_telemetry, "install record and updater", "updater");
  // The earlier hooks have returned by this point, but the hotword task may still be running on
  // the runtime.
  run_optional(s.restore_gaming_mode, "gaming-mode restore", "game-detection");
}

}  // namespace kavrel::client::setup
