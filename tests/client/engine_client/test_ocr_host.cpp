// The application's OCR host behind the real engine: every "ocr_host." call
// made by the engine library (testing build) through its host-call hook, and
// the engine's "sdk-ocr-session" events, reach the host over the engine
// client's real handler and router; the screen is the scripted one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "client/engine_client/engine_client.h"
#include "client/screen_capture/ocr_host.h"
#include "client/screen_capture/registry.h"
#include "core/fs/read_file.h"
#include "core/log/init.h"
#include "tests/client/screen_capture/sample_buffer_fixture.h"
#include "tests/support/common/captured_log.h"
#include "platform/screen/fake_screen.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/client/screen_capture/windows.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::engine_client::ocr_host_test {
namespace {

using json::Value;
namespace eb = engine_binding;
namespace sc = screen_capture;
namespace scr = platform::screen;

const eb::Sdk& testing_build() {
  static const eb::Sdk sdk = *eb::Sdk::load_from(KAVREL_SDK_TESTING_LIBRARY);
  return sdk;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

const Value kConfig = {{"monitorIndex", 1},  {"region", {10, 20, 300, 100}}, {"intervalMs", 500},
                       {"targetLanguage", "en"}, {"translate", true},        {"output", "app"}};
const Value kMonitor = {{"index", 1},
                        {"name", "DP-2"},
                        {"bounds", {{"x", 1920}, {"y", 0}, {"width", 1080}, {"height", 1000}}},
                        {"scaleFactor", 2.0}};

// A plan for the popup on the right display, reading an area of it.
const Value kPlan = {{"output", "popup"},
                     {"monitor", {1920, 0, 1080, 1000}},
                     {"area", {2000, 100, 400, 200}},
                     {"suppress_overlay", false},
                     {"continue_run", false}};
Value PlanWith(const char* key, Value v) {
  Value p = kPlan;
  p[key] = std::move(v);
  return p;
}
Value PlanWithout(const char* key) {
  Value p = kPlan;
  p.erase(key);
  return p;
}

struct OcrHostTest : ::testing::Test {
  kavrel::testing::TempDir home = *kavrel::testing::TempDir::create("kavrel-ocr-host-");
  std::filesystem::path data = home.path() / "data" / "kavrel";
  std::shared_ptr<scr::FakeHost> screen = std::make_shared<scr::FakeHost>(3000, 1000);
  sc::ScreenCapture registry{sc::screen_sources(screen)};
  std::shared_ptr<sc::AppOcrHost> host;
  std::shared_ptr<sc::doubles::Windows> windows = std::make_shared<sc::doubles::Windows>();
  config::LanguageConfig languages;
  std::mutex ended_m;
  std::vector<std::string> ended;  // the end reasons the windows were told of
  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<EngineClient> client;

  void SetUp() override {
    screen->set_displays({scr::Display{.name = "DP-1", .bounds = {0, 0, 1920, 1000}},
                          scr::Display{.name = "DP-2", .bounds = {1920, 0, 1080, 1000}, .scale_factor = 2.0}});
    screen->fill({0, 0, 3000, 1000}, 50, 60, 70);
    host = std::make_shared<sc::AppOcrHost>(
        sc::AppOcrHost::Services{&registry, screen, [this] { return std::optional(data); }});
    rt = std::shared_ptr<runtime::Runtime>(
        std::move(*runtime::Runtime::create(testing::app_runtime_options("ocr-host-rt", 2))));
    SeamServices services;
    services.ocr_host = host;
    auto seams = HostSeams::create(nullptr, nullptr, nullptr, rt, std::move(services));
    ClientOptions options;
    options.sdk = &testing_build();
    auto created = EngineClient::create(eb::EngineOptions{}, HostSettings{true, false}, seams, std::move(options));
    ASSERT_TRUE(created) << created.error();
    client = *created;
  }
  void TearDown() override { client.reset(); }

  void attach() {
    host->attach(windows, [this] { return std::optional(languages); }, {}, [this](const std::string& reason) {
      std::lock_guard lock(ended_m);
      ended.push_back(reason);
    });
  }
  // The engine's host call: {"answered", "value", "bytes"}.
  Value call(std::string_view name, const Value& args = Value::object()) {
    auto reply = client->invoke_blocking("test.host_call", Value{{"name", name}, {"args", args}, {"thread", true}});
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : Value();
  }
  Value answer(std::string_view name, const Value& args = Value::object()) {
    Value r = call(name, args);
    EXPECT_EQ(r["answered"], true) << name;
    return r["value"];
  }
  void emit_session(const Value& payload) {
    auto sent = client->invoke_blocking("test.emit", Value{{"name", "sdk-ocr-session"}, {"payload", payload}});
    ASSERT_TRUE(sent) << sent.error().message();
  }
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
};

TEST_F(OcrHostTest, BeforeTheApplicationIsAttachedEverythingIsEmptyAndNothingIsSaved) {
  const struct {
    const char* name;
    Value args;
    Value reply;
  } cases[] = {
      {"ocr_host.exclusions", Value::object(), {{"rects", Value::array()}}},
      {"ocr_host.monitors", Value::object(), {{"monitors", Value::array()}}},
      {"ocr_host.user_languages", Value::object(), {{"languages", Value::array()}}},
      {"ocr_host.their_language", Value::object(), {{"language", nullptr}}},
      {"ocr_host.prepare_output", {{"plan", kPlan}}, {{"error", nullptr}}},
      {"ocr_host.save_app_output_config", {{"config", kConfig}, {"monitor", kMonitor}}, {{"error", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.name, c.args), c.reply) << c.name;
  EXPECT_FALSE(std::filesystem::exists(data / "chat-ocr.json"));
}

TEST_F(OcrHostTest, AnswersFromTheWindowsTheScreenAndTheSettings) {
  windows->windows["main"] = {true, client::PhysicalPoint{100, 50}, client::PhysicalSize{800, 600}};
  windows->windows["overlay"] = {false, client::PhysicalPoint{0, 0}, client::PhysicalSize{10, 10}};  // hidden
  languages.native = "en";
  languages.mic_language = "auto";
  languages.desktop_language = "ja";
  languages.game_language = "ko";
  languages.multi_language_enabled = true;
  languages.recognition_languages = {"ja", "en"};
  attach();

  EXPECT_EQ(answer("ocr_host.exclusions"), (Value{{"rects", {{{"x", 100}, {"y", 50}, {"width", 800}, {"height", 600}}}}}));
  // The physical displays only: the engine adds the all-displays entry itself.
  const Value monitors = answer("ocr_host.monitors")["monitors"];
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[1], kMonitor);
  EXPECT_EQ(answer("ocr_host.user_languages"), (Value{{"languages", {"en", "auto", "ja", "ko", "ja", "en"}}}));
  EXPECT_EQ(answer("ocr_host.their_language"), (Value{{"language", "ja"}}));

  // Languages as stored: nothing trimmed, duplicates kept, the recognition
  // list only while several languages are on; a blank desktop language is none.
  const struct {
    std::string desktop;
    bool multi;
    Value languages;
    Value theirs;
  } cases[] = {
      {"   ", true, {"en", "auto", "   ", "ko", "ja", "en"}, nullptr},
      {" ja ", false, {"en", "auto", " ja ", "ko"}, " ja "},
      {"", false, {"en", "auto", "", "ko"}, nullptr},
  };
  for (const auto& c : cases) {
    languages.desktop_language = c.desktop;
    languages.multi_language_enabled = c.multi;
    EXPECT_EQ(answer("ocr_host.user_languages")["languages"], c.languages) << c.desktop;
    EXPECT_EQ(answer("ocr_host.their_language")["language"], c.theirs) << c.desktop;
  }
}

TEST_F(OcrHostTest, UnreadableArgumentsGetTheirFixedRepliesAndUnknownNamesNone) {
  attach();
  const struct {
    const char* name;
    Value args;
    const char* error;
  } cases[] = {
      {"ocr_host.prepare_output", Value::object(), "unreadable output plan"},
      {"ocr_host.prepare_output", {{"plan", "host-display-0"}}, "unreadable output plan"},
      {"ocr_host.prepare_output", {{"plan", PlanWith("monitor", "host-display-0")}}, "unreadable output plan"},
      {"ocr_host.prepare_output", {{"plan", PlanWithout("continue_run")}}, "unreadable output plan"},
      {"ocr_host.save_app_output_config", {{"config", kConfig}}, "unreadable output configuration"},
      {"ocr_host.save_app_output_config", {{"monitor", kMonitor}}, "unreadable output configuration"},
      {"ocr_host.save_app_output_config",
       {{"config", Value{{"monitorIndex", 0}, {"intervalMs", 500}}}, {"monitor", kMonitor}},
       "unreadable output configuration"},
      {"ocr_host.save_app_output_config",
       {{"config", kConfig}, {"monitor", {{"name", "DP-2"}, {"scaleFactor", 1.0}}}},
       "unreadable output configuration"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.name, c.args), (Value{{"error", c.error}})) << c.args.dump();
  EXPECT_FALSE(std::filesystem::exists(data / "chat-ocr.json"));
  // A readable plan is refused, never reported arranged, while no output windows are installed.
  const Value arranged = answer("ocr_host.prepare_output", {{"plan", kPlan}});
  ASSERT_TRUE(arranged["error"].is_string()) << arranged;
  EXPECT_NE(arranged["error"].get<std::string>().find("output windows are not installed"), std::string::npos) << arranged;
  for (const char* name : {"ocr_host.nope", "ocr_host.", "ocr_host.capture_frame"})
    EXPECT_EQ(call(name)["answered"], false) << name;
  // A session the host does not know: no interest, no clip, and anything handed over is dropped.
  EXPECT_EQ(answer("ocr_host.frame_interest", {{"session_id", "run"}}),
            (Value{{"frame", false}, {"thumbnail", false}, {"line_pixels", false}}));
  EXPECT_EQ(answer("ocr_host.thumbnail_clip"), (Value{{"clip", nullptr}}));
  EXPECT_EQ(answer("ocr_host.sample", {{"seq", 1}}), Value::object());
}

TEST_F(OcrHostTest, TheOutputPlanReachesTheWindowArrangementWithTheRunsOverlayFlag) {
  std::vector<ops::OutputPlan> plans;
  host->attach(windows, {}, [&](const ops::OutputPlan& plan, std::atomic<bool>& suppressed) -> std::optional<std::string> {
    plans.push_back(plan);
    if (plan.continue_run) return suppressed.load() ? "kept hidden" : "shown";
    suppressed.store(plan.suppress_overlay);
    return std::nullopt;
  });
  Value plan = kPlan;
  plan["suppress_overlay"] = true;
  EXPECT_EQ(answer("ocr_host.prepare_output", {{"plan", plan}}), (Value{{"error", nullptr}}));
  plan["continue_run"] = true;
  EXPECT_EQ(answer("ocr_host.prepare_output", {{"plan", plan}}), (Value{{"error", "kept hidden"}}));
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0], (ops::OutputPlan{ops::AutoOcrOutput::Popup, {1920, 0, 1080, 1000}, {2000, 100, 400, 200}, true,
                                       false}));
}

TEST_F(OcrHostTest, SavesTheChatSettingsPrivatelyAndKeepsTheOldFileWhenSavingFails) {
  attach();
  ASSERT_EQ(answer("ocr_host.save_app_output_config", {{"config", kConfig}, {"monitor", kMonitor}}),
            (Value{{"error", nullptr}}));
  const auto file = data / "chat-ocr.json";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  auto text = fs::read_file(file, 1 << 20);
  ASSERT_TRUE(text);
  // Compact, in the record's key order, the absent keys filled in.
  EXPECT_TRUE(text->starts_with(R"({"config":{"monitorIndex":1,"region":{"x":10,"y":20,"width":300,"height":100},)"
                                R"("intervalMs":500,"targetLanguage":"en","translate":true,"candidateLanguages":[],)"
                                R"("minConfidence":0.85,"mode":"screen","output":"app","captureBackend":"x11",)"
                                R"("translateNativeText":true,)"))
      << *text;
  auto saved = sc::auto_ocr::read_chat_ocr(*text);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->monitor, (ops::OcrMonitor{1, "DP-2", {1920, 0, 1080, 1000}, 2.0}));
  EXPECT_EQ(saved->config.output, ops::AutoOcrOutput::App);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left

  // The folder cannot take the new file (a regular file stands where it
  // should be): the error text reaches the engine and the old file stays.
  const auto old = *text;
  data = home.path() / "blocked" / "kavrel";
  kavrel::testing::write_file(home.path() / "blocked", "not a folder");
  const Value failed = answer("ocr_host.save_app_output_config", {{"config", kConfig}, {"monitor", kMonitor}});
  ASSERT_TRUE(failed["error"].is_string());
  EXPECT_NE(failed["error"].get<std::string>().find("blocked"), std::string::npos) << failed;
  EXPECT_EQ(*fs::read_file(file, 1 << 20), old);
}

TEST(OcrHostSelector, ThePausedRunIsKeptOnlyForTheOpenSelectionAndTakenOnce) {
  sc::AppOcrHost host(sc::AppOcrHost::Services{nullptr, std::make_shared<scr::FakeHost>(), {}});
  const struct {
    Value snapshot;
    bool paused;
  } snapshots[] = {
      {{{"config", kConfig}, {"version", 7}}, true},
      {{{"config", kConfig}, {"version", -1}}, false},
      {{{"config", "x"}, {"version", 7}}, false},
      {{{"version", 7}}, false},
      {Value::array(), false},
  };
  for (const auto& c : snapshots) EXPECT_EQ(sc::Paused::from_snapshot(c.snapshot).has_value(), c.paused) << c.snapshot;

  EXPECT_FALSE(host.selector_open());
  host.open_selector({"sel-1", std::nullopt, 3, false});
  EXPECT_TRUE(host.selector_open());
  host.set_paused("sel-2", sc::Paused::from_snapshot({{"config", kConfig}, {"version", 1}}));  // another selection
  host.set_paused("sel-1", sc::Paused::from_snapshot({{"config", kConfig}, {"version", 7}}));
  EXPECT_EQ(host.take_selector("sel-2"), std::nullopt);
  auto taken = host.take_selector("sel-1");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->paused);
  EXPECT_EQ(taken->paused->version, 7u);
  EXPECT_EQ(*taken->paused->config, kConfig);
  EXPECT_EQ(taken->session_epoch, 3u);
  EXPECT_FALSE(host.selector_open());
  EXPECT_EQ(host.take_selector("sel-1"), std::nullopt);
}

TEST(ChatOcrFile, ReadsTheMinimalFormWithDefaultsTheArrayFormAndRefusesBadValues) {
  auto minimal = sc::auto_ocr::read_chat_ocr(
      R"({"config":{"monitorIndex":0,"intervalMs":700,"targetLanguage":"de","translate":false},)"
      R"("monitor":{"name":"DP-1","bounds":[0,0,1920,1080],"scaleFactor":1.0}})");
  ASSERT_TRUE(minimal) << minimal.error();
  const ops::AutoOcrConfig& c = minimal->config;
  EXPECT_EQ(c.region, std::nullopt);
  EXPECT_TRUE(c.candidate_languages.empty());
  EXPECT_FLOAT_EQ(c.min_confidence, 0.85f);
  EXPECT_EQ(c.mode, ops::AutoOcrMode::Screen);
  EXPECT_EQ(c.output, ops::AutoOcrOutput::Popup);
  EXPECT_EQ(c.capture_backend, ops::CaptureBackend::X11);
  EXPECT_TRUE(c.translate_native_text);
  EXPECT_EQ(minimal->monitor.index, 0u);

  auto array = sc::auto_ocr::read_chat_ocr(
      R"([{"monitorIndex":0,"intervalMs":700,"targetLanguage":"de","translate":false,"captureBackend":"wgc"},)"
      R"({"name":"DP-1","bounds":[0,0,1920,1080],"scaleFactor":1.0}])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->config.capture_backend, ops::CaptureBackend::Dxgi);

  const struct {
    const char* text;
    const char* fault;
  } bad[] = {
      {R"({"config":{"monitorIndex":0,"intervalMs":700,"targetLanguage":"de","translate":false,"mode":"chatty"},)"
       R"("monitor":{"name":"a","bounds":[0,0,1,1],"scaleFactor":1.0}})",
       "chatty"},
      {R"({"config":{"monitorIndex":0,"intervalMs":700,"intervalMs":800,"targetLanguage":"de","translate":false},)"
       R"("monitor":{"name":"a","bounds":[0,0,1,1],"scaleFactor":1.0}})",
       "duplicate field `intervalMs`"},
      {R"({"config":{"intervalMs":700,"targetLanguage":"de","translate":false},)"
       R"("monitor":{"name":"a","bounds":[0,0,1,1],"scaleFactor":1.0}})",
       "missing field `monitorIndex`"},
  };
  for (const auto& b : bad) {
    auto read = sc::auto_ocr::read_chat_ocr(b.text);
    ASSERT_FALSE(read) << b.text;
    EXPECT_NE(read.error().find(b.fault), std::string::npos) << read.error();
  }
}

TEST_F(OcrHostTest, SessionEventsOpenAndCloseTheRunsCaptureAndTheCaptureMasksOwnWindows) {
  windows->windows["overlay"] = {true, client::PhysicalPoint{2000, 100}, client::PhysicalSize{10, 5}};
  attach();
  screen->fill({2000, 100, 40, 20}, 20, 30, 40);
  const Value capture{{"session_id", "run-1"}, {"seq", 1},           {"source", "live"},
                      {"area", {2000, 100, 40, 20}}, {"formats", {"rgb8"}}};
  EXPECT_EQ(call("ocr_host.capture", capture)["value"]["status"], "gone");  // no run yet

  Value display{{"index", 1},           {"count", 2},        {"all_displays", false}, {"bounds", {1920, 0, 1080, 1000}},
                {"refresh_hz", nullptr}, {"rotation", nullptr}, {"scale_factor", 2.0}};
  Value config = kConfig;
  config["display"] = display;
  emit_session({{"kind", "started"}, {"session_id", "run-1"}, {"run_id", "r"}, {"config", config},
                {"monitor", kMonitor}, {"region", {2000, 100, 40, 20}}});
  ASSERT_TRUE(wait_for([&] { return registry.live_count() == 1; }));

  const Value got = call("ocr_host.capture", capture);
  ASSERT_EQ(got["value"]["status"], "ok") << got["value"];
  const std::string pixels = got["bytes"].get<std::string>();
  ASSERT_EQ(pixels.size(), std::size_t{40} * 20 * 3);
  auto at = [&](int x, int y) { return pixels.substr((std::size_t(y) * 40 + x) * 3, 3); };
  EXPECT_EQ(at(0, 0), std::string("\0\0\0", 3));  // under the overlay
  EXPECT_EQ(at(9, 4), std::string("\0\0\0", 3));
  EXPECT_EQ(at(10, 0), "\x14\x1e\x28");  // beside it: the screen's pixels
  EXPECT_EQ(at(0, 5), "\x14\x1e\x28");

  emit_session({{"kind", "ended"}, {"session_id", "run-1"}, {"end_reason", "quota"}});
  ASSERT_TRUE(wait_for([&] { return registry.live_count() == 0; }));
  {
    std::lock_guard lock(ended_m);
    EXPECT_EQ(ended, std::vector<std::string>{"quota"});
  }
  EXPECT_EQ(call("ocr_host.capture", capture)["value"]["status"], "gone");
}


// A run whose sample buffer is on, sampled through the engine's own host
// calls: interest, the thumbnail's clip, a frame hand-over that starts a
// region sample, and no interest once the run ended.
TEST_F(OcrHostTest, ARunWithSampleCollectionOnIsSampledThroughTheEnginesCalls) {
  kavrel::testing::SampleBufferFixture store;
  auto buffer = store.open();
  buffer->set_owner_provider([] { return std::optional<std::string>("user-1"); });
  host->attach(windows, [this] { return std::optional(languages); }, {}, {}, [buffer] {
    sc::SessionServices s;
    s.sample_buffer = buffer;
    return std::optional(s);
  });
  kavrel::testing::CapturedLog log(log::Level::debug);
  log::LogOptions debug_lines;  // the skipped-sample line is a debug line
  debug_lines.filter_env = "KAVREL_OCR_HOST_TEST_LOG";
  debug_lines.default_filter = "debug";
  debug_lines.to_stderr = false;
  (void)log::init(debug_lines);
  Value config = kConfig;
  config["display"] = {{"index", 1}, {"count", 2}, {"bounds", {1920, 0, 1080, 1000}}, {"scale_factor", 2.0}};
  emit_session({{"kind", "started"}, {"session_id", "run-1"}, {"run_id", "r"}, {"config", config},
                {"monitor", kMonitor}, {"region", {2000, 100, 400, 200}}});
  ASSERT_TRUE(wait_for([&] { return host->sessions().contains("run-1"); }));
  auto region_count = [&] {
    std::uint32_t n = 99;
    host->sessions().with_slot("run-1", [&](sc::SessionSlot& slot) {
      if (slot.sampling) n = slot.sampling->region_count;
    });
    return n;
  };
  const Value interest = answer("ocr_host.frame_interest", {{"session_id", "run-1"}});
  EXPECT_EQ(interest["frame"], true);
  EXPECT_EQ(interest["thumbnail"], true);

  // The clip waits for the run's first recognition.
  const Value game = {{"exe_name", "game.exe"}, {"mode", "borderless"}, {"client", {1920, 0, 1080, 1000}},
                      {"game_id", nullptr}};
  const Value clip_args{{"session_id", "run-1"}, {"monitor", {1920, 0, 1080, 1000}}, {"foreground", game}};
  EXPECT_EQ(answer("ocr_host.thumbnail_clip", clip_args), (Value{{"clip", nullptr}}));
  const Value recognized{{"engine", "paddle"}, {"model_version", "v6"}, {"capture_ms", 3}, {"ocr_ms", 30}};
  auto sent = client->invoke_blocking(
      "test.emit", Value{{"name", "sdk-ocr-frame"},
                         {"payload", {{"session_id", "run-1"},
                                      {"foreground_probed", true},
                                      {"foreground", game},
                                      {"capture", "frame"},
                                      {"desktop_format", nullptr},
                                      {"unchanged", false},
                                      {"recognized", recognized},
                                      {"confidences", {0.3}},
                                      {"drops", Value::object()},
                                      {"kept", Value::array()},
                                      {"messages", 1},
                                      {"translation_requests", 0},
                                      {"monitor", {1920, 0, 1080, 1000}},
                                      {"fates", nullptr}}}});
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(wait_for([&] {
    bool seen = false;
    host->sessions().with_slot("run-1", [&](sc::SessionSlot& slot) { seen = slot.last_recognition.has_value(); });
    return seen;
  }));
  EXPECT_EQ(answer("ocr_host.thumbnail_clip", clip_args), (Value{{"clip", {{"x", 1920}, {"y", 0}, {"width", 1080}, {"height", 1000}}}}));
  EXPECT_EQ(answer("ocr_host.frame_interest", {{"session_id", "run-1"}})["thumbnail"], false);  // taken

  // A doubtful frame: a region sample is made and run on the application's pool.
  Value frame{{"session_id", "run-1"}, {"recognized", recognized}, {"foreground", game}, {"format", "rgb8"},
              {"width", 100}, {"height", 10},
              {"lines", {{{"text", "hi"}, {"confidence", 0.3}, {"quad", nullptr}, {"fate", nullptr},
                          {"speaker_redacted", false}}}}};
  auto handed = client->invoke_blocking(
      "test.host_call", Value{{"name", "ocr_host.frame"}, {"args", frame}, {"bytes", std::string(3000, 'x')}, {"thread", true}});
  ASSERT_TRUE(handed) << handed.error().message();
  EXPECT_EQ((*handed)["value"], Value::object());
  EXPECT_EQ(region_count(), 1u);
  // Stored sealed in the buffer.
  ASSERT_TRUE(wait_for([&] { return buffer->index().size() == 1; }));
  const auto meta = buffer->read_metadata(buffer->index()[0].sample_id);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->ocr_session_id, "run-1");
  EXPECT_EQ(meta->image_format, "png");
  EXPECT_EQ(meta->source_width, 100u);
  EXPECT_FALSE(log.contains("[OCR-SAMPLES] region sample skipped"));

  emit_session({{"kind", "ended"}, {"session_id", "run-1"}, {"end_reason", "stopped"}});
  ASSERT_TRUE(wait_for([&] { return !host->sessions().contains("run-1"); }));
  EXPECT_EQ(answer("ocr_host.frame_interest", {{"session_id", "run-1"}})["frame"], false);
  for (const std::string& line : log.snapshot()) EXPECT_EQ(line.find("\"hi\""), std::string::npos) << line;
}

}  // namespace
}  // namespace kavrel::client::engine_client::ocr_host_test
