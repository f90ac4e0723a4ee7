// kavrel-client: the desktop application's entry point.
//
// The same executable is a crash-monitor child (ends at once), a helper
// process of the engine library (the engine takes the run), or the
// application. For the application, main prepares the process-wide state in a
// fixed order and then runs the webview host, which owns the main thread until
// the process ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "client/app_handle/webview_app_handle.h"
#include "client/app_state/app_state.h"
#include "client/overlay/ocr_output.h"
#include "client/auth/token_manager.h"
#include "client/commands/ocr/auto_ocr_selection.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/windows/hotkey_commands.h"
#include "client/commands/dispatch/invocation.h"
#include "client/commands/resources/resource_commands.h"
#include "client/composition/acquisition_start.h"
#include "client/composition/crash_start.h"
#include "client/composition/sessions_start.h"
#include "client/composition/settings_write_back.h"
#include "client/composition/uninstall_start.h"
#include "client/game/detection_service.h"
#include "client/game/gaming_mode_file.h"
#include "client/composition/update_events_start.h"
#include "client/commands/resources/updater_commands.h"
#include "client/composition/create_state.h"
#include "client/composition/self_update.h"
#include "client/composition/services.h"
#include "client/composition/voice_start.h"
#include "client/config/api_endpoint.h"
#include "client/config/files.h"
#include "client/config/settings_manager.h"
#include "client/config/startup.h"
#include "client/config/write_back.h"
#include "client/context/access_policy.h"
#include "client/context/app_config.h"
#include "client/context/asset_lookup.h"
#include "client/context/window_icon.h"
#include "client/engine_binding/sdk.h"
#include "client/engine_client/engine_client.h"
#include "client/engine_client/host_seams.h"
#include "client/hotkeys/hotkey_manager.h"
#include "client/log/logging.h"
#include "client/obs_bridge/broker.h"
#include "client/obs_bridge/streaming.h"
#include "client/overlay/click_through.h"
#include "client/overlay/enforcement.h"
#include "client/overlay/placement.h"
#include "client/overlay/visibility.h"
#include "client/shell/deep_link.h"
#include "client/shell/exit_work.h"
#include "client/shell/setup.h"
#include "client/shell/window_close.h"
#include "client/telemetry/acquisition/acquisition.h"
#include "client/telemetry/crash/reporter.h"
#include "client/telemetry/sessions/game_tracker.h"
#include "client/telemetry/panic/panic.h"
#include "client/telemetry/panic/panic_log.h"
#include "client/tray/setup.h"
#include "client/updater/distribution.h"
#include "client/webview_host/emit.h"
#include "client/webview_host/plugin_calls.h"
#include "core/app/dev_env.h"
#include "core/contract/events.h"
#include "core/http/client_identity.h"
#include "core/json/io.h"
#include "core/json/op_error.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "platform/paths/paths.h"
#include "platform/shell/deep_link/deep_links.h"
#include "platform/shell/gtk_host.h"
#include "platform/shell/host.h"
#include "platform/shell/hotkeys/x11_shortcuts.h"
#include "platform/shell/opener/opener.h"
#include "platform/shell/private_tree.h"
#include "platform/shell/process/process_control.h"
#include "platform/shell/single_instance/single_instance.h"
#include "platform/shell/spawn/spawner.h"
#include "platform/shell/tray/tray.h"
#ifdef KAVREL_TEST_CONTROL
#include "platform/shell/test_control.h"
#endif

namespace {

using namespace kavrel;
namespace shell = platform::shell;

// Exit status of a start-up that cannot go on.
constexpr int kStartupFailed = 101;
// The client version the application reports to the service.
const std::string_view kClientVersion = context::client_version();
// Bounds of the set-up step's engine calls: a hung engine must not leave a
// blank, frozen window behind.
constexpr std::chrono::seconds kSetupCallBound{15};
#ifdef KAVREL_TEST_CONTROL
// Test builds panic with this variable's text at the end of the updater and telemetry stage.
constexpr const char* kTestPanicEnv = "KAVREL_TEST_PANIC_MESSAGE";
// Test builds write through a null pointer there when this variable is set.
constexpr const char* kTestFatalSignalEnv = "KAVREL_TEST_NULL_WRITE";
// Test builds cap the session uploader's waits between passes at this many seconds.
constexpr const char* kTestSummaryUploadWaitEnv = "KAVREL_TEST_SUMMARY_UPLOAD_WAIT_S";
// Read by the process list and the start forecast of test builds (the application passes them on untouched).
constexpr const char* kTestProcessRootEnv = "KAVREL_TEST_PROCESS_ROOT";
constexpr const char* kTestMachineLoadEnv = "KAVREL_TEST_MACHINE_LOAD";
#endif
#ifdef KAVREL_DEV_OPS
// Read by the engine's choice of Whisper model in a build with the development doors: the computer a
// test plays.
constexpr const char* kTestComputerEnv = "KAVREL_TEST_COMPUTER";
#endif

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// A command from a page, handed to the command table; an unknown name is
// rejected the way the host does.
void on_command(const commands::Handler& handler, shell::Invocation inv) {
  auto reply = std::make_shared<shell::Reply>(std::move(inv.reply));
  std::string name = inv.name;
  auto call = commands::Invocation::with_json(
      std::move(inv.window), std::move(inv.name), std::move(inv.payload), [reply](commands::Answer answer) {
        switch (answer.kind) {
          case commands::Answer::Kind::Resolved: reply->resolve(std::move(answer.json)); break;
          case commands::Answer::Kind::Rejected: reply->reject(std::move(answer.json)); break;
          case commands::Answer::Kind::Dropped: reply->reject_message("command ended without an answer"); break;
        }
      });
  if (!handler.invoke_handler(std::move(call))) reply->reject_message(commands::not_found_text(name));
}

// SIGINT and SIGTERM ask the host to quit, so the exit work runs. The handler
// only writes a byte to a pipe; a thread reads it and asks the host.
int g_quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int sig) {
  unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_quit_pipe[1], &byte, 1);
}

void watch_quit_signals(shell::Host& host) {
  if (::pipe2(g_quit_pipe, O_CLOEXEC) != 0) return;
  std::thread([&host] {
    unsigned char sig = 0;
    while (::read(g_quit_pipe[0], &sig, 1) == 1) {
      KLOG_INFO("[EXIT] signal {} received; quitting", static_cast<int>(sig));
      host.exit(0);
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // 1. The crash monitor's instance only has to exist and end.
  if (argc > 1 && std::string_view(argv[1]) == "--crash-monitor") return 0;
  // What this application writes is the player's alone, folders 0700 and files 0600: the engine's
  // downloads and installs and WebKit's processes create with this mask too.
  ::umask(077);
  // Name lookups and uploads may still be in TLS while the process exits: OpenSSL keeps its state
  // to the end instead of freeing it under them.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  std::vector<std::string> args(argv, argv + argc);

  // 2. The shared core resolves the same API base as the application.
  config::endpoints::install_engine_source();

  // 3. The engine library, and its helper modes.
  const auto& sdk = engine_binding::process_sdk();
  if (!sdk) config::startup_preflight::library_unusable(sdk.error().text());
  if (auto code = (*sdk)->process_main(args)) return *code;

  // A later launch hands its arguments to the running instance before it
  // creates any state or engine.
  std::unique_ptr<shell::InstanceGuard> instance_guard;
  {
    shell::Handoff self{{args.begin() + 1, args.end()}, current_dir()};
    if (auto dir = shell::default_instance_dir()) {
      auto claim = shell::make_unix_single_instance(*dir)->claim(self);
      if (claim.outcome == shell::ClaimOutcome::handed_off) {
        // No logging exists in this process: the terminal is the only place that can say what happened.
        std::fprintf(stdout, "Kavrel is already running: its window was brought to the front.\n");
        std::fflush(stdout);
        return 0;
      }
      instance_guard = std::move(claim.guard);
    }
  }

  // 5, 6. Debug mode and logging.
  std::vector<std::string_view> arg_views(args.begin(), args.end());
  bool debug = config::debug_mode::init_from_args(arg_views);
  if (auto logging = client::logging::init_logging(debug); !logging) {
    std::fprintf(stderr, "initializing rolling file appender failed: %s\n", logging.error().c_str());
    return kStartupFailed;
  }
  // A data folder an earlier version wrote may hold folders and files open to others.
  if (auto paths = platform::resolve_paths(platform::PathEnv::from_process()); paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(paths->data_dir, ec)) {
      if (auto made = shell::detail::make_private_tree(paths->data_dir.string()); !made)
        KLOG_WARN("[STORAGE] the data folder {} could not be made private: {}", paths->data_dir.string(), made.error());
    }
  }
  // Every panic leaves its line in the log; uncaught exceptions are panics.
  client::panic::install_terminate_handler();
  client::panic_log::install();
  // 4. The crash-reporting switch. The settings are read once logging exists: a settings file
  // that cannot be read is kept aside by this first read, and its log line must not be lost. An
  // unreadable file never turns reporting on.
  bool crash_reporting = false;
  // Session statistics count as allowed when the settings cannot be read (nothing leaves before onboarding).
  bool session_telemetry = true;
  // (A file kept aside is told to the main page once it listens: config::on_kept_aside below.)
  if (auto saved = config::SettingsManager().load()) {
    crash_reporting = saved->privacy.crash_reporting_enabled;
    session_telemetry = saved->privacy.session_telemetry_enabled;
  }
  KLOG_INFO("[CRASH] monitor: {}", client::crash::monitor::status_text(crash_reporting));
  auto ignored = dev_env::ignored_vars();
#ifdef KAVREL_TEST_CONTROL
  // Test builds honour their control channel's variable and the other test settings they read.
  for (const char* honoured : {shell::detail::kTestControlEnv, kTestPanicEnv, kTestFatalSignalEnv, kTestSummaryUploadWaitEnv,
                               kTestProcessRootEnv, kTestMachineLoadEnv}) {
    std::erase(ignored, std::string(honoured));
  }
#endif
#ifdef KAVREL_DEV_OPS
  std::erase(ignored, std::string(kTestComputerEnv));
#endif
  if (!ignored.empty()) {
    std::string names;
    for (const auto& n : ignored) names += (names.empty() ? "" : ", ") + n;
    KLOG_WARN("Ignored by this release build: {}", names);
  }
  if (!instance_guard) KLOG_WARN("[APP] single-instance guard unavailable; running without it");

  // 10, 11. The distribution, decided once, and the client identity with the installation's hashed id.
  client::updater::set_distribution(client::updater::detect_distribution(client::updater::executable_dir()));
  const client::InstallIdentity install = client::load_install_identity();
  http::set_client_identity({std::string(kClientVersion), install.network_id, client::updater::distribution()});

  // 12. The application's built-in configuration (small: built on this
  // thread, whose stack is the system's 8 MiB).
  auto app_config = context::build_app_config();

  // 13. The composition root fills the application state and creates the engine.
  runtime::RuntimeOptions rt_options;
  rt_options.name = "kavrel-app";
  rt_options.worker_threads = 4;
  auto runtime = runtime::Runtime::create(rt_options);
  if (!runtime) {
    std::fprintf(stderr, "kavrel-client: the task runtime did not start: %s\n",
                 std::string(runtime::message(runtime.error())).c_str());
    return kStartupFailed;
  }
  std::shared_ptr<runtime::Runtime> rt(std::move(*runtime));
  commands::install_app_runtime(rt);
  auto endpoint = config::endpoints::init();
  auto state = client::create_app_state(rt, endpoint.base_url);
  if (!state) {
    KLOG_ERROR("{}", state.error());
    std::fprintf(stderr, "kavrel-client: %s\n", state.error().c_str());
    return kStartupFailed;
  }
  std::shared_ptr<client::AppState> app_state = *state;
  app_state->token_manager->seed_ui_language_from_install();
  // Every settings file found unreadable and kept aside, before now or later, is told to the player.
  config::on_kept_aside([weak = std::weak_ptr<client::AppState>(app_state)](const config::KeptAside& kept) {
    auto held = weak.lock();
    if (!held) return;
    if (auto notice = client::AppState::notice_of(kept)) held->add_kept_aside(std::move(*notice));
  });

  // 15. The webview host.
  std::unique_ptr<shell::Host> host = shell::make_gtk_host();
  host->manage<client::AppState>(app_state);
  client::WebviewAppHandle app(*host, *rt);
  client::EmitReactions reactions;
  reactions.overlay_enforcement = [&app, app_state](bool on) {
    if (on) {
      client::overlay::start_overlay_enforcement(app, app_state->overlay_enforcement);
    } else {
      client::overlay::stop_overlay_enforcement(app_state->overlay_enforcement);
    }
  };
  reactions.broker = &client::obs_bridge::broker::broadcast;
  reactions.game_tracker = [](std::string_view payload) { client::sessions::game_tracker().apply_text(payload); };
  client::WebviewEmitter emitter(app, std::move(reactions));
  // The OBS bridge, off until a streaming command or the account's auto-start
  // starts it. Its status event goes straight to the windows, not to the broker.
  const std::filesystem::path streaming_dir = config::data_dir().value_or(std::filesystem::path("kavrel"));
  auto bridge = std::make_shared<client::obs_bridge::Bridge>(
      *rt, streaming_dir,
      [&app](std::string_view name, std::string_view payload) { return app.emit_all(name, payload); });
  // Streaming preferences that cannot be read give the bridge a new address and token (and turn
  // it off unless the old file still says it was on): the file kept aside is told to the streamer
  // as every other one is (config::on_kept_aside above), and the OBS settings say so too. One that
  // could not be moved stays where it was, unused: the streamer is told the same words of it.
  if (auto replaced = client::obs_bridge::persist::check_at_launch(streaming_dir)) {
    bridge->note_replaced(*replaced);
    if (!replaced->kept_aside)
      app_state->add_kept_aside({std::string(client::obs_bridge::persist::notice_id_of(*replaced)),
                                 client::obs_bridge::persist::notice_of(*replaced),
                                 client::obs_bridge::persist::prefs_path(streaming_dir).string()});
  }
  bridge->hold_file();
  runtime::JoinHandle<void> settings_files_look = client::hold_settings_files(app_state, bridge, *rt);
  client::obs_bridge::streaming::install(std::move(bridge));
  // The bridge's snapshot of the overlay configuration starts from the stored one.
  client::obs_bridge::broker::set_overlay_document_source([app_state]() -> std::optional<std::string> {
    if (!app_state->overlay_config) return std::nullopt;
    auto doc = app_state->overlay_config->get();
    if (!doc) return std::nullopt;
    auto text = json::dump(*doc);
    if (!text) return std::nullopt;
    return std::move(*text);
  });
  emitter.attach_session_state(&app_state->session_state);

  shell::DeepLinks deep_links(args, [&emitter](std::string_view name, const std::string& payload) {
    emitter.emit_to_webview(name, payload);
  });
  // The tray: built in the set-up step (or later by its retry thread); the
  // page's pushes wait for it meanwhile.
  auto tray = std::make_shared<client::tray::Tray>([&] {
    client::tray::TrayServices t;
    t.facility = platform::shell::tray::make_indicator_tray();
    t.app = &app;
    t.post_to_main = [&host](std::function<void()> job) { host->post(std::move(job)); };
    t.on_main_thread = [main_thread = std::this_thread::get_id()] { return std::this_thread::get_id() == main_thread; };
    t.exit_app = [&host](int code) { host->exit(code); };
    t.steam_distribution = [] { return http::client_identity().distribution != http::Distribution::Standalone; };
    const auto& icon = context::default_window_icon();
    t.icon = platform::shell::tray::Icon{icon.width, icon.height, icon.rgba};
    t.engine = app_state->engine;
    t.overlay_visible = [app_state] { return app_state->overlay_visible.load(); };
    t.runtime = rt.get();
    t.broker = &client::obs_bridge::broker::broadcast;
    return t;
  }());
  client::tray::set_process_tray(tray);
  commands::Handler handler(commands::Services{.runtime = rt.get(),
                                               .tray = tray,
                                               .sync_resources_on_startup = commands::resources::startup_resource_sync(*rt)});

  // The shell facilities the pages call directly ("plugin:..."), screened by
  // the access policy. A restart is carried out once the loop has ended.
  auto spawner = shell::make_posix_spawner();
  auto opener = shell::make_xdg_opener(*spawner);
  // The Steam copy's library page: the one "steam://" address the updater
  // builds itself (digits only), handed to the desktop's registered handler.
  commands::updater::install_steam_opener([&spawner](std::string_view address) {
    return spawner->start({"xdg-open", std::string(address)});
  });
  const context::AccessPolicy access = context::application_access_policy();
  const std::filesystem::path executable = shell::executable_path();
  shell::AppProcess process([&host](int code) { host->exit(code); }, executable, args);
  client::PluginServices plugin_services{&access, app_config.version, opener.get(), &process, {}};
  // The overlay dragged by hand keeps the player's place as the main window moves.
  plugin_services.dragged = [](const std::string& label) {
    if (label == client::overlay::kOverlayLabel) client::overlay::overlay_dragged_by_hand();
  };
  client::PluginCalls plugins(*host, std::move(plugin_services));

  // The account, onboarding, audio and engine commands. The handle lives on this
  // frame, which outlives the event loop and every command.
  std::shared_ptr<client::AppHandle> app_ref(std::shared_ptr<void>{}, &app);
  {
    client::AppServiceHooks hooks;
    hooks.emit = [&emitter](std::string_view name, std::string_view payload) { emitter.emit_to_webview(name, payload); };
    hooks.close_window = [&host](std::string_view label) { return host->close(label).has_value(); };
    hooks.open_url = [&opener](std::string_view url) -> std::expected<void, std::string> {
      auto opened = opener->open_url(url);
      if (!opened) return std::unexpected(opened.error().message);
      return {};
    };
    if (config::local_cloud_build()) {
      // The stand-in's browser sign-in page is on its loopback address.
      hooks.open_loopback_url = [&opener](std::string_view url) -> std::expected<void, std::string> {
        auto opened = opener->open_loopback_url(url);
        if (!opened) return std::unexpected(opened.error().message);
        return {};
      };
    }
    hooks.broker = &client::obs_bridge::broker::broadcast;
    hooks.opener = opener.get();
    hooks.spawner = spawner.get();
    // Bundle files come only from the user's choice in a dialog on the main thread.
    hooks.choose_bundle_file = commands::overlay_config::dialog_chooser(
        [&host](std::function<void()> job) { host->post(std::move(job)); }, shell::make_gtk_dialogs());
    // The overlay's lock makes it ignore the mouse.
    hooks.apply_click_through = [&app](bool locked) { client::overlay::apply_click_through(app, locked); };
    client::install_account_and_audio_commands(app_state, app_ref, std::move(hooks));
  }
  // Global shortcuts: the commands lock this slot; the set-up step puts the manager in.
  auto hotkey_slot = std::make_shared<client::hotkeys::HotkeySlot>();
  // The tray's lock item shows the lock shortcut.
  auto push_lock_key = [tray](std::optional<std::string> key) { tray->push_lock_accelerator(std::move(key)); };
  commands::hotkeys::install_hotkey_commands({.slot = hotkey_slot, .push_lock_accelerator = push_lock_key});

  auto engine_call = [app_state](std::string_view op, std::string_view args_json)
      -> std::expected<std::string, client::setup::OpFailure> {
    auto parsed = json::parse(args_json);
    if (!parsed) return std::unexpected(client::setup::OpFailure{"invalid_args", "arguments are not JSON"});
    auto reply = app_state->engine->invoke_blocking_within(op, *parsed, kSetupCallBound);
    if (!reply)
      return std::unexpected(
          client::setup::OpFailure{std::string(ops::to_word(reply.error().code())), reply.error().message()});
    auto text = json::dump(*reply);
    return text ? std::move(*text) : std::string("null");
  };

  // The self-updater's state lives as long as the loop and the relaunch after it.
  client::SelfUpdate self_update;

  shell::HostConfig config;
  config.windows = app_config.windows;
  config.assets = [](std::string_view path) -> std::optional<shell::AssetResponse> {
    auto asset = context::lookup(path);
    if (!asset) return std::nullopt;
    return shell::AssetResponse{std::move(asset->bytes), std::move(asset->mime_type), std::move(asset->csp)};
  };
  config.setup = [&](shell::Host& h) {
    client::setup::SetupServices s;
    s.engine = engine_call;
    s.attach_render_guard = [&app](std::string_view label) { client::main_window_render::sync_later(app, label); };
    s.spawn_host_sync = [app_state] { client::engine_client::spawn_host_sync(app_state->engine); };
    s.saved_mic_device = [app_state] { return app_state->config_copy().audio.mic_device_id; };
    if (auto data = platform::resolve_paths(platform::PathEnv::from_process())) s.hotword_dir = data->data_dir / "hotwords";
    s.listen_deep_links = [&h](std::function<void(std::string_view)> f) {
      h.listen(std::string(shell::kDeepLinkEvent), [f = std::move(f)](std::string_view payload) { f(payload); });
    };
    s.launch_links = deep_links.launch_urls();
    s.seed_obs_broker = [] { client::obs_bridge::broker::seed_from_disk(); };
    // The screen OCR host answers from the windows and the settings' languages from here on, and
    // then the engine's host calls and events reach the windows (the handle lives on main's frame).
    s.attach_auto_ocr = [app_state, app_ref] { client::attach_auto_ocr(app_state, app_ref); };
    s.attach_host_seams = [app_state, &emitter] {
      app_state->seams->attach([&emitter](std::string_view name, std::string_view payload) { emitter.emit(name, payload); });
    };
    s.start_voice_out = [app_state, &emitter] {
      client::start_voice_out(app_state, [&emitter](std::string_view name, std::string_view payload) {
        emitter.emit(name, payload);
      });
    };
    s.start_account = [app_state, app_ref] { client::start_account(*app_state, app_ref); };
    s.listen_session_expired = [&h](std::function<void()> f) {
      h.listen(events::kSessionExpired, [f = std::move(f)](std::string_view) { f(); });
    };
    s.purge_collection = [app_state] {
      if (app_state->seams && app_state->seams->collector) app_state->seams->collector->purge();
    };
    s.start_collection_tasks = [app_state] { client::start_collection_tasks(app_state); };
    s.start_tray = [tray] { tray->setup_or_retry(); };
    // The browser sign-in's acquisition events, under the provider its start noted.
    s.sign_in.auth_failed = [](std::string_view method, std::string_view reason) {
      client::acquisition::auth_failed("login", method, reason);
    };
    s.sign_in.pending_provider = [] { return client::acquisition::pending_oauth_provider().value_or(""); };
    s.sign_in.take_pending_provider = [] { return client::acquisition::take_pending_oauth_provider().value_or(""); };
    client::wire_browser_sign_in(app_state, s.sign_in);
    // The pages learn of a sign-in finished in the browser: {"userId", "email", "isVerified"}.
    s.sign_in.emit_auth_success = [app_state, &emitter] {
      auto session = app_state->token_manager->get_session();
      emitter.emit_to_webview(events::kAuthSuccess,
                              session ? client::auth::session_webview_json(*session) : std::string("null"));
    };
    if (instance_guard) {
      instance_guard->listen([&h, &app, &deep_links](shell::Handoff handoff) {
        h.post([&app, &deep_links, handoff = std::move(handoff)] {
          client::deep_link::on_second_instance(app, handoff.args, handoff.cwd);
          deep_links.deliver(handoff.args);
        });
      });
    }
    // The updater decision, the self-updater, then crash reporting with its uploader.
    s.start_updater_and_telemetry = [&, app_state, app_ref, version = app_config.version] {
      client::updater::log_startup_decision(client::updater::distribution(), install.record.channel);
      // Before the updater: the boot sentinel and the reconciliation record events at once.
      client::start_update_events(*rt, client::update_events_config(install, endpoint.base_url,
                                                                     std::string(kClientVersion),
                                                                     client::updater::distribution(), crash_reporting));
      client::start_acquisition(*rt,
                                client::acquisition_config(install, endpoint.base_url, std::string(kClientVersion),
                                                           crash_reporting),
                                install, client::updater::distribution(), app_state->token_manager);
      client::start_self_update(self_update, app_ref, app_state, version);
      client::start_crash_reporting(*rt,
                                    client::crash_config(install, endpoint.base_url, std::string(kClientVersion),
                                                         client::updater::distribution(), crash_reporting),
                                    install.updater_dir);
      std::optional<std::chrono::seconds> summary_wait_cap;
#ifdef KAVREL_TEST_CONTROL
      // Test builds may shorten the session uploader's waits between passes.
      if (const char* cap = std::getenv(kTestSummaryUploadWaitEnv)) summary_wait_cap = std::chrono::seconds(std::atoi(cap));
#endif
      client::start_session_telemetry(*rt,
                                      client::sessions_config(install.updater_dir, endpoint.base_url,
                                                              std::string(kClientVersion), session_telemetry),
                                      app_state->token_manager, install.updater_dir, summary_wait_cap);
      client::start_uninstall_scripts(install, endpoint.base_url, std::string(kClientVersion),
                                      client::updater::distribution(), session_telemetry);
#ifdef KAVREL_TEST_CONTROL
      // Test builds can crash on purpose once crash reporting runs.
      if (const char* message = std::getenv(kTestPanicEnv)) client::panic::raise(message);
      if (std::getenv(kTestFatalSignalEnv)) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      }
#endif
    };
    // The player's saved gaming-mode settings go back to the engine (off the main thread).
    s.restore_gaming_mode = [&app, weak_state = std::weak_ptr<client::AppState>(app_state)] {
      app.spawn([weak_state] {
        auto state = weak_state.lock();
        auto saved = client::game::gaming_mode_persist::read();
        if (!state) return;
        if (saved) {
          json::Value args{{"activation_mode", saved->activation_mode}, {"auto_download", saved->auto_download},
                           {"manual_enabled", saved->manual_enabled}, {"restore", true}};
          auto restored = state->engine->invoke_blocking_within("npc.set_settings", std::move(args), kSetupCallBound);
          if (!restored) KLOG_WARN("[GAMING] restoring gaming_mode.json failed: {}", restored.error().message());
        }
        // The detection service mirrors the switch the engine now has.
        auto status = state->engine->invoke_blocking_within("npc.status", json::Value(nullptr), kSetupCallBound);
        if (status)
          client::game::GameDetectionService::shared().store_engine_switch(*status);
        else
          KLOG_DEBUG("[GAMING] npc.status failed: {}", status.error().message());
      });
    };
    client::hotkeys::install_manager(*hotkey_slot, app_ref, platform::hotkeys::make_x11_global_shortcuts());
    client::setup::setup_app(app, s);
  };
  config.on_window_event = [&app, weak_state = std::weak_ptr<client::AppState>(app_state)](shell::Host&,
                                                                                         shell::WindowEvent& event) {
    using Kind = shell::WindowEvent::Kind;
    const std::string& label = event.label();
    // Closing the OCR result window stops the automatic OCR (asked at the close and again when it is gone).
    if (label == client::auto_ocr::kResultWindowLabel && (event.kind() == Kind::CloseRequested || event.kind() == Kind::Destroyed)) {
      app.spawn([weak_state] {
        auto state = weak_state.lock();
        if (!state) return;
        auto stopped = state->engine->invoke_blocking_within("ocr.auto.stop", json::Value{{"reason", "popup_closed"}},
                                                             kSetupCallBound);
        if (!stopped) KLOG_WARN("[Auto OCR] Popup-closed stop failed: {}", stopped.error().message());
      });
      return;
    }
    // The area selector gone without a commit gives its selection up (the paused run resumes).
    if (label == "ocr-region" && event.kind() == Kind::Destroyed) {
      commands::auto_ocr::on_selector_closed();
      return;
    }
    switch (event.kind()) {
      case Kind::CloseRequested:
        if (client::window_close::on_close_requested(app, label)) event.prevent_close();
        break;
      case Kind::Focused:
      case Kind::Shown:
      case Kind::Hidden:
      case Kind::Minimized:
      case Kind::Restored:
        if (label == "main" || label == "overlay")
          client::main_window_render::sync(app, client::main_window_render::state_for(label));
        break;
      case Kind::Moved:
        if (label == "main") client::overlay::main_window_moved_here(app);
        break;
      default: break;
    }
  };
  config.on_command = [&handler, &plugins](shell::Invocation inv) {
    if (client::is_plugin_call(inv.name)) return plugins.dispatch(std::move(inv));
    on_command(handler, std::move(inv));
  };
  config.on_run_event = [&app, app_state, &self_update](shell::Host& h, shell::RunEvent& event) {
    client::exit_work::ExitServices exit;
    exit.settings_write_back = [] { (void)config::write_back::restore(); };
    exit.session_summary = [] { client::sessions::finish_at_exit(); };
    exit.install_staged_update = [&self_update] { return client::install_staged_update(self_update); };
    exit.shutdown_engine = [app_state](std::function<void()> done) {
      auto args = json::parse(R"({"wait_ms":1000})");
      auto reply = app_state->engine->invoke_blocking_within("sdk.shutdown", *args, std::chrono::milliseconds(1400));
      if (!reply && reply.error().code() == ops::OpErrorCode::NotReady) {
        // The engine has no part installed that this stops (said once at start-up): nothing was running.
        KLOG_DEBUG("[SDK] Shutdown had nothing to stop: {}", reply.error().message());
      } else if (!reply) {
        KLOG_WARN("[SDK] Shutdown failed: {}", reply.error().message());
      }
      done();
    };
    exit.collection_enabled = [app_state] { return client::clip_collection_enabled(*app_state); };
    exit.flush_collection = [app_state](std::function<void()> done) { client::flush_clips(app_state, std::move(done)); };
    switch (event.kind()) {
      case shell::RunEvent::Kind::ExitRequested:
        if (client::exit_work::run(app, exit)) {
          event.prevent_exit();
          h.exit(0);
        } else {
          KLOG_INFO("[EXIT] exit work done; closing the windows");
        }
        break;
      case shell::RunEvent::Kind::Exit: {
        (void)client::exit_work::run(app, exit);
        KLOG_INFO("[EXIT] event loop ended; process teardown");
        auto guard = client::logging::take_log_file_guard();
        guard.reset();
        break;
      }
      default: break;
    }
  };

  watch_quit_signals(*host);
  int status = host->run(std::move(config));
  // The runtime the write-back's passes and looks run on goes with this function.
  settings_files_look.abort();
  config::write_back::set_runner({});
  const bool updated = [&self_update] {
    std::lock_guard held(self_update.relaunch_lock);
    return self_update.installed.has_value();
  }();
  if (updated) {
    // The installed version starts after this instance let go of the guard;
    // this process stays until that start reached its set-up.
    instance_guard.reset();
    // The exit closed the log file; the watch's lines (a rollback above all) belong in it too.
    (void)client::logging::init_logging(debug);
    (void)client::relaunch_into_update(self_update, std::vector<std::string>(args.begin() + 1, args.end()),
                                       [](const std::vector<std::string>& argv) { return shell::start_child(argv); });
    client::logging::take_log_file_guard().reset();
  } else if (process.restart_requested()) {
    // The new instance must find this one gone, or it would hand its launch
    // over to it and end: the single-instance guard goes first.
    instance_guard.reset();
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    if (auto started = spawner->start(argv); !started)
      std::fprintf(stderr, "kavrel-client: restart failed: %s\n", started.error().c_str());
  }
  // The exit work has shut the engine down and the log file is flushed. The
  // process ends here without unwinding: engine and runtime threads may still
  // hold references into this frame.
  std::fflush(nullptr);
  std::_Exit(status);
}
