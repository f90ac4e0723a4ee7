// The translation session's commands through the handler, against the real
// engine library and the devcloud account service: a signed-in start and stop
// run the engine's session with its events and the application's session
// state; a signed-out start is refused before the engine is asked to start.
// Replies the real engine never gives (wrong shapes, refusals) come from a
// scripted layer over it, in the tests named "Scripted".

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/app_state/app_state.h"
#include "client/audio/clip_store.h"
#include "client/auth/credential_store.h"
#include "client/auth/signin_password.h"
#include "client/auth/token_manager.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/account/session_account_link.h"
#include "client/commands/translation/session_commands.h"
#include "client/commands/translation/tts_commands.h"
#include "client/voice_out/mod.h"
#include "client/engine_binding/sdk.h"
#include "client/engine_client/engine_client.h"
#include "client/webview_host/emit.h"
#include "core/runtime/runtime.h"
#include "devcloud/account_routes.h"
#include "network/http_client.h"
#include "platform/keychain/keychain.h"
#include "tests/client/commands/probe.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::commands::session_commands_test {

using json::Value;
using namespace std::chrono_literals;
namespace ar = devcloud::account_routes;
namespace dt = devcloud::testing;
namespace ec = client::engine_client;
using Events = std::vector<std::pair<std::string, std::string>>;

// The windows: every event, and a gate that can hold one event's delivery.
class SessionTestApp : public client::AppHandle {
 public:
  std::expected<void, std::string> emit_all(std::string_view name, std::string_view payload) override {
    std::lock_guard held(m_);
    events_.emplace_back(name, payload);
    cv_.notify_all();
    return {};
  }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view name, std::string_view payload) override {
    return emit_all(name, payload);
  }
  bool has_window(std::string_view) override { return true; }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  std::expected<void, std::string> hide_window(std::string_view) override { return {}; }
  std::expected<void, std::string> unminimize_window(std::string_view) override { return {}; }
  std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
  std::expected<bool, std::string> is_visible(std::string_view) override { return true; }
  std::expected<bool, std::string> is_minimized(std::string_view) override { return false; }
  std::expected<void, std::string> set_webview_rendering(std::string_view, bool) override { return {}; }
  void spawn_after(std::chrono::milliseconds, std::function<void()> job) override { job(); }

  Events named(std::string_view name) const {
    std::lock_guard held(m_);
    Events out;
    for (const auto& e : events_)
      if (e.first == name) out.push_back(e);
    return out;
  }
  // Waits (at most 60 s) until `count` events named `name` arrived.
  bool wait_for(std::string_view name, std::size_t count = 1) {
    std::unique_lock held(m_);
    return cv_.wait_for(held, 60s, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.first == name ? 1 : 0;
      return n >= count;
    });
  }
  void clear() {
    std::lock_guard held(m_);
    events_.clear();
  }

  // The engine's delivery of `name` waits while the gate is closed.
  void close_gate(std::string name) {
    std::lock_guard held(m_);
    gated_ = std::move(name);
    open_ = false;
    reached_ = false;
  }
  void open_gate() {
    std::lock_guard held(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_at_gate() {
    std::unique_lock held(m_);
    return cv_.wait_for(held, 60s, [&] { return reached_; });
  }
  void pass_gate(std::string_view name) {
    std::unique_lock held(m_);
    if (name != gated_ || open_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait_for(held, 60s, [&] { return open_; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  Events events_;
  std::string gated_;
  bool open_ = true;
  bool reached_ = false;
};

// The engine as the commands see it: every call recorded, then answered by
// the real engine unless a reply was scripted for that operation.
class SessionTestOps : public ec::EngineOps {
 public:
  explicit SessionTestOps(std::shared_ptr<ec::EngineOps> real) : real_(std::move(real)) {}

  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    std::optional<ec::OpResult> scripted;
    {
      std::lock_guard held(m_);
      calls_.emplace_back(op, args);
      if (auto found = scripted_.find(op); found != scripted_.end()) scripted = found->second;
    }
    if (scripted) co_return std::move(*scripted);
    auto sent = real_->call(std::move(op), std::move(args));
    co_return co_await std::move(sent);
  }

  void script(const std::string& op, ec::OpResult reply) {
    std::lock_guard held(m_);
    scripted_.insert_or_assign(op, std::move(reply));
  }
  std::vector<std::string> ops() const {
    std::lock_guard held(m_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.first);
    return out;
  }
  // The arguments of the latest call of `op`.
  std::optional<Value> args_of(std::string_view op) const {
    std::lock_guard held(m_);
    for (auto c = calls_.rbegin(); c != calls_.rend(); ++c)
      if (c->first == op) return c->second;
    return std::nullopt;
  }

 private:
  std::shared_ptr<ec::EngineOps> real_;
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Value>> calls_;
  std::map<std::string, ec::OpResult> scripted_;
};

// The application's voice-out controller in host voice output, over the
// test's engine (so that what it asks of the engine is recorded with the rest).
struct SessionTestVoiceOut {
  std::shared_ptr<client::voice_out::VoiceOut> controller = std::make_shared<client::voice_out::VoiceOut>();
  bool capture() const { return controller->shared()->desktop_capture_active.load(); }
  bool session() const { return controller->session_active()->load(); }
};

struct Recorded {
  std::mutex m;
  std::vector<session::SessionBreadcrumb> crumbs;
  std::vector<std::string> pack_syncs;
};

class SessionCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = kavrel::testing::TempDir::create("kavrel-session-cmd-");
    ASSERT_TRUE(made) << made.error();
    home_ = new kavrel::testing::TempDir(std::move(*made));
    // The engine's data folder is an empty one, and no sound server answers.
    ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (home_->path() / "no-pulse").string()).c_str(), 1);

    auto cloud = dt::start_devcloud();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = new dt::DevcloudHandle(std::move(*cloud));
    ar::AccountService::install(cloud_->server());

    runtime::RuntimeOptions ro;
    ro.name = "session-cmd";
    ro.worker_threads = 4;
    runtime_ = std::shared_ptr<runtime::Runtime>(runtime::Runtime::create(std::move(ro)).value().release());

    // Signed in against the devcloud before the engine exists: creating the
    // engine client pushes the account's token to the engine.
    signed_in_tokens_ = make_tokens();
    auto reply = runtime_
                     ->block_on(client::auth::sign_in_with_password(signed_in_tokens_, {}, ar::kDemoEmail,
                                                                    ar::kDemoPassword, false))
                     .value();
    ASSERT_TRUE(reply.success) << reply.error.value_or("");

    auto sdk = engine_binding::Sdk::load_from(KAVREL_SDK_LIBRARY);
    ASSERT_TRUE(sdk.has_value());
    sdk_ = new engine_binding::Sdk(std::move(*sdk));
    signals_ = std::make_shared<client::audio::UploaderSignals>();
    auto clips = std::make_shared<client::audio::AppClipStore>(signals_);
    seams_ = ec::HostSeams::create(signed_in_tokens_, clips, nullptr, runtime_);
    app_ = std::make_shared<SessionTestApp>();
    emitter_ = new client::WebviewEmitter(*app_, {});
    seams_->attach([](std::string_view name, std::string_view payload) {
      app_->pass_gate(name);
      emitter_->emit(name, payload);
    });
    ec::ClientOptions options;
    options.sdk = sdk_;
    engine_binding::EngineOptions engine_options;
    engine_options.api_base = cloud_->base_url();
    auto engine = ec::EngineClient::create(std::move(engine_options), {}, seams_, std::move(options));
    ASSERT_TRUE(engine.has_value()) << engine.error();
    engine_ = std::move(*engine);
  }

  static void TearDownTestSuite() {
    engine_.reset();
    seams_.reset();
    delete emitter_;
    app_.reset();
    signed_in_tokens_.reset();
    runtime_.reset();
    delete sdk_;
    delete cloud_;
    delete home_;
  }

  static std::shared_ptr<client::auth::TokenManager> make_tokens() {
    auto builder = network::client_builder();
    builder.timeout(10s).max_redirects(0);
    client::auth::TokenManager::Options o;
    o.api_base = cloud_->base_url();
    o.credentials = std::make_shared<client::auth::CredentialStore>(
        std::string(client::auth::kCredentialService), std::make_shared<platform::keychain::MemoryKeychain>());
    o.runtime = runtime_;
    o.client = builder.build().value();
    return client::auth::TokenManager::create(std::move(o));
  }

  void SetUp() override {
    ASSERT_TRUE(engine_) << "the suite's engine was not created";
    emitter_->attach_session_state(nullptr);
    app_->clear();
    ops_ = std::make_shared<SessionTestOps>(engine_);
    // Signed-in and signed-out application states over the one engine.
    signed_in_ = make_state(signed_in_tokens_);
    signed_out_ = make_state(make_tokens());
    emitter_->attach_session_state(&signed_in_->session_state);
    use(signed_in_);
    session::SessionServices services;
    services.drop_breadcrumb = [r = recorded_](const session::SessionBreadcrumb& crumb) {
      std::lock_guard held(r->m);
      r->crumbs.push_back(crumb);
    };
    services.current_game_id = [this]() { return game_id_; };
    services.sync_packs_for_game = [r = recorded_](const std::string& game, const Value& settings) {
      EXPECT_TRUE(settings.is_object());
      std::lock_guard held(r->m);
      r->pack_syncs.push_back(game);
    };
    session::register_session_services(std::move(services));
    if (voice_out_) {
      voice_out_->controller->init(true, ops_, runtime_, home_->path() / ("voice-" + std::to_string(++voice_dirs_)));
      tts::install_voice_out(voice_out_->controller);
    }
  }

  void TearDown() override {
    tts::install_voice_out(nullptr);
    session::unregister_session_services();
    engine::uninstall_engine_commands();
    emitter_->attach_session_state(nullptr);
    settle();
  }

  std::shared_ptr<client::AppState> make_state(std::shared_ptr<client::auth::TokenManager> tokens) {
    auto state = std::make_shared<client::AppState>();
    state->token_manager = std::move(tokens);
    state->engine = engine_;
    state->seams = seams_;
    state->clip_signals = signals_;
    state->runtime = runtime_;
    return state;
  }
  void use(const std::shared_ptr<client::AppState>& state) {
    engine::EngineCommandContext ctx;
    ctx.state = state;
    ctx.engine = ops_;
    ctx.app = app_;
    engine::install_engine_commands(std::move(ctx));
  }

  Answer call(const std::string& command) {
    testing::Probe probe;
    EXPECT_TRUE(handler_.invoke_handler(probe.json(command, "{}")));
    auto answer = probe.wait();
    EXPECT_EQ(probe.count(), 1U);
    return answer;
  }
  // An answer as "resolved <json>" or "rejected <json>".
  static std::string shown(const Answer& a) {
    const char* kind = a.kind == Answer::Kind::Resolved ? "resolved " : a.kind == Answer::Kind::Rejected ? "rejected " : "dropped ";
    return kind + a.json;
  }
  static std::string resolved(const std::string& json_text) { return "resolved " + json_text; }
  static std::string rejected(std::string_view text) { return "rejected " + json_string(text); }

  // Waits until the engine's session has no start or stop under way.
  static void settle() {
    for (int i = 0; i < 3000; ++i) {
      auto state = engine_->invoke_blocking("session.state", Value::object());
      if (state && (*state)["state"] != "stopping" && (*state)["state"] != "initializing") return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the engine's session did not settle";
  }
  static bool uploader_woken() { return signals_->drain_request.wait(0ms).has_value(); }
  std::vector<std::string> crumb_lines() {
    std::lock_guard held(recorded_->m);
    std::vector<std::string> out;
    for (const auto& c : recorded_->crumbs) {
      std::string line = c.level + " " + c.category + " " + c.message;
      for (const auto& [k, v] : c.data) line += " " + k + "=" + v;
      out.push_back(line);
    }
    return out;
  }

  static inline kavrel::testing::TempDir* home_ = nullptr;
  static inline dt::DevcloudHandle* cloud_ = nullptr;
  static inline std::shared_ptr<runtime::Runtime> runtime_;
  static inline std::shared_ptr<client::auth::TokenManager> signed_in_tokens_;
  static inline engine_binding::Sdk* sdk_ = nullptr;
  static inline std::shared_ptr<client::audio::UploaderSignals> signals_;
  static inline std::shared_ptr<ec::HostSeams> seams_;
  static inline std::shared_ptr<SessionTestApp> app_;
  static inline client::WebviewEmitter* emitter_ = nullptr;
  static inline std::shared_ptr<ec::EngineClient> engine_;

  Handler handler_{Services{.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr}};
  std::shared_ptr<SessionTestOps> ops_;
  std::shared_ptr<client::AppState> signed_in_;
  std::shared_ptr<client::AppState> signed_out_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<SessionTestVoiceOut> voice_out_;  // null: voice flags go to the engine
  static inline int voice_dirs_ = 0;
  std::optional<std::string> game_id_;
};

TEST_F(SessionCommands, SignedInStartRunsTheEngineSessionAndStopEndsIt) {
  kavrel::testing::CapturedLog log(log::Level::info);
  (void)signals_->drain_request.wait(0ms);  // no wake-up left over

  EXPECT_EQ(shown(call("start_translation")), resolved("null"));
  EXPECT_EQ(ops_->ops(), (std::vector<std::string>{"audio.mute", "voice.set_desktop_capture_active", "mt.force_offline",
                                                   "voice.setup_status", "voice.set_session_active", "npc.status",
                                                   "session.start"}));
  EXPECT_EQ(ops_->args_of("voice.set_desktop_capture_active"), (Value{{"active", true}}));
  EXPECT_EQ(ops_->args_of("voice.set_session_active"), (Value{{"active", true}}));
  const Value args = ops_->args_of("session.start").value();
  EXPECT_TRUE(args["settings"].is_object());
  Value rest = args;
  rest.erase("settings");
  EXPECT_EQ(rest, (Value{{"gaming", false},
                         {"game_id", nullptr},
                         {"mic_enabled", true},
                         {"desktop_enabled", true},
                         {"mic_device_id", nullptr},
                         {"desktop_device_id", nullptr},
                         {"transcription_only", false}}));
  // The engine plays voice output here and takes every voice step without a warning.
  for (const auto& line : log.snapshot())
    EXPECT_FALSE(line.find("[TTS] voice.") != std::string::npos && line.find(" failed: ") != std::string::npos) << line;
  EXPECT_TRUE(log.contains("Starting translation - mic: true, desktop: true"));

  ASSERT_TRUE(app_->wait_for("translation-started"));
  ASSERT_TRUE(app_->wait_for("session-state-changed"));
  EXPECT_EQ(Value::parse(app_->named("session-state-changed").front().second)["phase"], "preparing");
  // Ready or not yet, depending on how far the engine's pipeline came up by now: a boolean either way.
  const std::string ready = shown(call("is_pipeline_ready"));
  EXPECT_TRUE(ready == resolved("false") || ready == resolved("true")) << ready;
  // The engine's readiness comes back as it answers it.
  const Answer readiness = call("get_session_readiness");
  ASSERT_EQ(readiness.kind, Answer::Kind::Resolved) << readiness.json;
  const Value report = Value::parse(readiness.json);
  EXPECT_TRUE(report["ready"].is_boolean() && report["loading"].is_boolean() && report["missing"].is_array()) << report;

  EXPECT_EQ(shown(call("stop_translation")), resolved("null"));
  ASSERT_TRUE(app_->wait_for("translation-stopped"));
  const auto stop_ops = ops_->ops();
  EXPECT_EQ(std::vector(stop_ops.end() - 4, stop_ops.end()),
            (std::vector<std::string>{"voice.flush", "voice.set_desktop_capture_active", "voice.set_session_active",
                                      "session.stop"}));
  EXPECT_EQ(ops_->args_of("session.stop"), (Value{{"reason", "stopped"}}));
  EXPECT_TRUE(log.contains("Stopping translation"));
  EXPECT_TRUE(uploader_woken());
  EXPECT_EQ(crumb_lines(), (std::vector<std::string>{"info pipeline start_translation mic=true desktop=true",
                                                     "info pipeline stop_translation"}));

  // The application's session state followed the engine to idle; the query
  // answers its snapshot in the documented key order (byte order).
  settle();
  const auto changes = app_->named("session-state-changed");
  const Value last = Value::parse(changes.back().second);
  EXPECT_EQ(last["phase"], "idle");
  const Answer state = call("session_state_get");
  ASSERT_EQ(state.kind, Answer::Kind::Resolved);
  EXPECT_EQ(state.json, changes.back().second);
  EXPECT_TRUE(state.json.starts_with(R"({"activeSources":{"desktop":false,"mic":false},"phase":"idle","reason":)"))
      << state.json;
}

TEST_F(SessionCommands, StartWhileStartingIsNotClaimedAndStopWhileStoppedAnswersNull) {
  // The first start's "translation-started" is held on its way to the
  // windows, so the engine's session.start for it has not answered yet.
  app_->close_gate("translation-started");
  testing::Probe first;
  ASSERT_TRUE(handler_.invoke_handler(first.json("start_translation", "{}")));
  ASSERT_TRUE(app_->wait_at_gate());
  EXPECT_EQ(shown(call("start_translation")), resolved("null"));
  EXPECT_FALSE(first.answered_yet());
  app_->open_gate();
  EXPECT_EQ(shown(first.wait()), resolved("null"));
  EXPECT_EQ(app_->named("translation-started").size(), 1U);

  EXPECT_EQ(shown(call("stop_translation")), resolved("null"));
  settle();
  (void)signals_->drain_request.wait(0ms);
  EXPECT_EQ(shown(call("stop_translation")), resolved("null"));
  EXPECT_TRUE(uploader_woken()) << "a stop the engine did not supersede wakes the uploader";
}

TEST_F(SessionCommands, SignedOutStartIsRefusedBeforeTheEngineSession) {
  voice_out_ = std::make_shared<SessionTestVoiceOut>();
  SetUp();  // again, with the host voice-out controller
  use(signed_out_);
  kavrel::testing::CapturedLog log(log::Level::warn);

  EXPECT_EQ(shown(call("start_translation")), rejected(session::kSignInRequiredText));
  // Host voice output: no voice operation goes to the engine, and no start either.
  EXPECT_EQ(ops_->ops(), (std::vector<std::string>{"audio.mute", "mt.force_offline"}));
  EXPECT_TRUE(voice_out_->capture());
  EXPECT_FALSE(voice_out_->session());
  EXPECT_EQ(crumb_lines(), (std::vector<std::string>{"info pipeline start_translation mic=true desktop=true"}));
  std::size_t refusals = 0;
  for (const auto& line : log.snapshot())
    refusals += line.find("Translation start rejected: user is not authenticated") != std::string::npos ? 1 : 0;
  EXPECT_EQ(refusals, 1U);
  EXPECT_TRUE(app_->named("translation-started").empty());

  // A stop in host voice output cancels the application's speech (its engine
  // side awaited before the session stops) instead of flushing the engine's.
  EXPECT_EQ(shown(call("stop_translation")), resolved("null"));
  EXPECT_EQ(ops_->ops(), (std::vector<std::string>{"audio.mute", "mt.force_offline", "tts.cancel", "session.stop"}));
  EXPECT_FALSE(voice_out_->capture());
  EXPECT_FALSE(voice_out_->session());
}

TEST_F(SessionCommands, MuteStateOfTheEngineChoosesTheSourcesAndARefusedStartClearsTheSessionFlag) {
  voice_out_ = std::make_shared<SessionTestVoiceOut>();
  SetUp();
  signed_in_->transcription_only = true;
  {
    std::unique_lock write(signed_in_->config_lock);
    signed_in_->config.audio.mic_device_id = "mic-7";
  }
  auto muted = engine_->invoke_blocking("audio.set_mute", Value{{"mic_muted", true}, {"desktop_muted", true}});
  ASSERT_TRUE(muted) << muted.error().message();
  EXPECT_EQ(shown(call("start_translation")),
            rejected("No audio source selected. Enable the microphone or desktop audio before starting."));
  EXPECT_FALSE(voice_out_->capture());
  EXPECT_FALSE(voice_out_->session()) << "a refused start clears the session flag it set";
  EXPECT_EQ(ops_->args_of("session.start").value()["desktop_enabled"], false);

  muted = engine_->invoke_blocking("audio.set_mute", Value{{"mic_muted", true}, {"desktop_muted", false}});
  ASSERT_TRUE(muted) << muted.error().message();
  EXPECT_EQ(shown(call("start_translation")), resolved("null"));
  const Value args = ops_->args_of("session.start").value();
  EXPECT_EQ(args["mic_enabled"], false);
  EXPECT_EQ(args["desktop_enabled"], true);
  EXPECT_EQ(args["mic_device_id"], "mic-7");
  EXPECT_EQ(args["desktop_device_id"], nullptr);
  EXPECT_EQ(args["transcription_only"], true);
  EXPECT_EQ(shown(call("stop_translation")), resolved("null"));
  settle();
  ASSERT_TRUE(engine_->invoke_blocking("audio.set_mute", Value{{"mic_muted", false}, {"desktop_muted", false}}));
}

// Replies and refusals that the real engine does not give, scripted over it.
TEST_F(SessionCommands, ScriptedRepliesOfTheEngineAreReadOrRefused) {
  voice_out_ = std::make_shared<SessionTestVoiceOut>();
  struct Row {
    std::string name;
    std::string command;
    std::string op;
    ec::OpResult reply;
    bool signed_in;
    std::optional<std::string> game;
    std::string answer_prefix;  // Resolved when it is JSON null/true/false, else the rejection's start
    std::vector<std::string> pack_syncs;
    bool session_flag_reset;
    bool woken;
  };
  const auto engine_error = [](std::string text) -> ec::OpResult { return std::unexpected(ops::OpError::engine(text)); };
  const std::vector<Row> rows = {
      {"not claimed, with a game", "start_translation", "session.start", Value{{"claimed", false}}, true, "game-1",
       "null", {}, false, false},
      {"claimed as an array, with a game", "start_translation", "session.start", Value::array({true}), true, "game-1",
       "null", {"game-1"}, false, false},
      {"claimed with an unknown key, no game", "start_translation", "session.start",
       Value{{"claimed", true}, {"extra", 1}}, true, std::nullopt, "null", {}, false, false},
      {"empty array", "start_translation", "session.start", Value::array(), true, std::nullopt,
       "session.start: unexpected reply: ", {}, true, false},
      {"two elements", "start_translation", "session.start", Value::array({true, false}), true, std::nullopt,
       "session.start: unexpected reply: ", {}, true, false},
      {"engine refuses the start", "start_translation", "session.start", engine_error("pipeline gone"), true,
       std::nullopt, "pipeline gone", {}, true, false},
      {"forced offline lets a signed-out start go on", "start_translation", "mt.force_offline", Value(true), false,
       std::nullopt, "null", {}, false, false},
      {"offline query fails", "start_translation", "mt.force_offline", engine_error("offline switch unreadable"),
       false, std::nullopt, "offline switch unreadable", {}, false, false},
      {"stop superseded", "stop_translation", "session.stop", Value{{"stopped", true}, {"superseded", true}}, true,
       std::nullopt, "null", {}, false, false},
      {"stop reply without stopped", "stop_translation", "session.stop", Value{{"superseded", false}}, true,
       std::nullopt, "session.stop: unexpected reply: missing field `stopped`", {}, false, false},
      {"readiness as a number", "is_pipeline_ready", "session.is_pipeline_ready", Value(1), true, std::nullopt,
       "session.is_pipeline_ready: unexpected reply: ", {}, false, false},
      {"readiness without its missing models", "get_session_readiness", "session.readiness", Value{{"ready", false}},
       true, std::nullopt, "session.readiness: unexpected reply: ", {}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    recorded_ = std::make_shared<Recorded>();
    voice_out_ = std::make_shared<SessionTestVoiceOut>();
    game_id_ = row.game;
    SetUp();
    use(row.signed_in ? signed_in_ : signed_out_);
    ops_->script(row.op, row.reply);
    if (row.op != "session.start") ops_->script("session.start", Value{{"claimed", false}});
    (void)signals_->drain_request.wait(0ms);
    kavrel::testing::CapturedLog log(log::Level::warn);

    const Answer answer = call(row.command);
    if (row.answer_prefix == "null") {
      EXPECT_EQ(shown(answer), resolved("null"));
    } else {
      EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
      EXPECT_TRUE(Value::parse(answer.json).get<std::string>().starts_with(row.answer_prefix)) << answer.json;
    }
    {
      std::lock_guard held(recorded_->m);
      EXPECT_EQ(recorded_->pack_syncs, row.pack_syncs);
    }
    // A start that reached the engine's start set the flag; only a successful one leaves it set.
    const bool started = row.command == "start_translation" && row.answer_prefix == "null";
    EXPECT_EQ(voice_out_->session(), started);
    if (row.session_flag_reset) {
      EXPECT_TRUE(ops_->args_of("session.start").has_value());
    }
    if (row.command == "stop_translation") {
      EXPECT_EQ(uploader_woken(), row.woken);
    }
    if (row.command == "start_translation" && row.answer_prefix == "null") {
      EXPECT_EQ(ops_->ops().back(), "session.start");
    }
    EXPECT_FALSE(log.contains("Translation start rejected")) << "the sign-in gate only refuses signed-out starts";
  }
}

TEST_F(SessionCommands, AccountLinkCallsTheEngineAndOnlyLogsAScriptedRefusal) {
  kavrel::testing::CapturedLog log(log::Level::warn);
  runtime_->block_on(mt::connect_account(ops_)).value();
  runtime_->block_on(mt::disconnect_account(ops_)).value();
  EXPECT_EQ(ops_->ops(), (std::vector<std::string>{"mt.account_connect", "mt.account_disconnect"}));
  EXPECT_EQ(ops_->args_of("mt.account_connect"), Value::object());
  EXPECT_FALSE(log.contains("[MT] WebSocket account")) << "the real engine answered both";

  ops_->script("mt.account_connect", std::unexpected(ops::OpError::engine("no route")));
  ops_->script("mt.account_disconnect", std::unexpected(ops::OpError::not_ready("not yet")));
  runtime_->block_on(mt::connect_account(ops_)).value();
  runtime_->block_on(mt::disconnect_account(ops_)).value();
  runtime_->block_on(mt::connect_account(nullptr)).value();
  std::vector<std::string> lines;
  for (const auto& line : log.snapshot())
    if (line.find("[MT] WebSocket account") != std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_NE(lines[0].find("[MT] WebSocket account connect failed: no route"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[MT] WebSocket account disconnect failed: not yet"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[MT] WebSocket account connect failed: the engine is not available"), std::string::npos);
}

}  // namespace kavrel::commands::session_commands_test
