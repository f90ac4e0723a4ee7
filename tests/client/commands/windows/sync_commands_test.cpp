// The synchronous commands through the handler, as the page sees them: each
// answers once, before the handler returns, with the documented JSON or text.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/app_state/app_state.h"
#include "client/auth/credential_store.h"
#include "client/auth/token_manager.h"
#include "client/commands/account/auth_commands.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/feedback/message_feedback_payload.h"
#include "client/commands/windows/sync_commands.h"
#include "client/config/api_endpoint.h"
#include "core/runtime/runtime.h"
#include "network/http_client.h"
#include "platform/keychain/keychain.h"
#include "tests/client/commands/probe.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::commands::sync::sync_commands_test {
namespace {

namespace ec = client::engine_client;
using json::Value;
using testing::Probe;

// The windows the commands look at; nothing else of the shell.
class WindowsOnly : public client::AppHandle {
 public:
  std::set<std::string> windows;
  std::expected<void, std::string> emit_all(std::string_view, std::string_view) override { return {}; }
  // The events sent to one window: "<label> <name> <payload>".
  std::vector<std::string> sent_to;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view name,
                                           std::string_view payload) override {
    sent_to.push_back(std::string(label) + " " + std::string(name) + " " + std::string(payload));
    return {};
  }
  bool has_window(std::string_view label) override { return windows.contains(std::string(label)); }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  std::expected<void, std::string> hide_window(std::string_view) override { return {}; }
  std::expected<void, std::string> unminimize_window(std::string_view) override { return {}; }
  std::expected<void, std::string> focus_window(std::string_view) override { return {}; }
  std::expected<bool, std::string> is_visible(std::string_view) override { return true; }
  std::expected<bool, std::string> is_minimized(std::string_view) override { return false; }
  std::expected<void, std::string> set_webview_rendering(std::string_view, bool) override { return {}; }
  void spawn_after(std::chrono::milliseconds, std::function<void()>) override {}
};

struct Row {
  const char* command;
  const char* payload;
  Answer::Kind kind;
  std::string json;
};

class SyncCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "sync-test";
    options.worker_threads = 1;
    runtime_ = std::shared_ptr<runtime::Runtime>(runtime::Runtime::create(std::move(options)).value().release());
    auto dir = kavrel::testing::TempDir::create("kavrel-sync-");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    data_ = std::make_unique<kavrel::testing::TempDir>(std::move(*dir));
    app_ = std::make_shared<WindowsOnly>();
    install_sync_commands(hooks());
  }
  void TearDown() override {
    uninstall_sync_commands();
    auth::clear_context();
    engine::uninstall_engine_commands();
  }

  SyncCommandHooks hooks() {
    SyncCommandHooks h;
    h.app = app_;
    h.close_window = [this](std::string_view label) -> std::expected<void, std::string> {
      closed_.emplace_back(label);
      if (close_fails_) return std::unexpected(std::string("window is gone"));
      return {};
    };
    h.data_dir = [path = data_->path()]() -> std::expected<std::filesystem::path, std::string> { return path; };
    h.acquisition_track = [this](std::string_view name, const std::optional<Value>& properties) {
      tracked_.push_back(std::string(name) + " " + (properties ? properties->dump() : "none"));
    };
    h.acquisition_signup_params = [this]() -> std::expected<SignupParams, std::string> {
      if (signup_error_) return std::unexpected(*signup_error_);
      return SignupParams{std::string(64, 'a'), download_id_};
    };
    h.submit_message_feedback = [this](const MessageFeedbackPayload& p) -> std::expected<std::string, std::string> {
      feedback_.push_back(p);
      if (p.utterance_id == "u-none") return std::unexpected(std::string("no training sample for this utterance"));
      return "sample-" + p.utterance_id;
    };
    h.feedback_sample_id = [](std::string_view utterance) -> std::optional<std::string> {
      if (utterance == "u-1") return std::string("sample-1");
      return std::nullopt;
    };
    h.overlay_restore_pending = [] { return true; };
    return h;
  }

  // The command's one answer, given before invoke_handler returned.
  Answer call(const std::string& command, const std::string& payload, const std::string& window = "main") {
    Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload, window)));
    EXPECT_TRUE(probe.answered_yet()) << command << " did not answer at once";
    EXPECT_EQ(probe.count(), 1u);
    return probe.wait();
  }
  void expect_rows(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.command) + " " + r.payload);
      const auto answer = call(r.command, r.payload);
      EXPECT_EQ(answer.kind, r.kind);
      EXPECT_EQ(answer.json, r.json);
    }
  }
  void write_chat_ocr(const std::string& text) { std::ofstream(data_->path() / "chat-ocr.json") << text; }

  std::shared_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<kavrel::testing::TempDir> data_;
  std::shared_ptr<WindowsOnly> app_;
  std::vector<std::string> closed_;
  bool close_fails_ = false;
  std::vector<std::string> tracked_;
  std::optional<std::string> signup_error_;
  std::optional<std::string> download_id_;
  std::vector<MessageFeedbackPayload> feedback_;
};

constexpr auto kOk = Answer::Kind::Resolved;
constexpr auto kNo = Answer::Kind::Rejected;

TEST_F(SyncCommands, AnswersAndArgumentFaults) {
  expect_rows(
              {
                  {"gamebar_guide_closed", R"({"how":"pinned"})", kOk, "null"},
                  {"gamebar_guide_closed", R"({"how":{"dontRemind":null}})", kOk, "null"},
                  {"gamebar_guide_closed", R"({"how":"Pinned"})", kNo,
                   json_string("invalid args `how` for command `gamebar_guide_closed`: unknown variant `Pinned`, "
                               "expected one of `dismissed`, `dontRemind`, `pinned`")},
                  {"arm_overlay_restore", "{}", kOk, "false"},
                  {"arm_overlay_restore", "{}", kOk, "false"},
                  {"overlay_restore_pending", "{}", kOk, "true"},
                  {"overlay_auto_show_allowed", "{}", kOk, "true"},
                  {"message_feedback_sample_id", R"({"utteranceId":"u-1"})", kOk, "\"sample-1\""},
                  {"message_feedback_sample_id", R"({"utteranceId":"u-unknown"})", kOk, "null"},
                  {"message_feedback_sample_id", "{}", kNo,
                   json_string("invalid args `utteranceId` for command `message_feedback_sample_id`: command "
                               "message_feedback_sample_id missing required key utteranceId")},
                  {"auto_ocr_cancel_region", "{}", kNo, json_string("Not an OCR selector")},
              });
  EXPECT_TRUE(closed_.empty());
  app_->windows.insert("ocr-region");
  EXPECT_EQ(call("overlay_auto_show_allowed", "{}").json, "false");
}

TEST_F(SyncCommands, GameBarGuideIsOnlyLoggedInItsLogForm) {
  kavrel::testing::CapturedLog log(log::Level::info);
  EXPECT_EQ(call("gamebar_guide_closed", R"({"how":"dontRemind"})").json, "null");
  EXPECT_TRUE(log.contains("[GAMEBAR] guide closed: DontRemind"));
}

TEST_F(SyncCommands, TheAreaSelectorClosesOnlyFromItself) {
  EXPECT_EQ(call("auto_ocr_cancel_region", "{}", "ocr-region").json, "null");
  EXPECT_EQ(closed_, std::vector<std::string>{"ocr-region"});
  close_fails_ = true;
  const auto refused = call("auto_ocr_cancel_region", "{}", "ocr-region");
  EXPECT_EQ(refused.kind, kNo);
  EXPECT_EQ(refused.json, json_string("window is gone"));
}

TEST_F(SyncCommands, AcquisitionEventsOnlyUnderTheirExactNames) {
  expect_rows(
              {
                  {"acquisition_track", R"({"eventName":"auth_viewed"})", kOk, "null"},
                  {"acquisition_track", R"({"eventName":"auth_started","properties":null})", kOk, "null"},
                  {"acquisition_track", R"({"eventName":"auth_failed","properties":{"error_category":"Bad Pw"}})",
                   kOk, "null"},
                  {"acquisition_track", R"({"eventName":"Auth_Viewed"})", kNo,
                   json_string("acquisition event not allowed: Auth_Viewed")},
                  {"acquisition_track", R"({"eventName":"app_first_launch","properties":{}})", kNo,
                   json_string("acquisition event not allowed: app_first_launch")},
                  {"acquisition_track", R"({"properties":{}})", kNo,
                   json_string("invalid args `eventName` for command `acquisition_track`: command acquisition_track "
                               "missing required key eventName")},
              });
  EXPECT_EQ(tracked_, (std::vector<std::string>{"auth_viewed none", "auth_started none",
                                                R"(auth_failed {"error_category":"Bad Pw"})"}));
}

TEST_F(SyncCommands, SignupParamsInTheirKeyOrder) {
  const std::string id(64, 'a');
  EXPECT_EQ(call("acquisition_signup_params", "{}").json, R"({"install_id":")" + id + R"(","download_id":null})");
  download_id_ = "dl-42";
  EXPECT_EQ(call("acquisition_signup_params", "{}").json, R"({"install_id":")" + id + R"(","download_id":"dl-42"})");
  signup_error_ = "reading /x/install.json";
  EXPECT_EQ(call("acquisition_signup_params", "{}").json, json_string("reading /x/install.json"));
}

TEST_F(SyncCommands, MessageFeedbackPayloadAsObjectOrArray) {
  const std::string head = "invalid args `payload` for command `submit_message_feedback`: ";
  expect_rows(
      {
          {"submit_message_feedback", R"({"payload":{"utteranceId":"u-7","verdict":"good"}})", kOk, "\"sample-u-7\""},
          {"submit_message_feedback",
           R"({"payload":["u-8","bad",["wrong"],"src","tr",4294967295,12,{"screen":"chat"}]})", kOk,
           "\"sample-u-8\""},
          {"submit_message_feedback", R"({"payload":{"utteranceId":"u-none","verdict":"bad"}})", kNo,
           json_string("no training sample for this utterance")},
          {"submit_message_feedback", R"({"payload":{"utteranceId":"u-9","verdict":"neutral"}})", kNo,
           json_string("invalid verdict 'neutral'")},
          {"submit_message_feedback", R"({"payload":{"verdict":"good"}})", kNo,
           json_string(head + "missing field `utteranceId`")},
          {"submit_message_feedback", R"({"payload":{"utteranceId":"a","verdict":"good","verdict":"bad"}})", kNo,
           json_string(head + "duplicate field `verdict`")},
      });
  ASSERT_EQ(feedback_.size(), 3u);  // the refused verdict and the argument faults reach nobody
  const auto& full = feedback_[1];
  EXPECT_EQ(full.reason_tags, std::vector<std::string>{"wrong"});
  EXPECT_EQ(full.segment_index, 4294967295u);
  EXPECT_EQ(full.feedback_latency_ms, 12u);
  ASSERT_TRUE(full.context.has_value());
  EXPECT_EQ(*full.context, (Value{{"screen", "chat"}}));

  for (const char* payload : {R"({"payload":{"utteranceId":"a","verdict":"good","segmentIndex":4294967296}})",
                              R"({"payload":{"utteranceId":"a","verdict":"good","feedbackLatencyMs":-1}})"}) {
    SCOPED_TRACE(payload);
    const auto answer = call("submit_message_feedback", payload);
    EXPECT_EQ(answer.kind, kNo);
    EXPECT_TRUE(answer.json.starts_with("\"" + head)) << answer.json;
  }
  EXPECT_EQ(feedback_.size(), 3u);
}

TEST_F(SyncCommands, SavedChatOcrSettings) {
  EXPECT_EQ(call("auto_ocr_chat_config", "{}").json, "null");  // nothing saved yet

  write_chat_ocr(R"({"config":{"monitorIndex":1,"region":{"x":10,"y":20,"width":300,"height":40},"intervalMs":1500,
      "targetLanguage":"en","translate":true,"candidateLanguages":["ja"],"minConfidence":0.5,"mode":"chat",
      "output":"app","captureBackend":"dxgi","translateNativeText":false},
      "monitor":{"index":1,"name":"HDMI-1","bounds":{"x":0,"y":0,"width":1920,"height":1080},"scaleFactor":1.5}})");
  EXPECT_EQ(call("auto_ocr_chat_config", "{}").json,
            R"({"config":{"monitorIndex":1,"region":{"x":10,"y":20,"width":300,"height":40},"intervalMs":1500,)"
            R"("targetLanguage":"en","translate":true,"candidateLanguages":["ja"],"minConfidence":0.5,"mode":"chat",)"
            R"("output":"app","captureBackend":"dxgi","translateNativeText":false,"display":null},)"
            R"("monitor":{"index":1,"name":"HDMI-1","bounds":{"x":0,"y":0,"width":1920,"height":1080},)"
            R"("scaleFactor":1.5}})");

  // A file that does not read as saved settings (one the player's disk or an editor damaged) is kept
  // aside as it was, and the settings start from the defaults: the main window is told in words.
  for (const std::string& damaged : {std::string(R"({"config":{"monitorIndex":1}})"), std::string("null"),
                                    std::string(R"({"config":)")}) {
    SCOPED_TRACE(damaged);
    app_->sent_to.clear();
    write_chat_ocr(damaged);
    const auto answer = call("auto_ocr_chat_config", "{}");
    EXPECT_EQ(answer.kind, kOk);
    EXPECT_EQ(answer.json, "null");
    EXPECT_FALSE(std::filesystem::exists(data_->path() / "chat-ocr.json"));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(data_->path()))
      if (e.path().filename().string().starts_with("chat-ocr.json.corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    ASSERT_EQ(app_->sent_to.size(), 1u);
    const auto& notice = app_->sent_to[0];
    EXPECT_TRUE(notice.starts_with("main system-notification ")) << notice;
    EXPECT_NE(notice.find("Your saved screen translation set-up could not be read"), std::string::npos) << notice;
    // The notice names the file kept aside, never its whole path.
    EXPECT_NE(notice.find(aside[0].filename().string()), std::string::npos) << notice;
    EXPECT_EQ(notice.find(aside[0].parent_path().string()), std::string::npos) << notice;
    EXPECT_EQ(notice.find("SavedChatOcr"), std::string::npos) << notice;
    std::filesystem::remove(aside[0]);
    // Read again, nothing is there any more: no second notice.
    EXPECT_EQ(call("auto_ocr_chat_config", "{}").json, "null");
    EXPECT_EQ(app_->sent_to.size(), 1u);
  }

  std::filesystem::remove(data_->path() / "chat-ocr.json");
  std::filesystem::create_directory(data_->path() / "chat-ocr.json");  // present but unreadable
  const auto unreadable = call("auto_ocr_chat_config", "{}");
  EXPECT_EQ(unreadable.kind, kNo);
  EXPECT_NE(unreadable.json.find("chat-ocr.json"), std::string::npos) << unreadable.json;
}

TEST_F(SyncCommands, WithoutTheirServicesTheyAnswerNotAvailable) {
  uninstall_sync_commands();
  auto text = [](const char* command, const char* service) {
    return json_string(std::string(command) + ": the " + service + " service is not available in this build");
  };
  expect_rows(
              {
                  {"acquisition_track", R"({"eventName":"auth_viewed"})", kNo, text("acquisition_track", "telemetry")},
                  {"acquisition_signup_params", "{}", kNo, text("acquisition_signup_params", "telemetry")},
                  {"submit_message_feedback", R"({"payload":{"utteranceId":"u","verdict":"good"}})", kNo,
                   text("submit_message_feedback", "samples and data collection")},
                  {"message_feedback_sample_id", R"({"utteranceId":"u"})", kNo,
                   text("message_feedback_sample_id", "samples and data collection")},
                  {"overlay_auto_show_allowed", "{}", kNo,
                   text("overlay_auto_show_allowed", "overlay, tray, hotkeys and obs bridge")},
                  {"overlay_restore_pending", "{}", kNo,
                   text("overlay_restore_pending", "overlay, tray, hotkeys and obs bridge")},
                  {"cloud_auth_status", "{}", kNo, text("cloud_auth_status", "account and sign-in")},
                  {"arm_overlay_restore", "{}", kOk, "false"},
              });
}

TEST_F(SyncCommands, AuthStatusIsTheHeldSession) {
  auth::AuthContext ctx;
  client::auth::TokenManager::Options o;
  o.api_base = "http://127.0.0.1:9";
  o.credentials = std::make_shared<client::auth::CredentialStore>(
      "kavrel-sync-test", std::make_shared<platform::keychain::MemoryKeychain>());
  o.runtime = runtime_;
  o.client = network::client_builder().build().value();
  ctx.tokens = client::auth::TokenManager::create(std::move(o));
  auto tokens = ctx.tokens;
  auth::install_context(std::move(ctx));

  EXPECT_EQ(call("cloud_auth_status", "{}").json, "null");
  tokens->set_session(client::auth::UserSession{"user-1", "a@kavrel.test", true});
  EXPECT_EQ(call("cloud_auth_status", "{}").json, R"({"userId":"user-1","email":"a@kavrel.test","isVerified":true})");
}

// Records the endpoint push and fails it, as an engine that is down would
// (the real engine accepts it, which a test cannot tell from a lost call).
class ScriptedEndpointEngine : public ec::EngineOps {
 public:
  std::promise<std::pair<std::string, Value>> called;
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    called.set_value({op, args});
    co_return ec::OpResult(std::unexpect, ops::OpError::engine("engine down"));
  }
};

TEST_F(SyncCommands, EnvironmentSwitchAnswersAtOnceAndPushesTheBaseInTheBackground_ScriptedEngine) {
  auto engine = std::make_shared<ScriptedEndpointEngine>();
  auto pushed = engine->called.get_future();
  engine::EngineCommandContext ctx;
  ctx.state = std::make_shared<client::AppState>();
  ctx.engine = engine;
  engine::install_engine_commands(std::move(ctx));

  const auto config = nlohmann::json::parse(call("cloud_get_api_config", "{}").json);
  const auto switched = call("dev_switch_environment", R"({"environment":"STAGING"})");
  EXPECT_EQ(switched.kind, kOk);
  EXPECT_EQ(nlohmann::json::parse(switched.json), config);  // release builds do not switch
  const auto [op, args] = pushed.get();
  EXPECT_EQ(op, "sdk.set_endpoints");
  EXPECT_EQ(args, (Value{{"api_base", config["baseUrl"]}}));
  EXPECT_EQ(call("dev_switch_environment", R"({"environment":"dev"})").json, json_string("Unknown environment: dev"));
}

}  // namespace
}  // namespace kavrel::commands::sync::sync_commands_test
