// The OCR host's session observations ("sdk-ocr-session") and frame
// observations ("sdk-ocr-frame") on its session table: the capture registry
// told of each start and end, the run's telemetry recorder and quality digest,
// the display facts, training samples of translated lines, and what is
// ignored or logged.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/notify.h"
#include "client/screen_capture/ocr_host.h"
#include "client/screen_capture/registry.h"
#include "client/telemetry/ocr_session_queue.h"
#include "client/telemetry/sessions/collector.h"
#include "client/training_sample/ocr_sample.h"
#include "platform/screen/fake_screen.h"
#include "tests/client/screen_capture/sample_buffer_fixture.h"
#include "tests/client/screen_capture/windows.h"
#include "core/log/init.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::screen_capture::ocr_sessions_test {
namespace {

using json::Value;
namespace scr = platform::screen;

const Value kMonitor = {{"index", 1},
                        {"name", "DP-2"},
                        {"bounds", {{"x", 1920}, {"y", 0}, {"width", 1000}, {"height", 800}}},
                        {"scaleFactor", 1.0625}};
const Value kDisplay = {{"index", 1}, {"count", 2}, {"bounds", {1920, 0, 1000, 800}}, {"scale_factor", 1.0625}};

Value config(Value display = kDisplay) {
  Value c{{"monitorIndex", 1},          {"region", {2020, 400, 500, 200}},
          {"intervalMs", 750},          {"targetLanguage", "en"},
          {"translate", true},          {"output", "app"},
          {"mode", "chat"},             {"captureBackend", "wgc"},
          {"minConfidence", 0.6},       {"candidateLanguages", {"de", "fr", "es", "it", "pt", "nl", "pl", "sv", "da"}}};
  if (!display.is_null()) c["display"] = std::move(display);
  return c;
}

Value started(const std::string& id, const std::string& run = "run-a", Value cfg = config()) {
  return {{"kind", "started"}, {"session_id", id},    {"run_id", run},        {"config", std::move(cfg)},
          {"monitor", kMonitor}, {"monitor_count", 2}, {"all_displays", false}, {"region", {2020, 400, 500, 200}},
          {"resumed_from_selection", true}};
}

Value ended(const std::string& id, const std::string& reason = "stopped") {
  return {{"kind", "ended"}, {"session_id", id}, {"end_reason", reason}};
}

Value frame(const std::string& id, Value recognized = nullptr) {
  return {{"session_id", id},
          {"foreground_probed", true},
          {"foreground", {{"exe_name", "game.exe"}, {"mode", "borderless"}, {"client", {1920, 0, 1000, 800}},
                          {"game_id", nullptr}}},
          {"capture", "frame"},
          {"desktop_format", nullptr},
          {"unchanged", false},
          {"recognized", std::move(recognized)},
          {"confidences", {0.95, nullptr}},
          {"drops", {{"low_confidence", 1}}},
          {"kept", {{{"quad", {{10, 10}, {110, 10}, {110, 30}, {10, 30}}},
                     {"pixels", {{"height_px", 20}, {"contrast", 200}, {"light_on_dark", true}}}}}},
          {"messages", 1},
          {"translation_requests", 1},
          {"monitor", {1920, 0, 1000, 800}},
          {"fates", nullptr}};
}

const Value kRecognized = {{"capture_ms", 4}, {"ocr_ms", 40}, {"engine", "paddle"}, {"model_version", "v6-small"}};

struct SessionsTest : ::testing::Test {
  std::shared_ptr<scr::FakeHost> screen = std::make_shared<scr::FakeHost>(3000, 1000);
  ScreenCapture registry{screen_sources(screen)};
  AppOcrHost host{AppOcrHost::Services{&registry, screen, [] { return std::optional<std::filesystem::path>(); }}};
  std::shared_ptr<doubles::Windows> windows = std::make_shared<doubles::Windows>();
  std::vector<std::string> run_ended;
  std::mutex samples_m;
  std::vector<ops::records::PendingSample> samples;
  std::shared_ptr<training_sample::Outlet> outlet = std::make_shared<training_sample::Outlet>();
  std::atomic<bool> state_reachable{true};

  void SetUp() override {
    screen->set_displays({scr::Display{.name = "DP-1", .bounds = {0, 0, 1920, 1000}},
                          scr::Display{.name = "DP-2", .bounds = {1920, 0, 1000, 800}}});
    outlet->send = [this](ops::records::PendingSample s) {
      std::lock_guard lock(samples_m);
      samples.push_back(std::move(s));
      return true;
    };
  }
  void attach() {
    host.attach(
        windows, [] { return std::optional<config::LanguageConfig>(); }, {},
        [this](const std::string& reason) { run_ended.push_back(reason); },
        [this]() -> std::optional<SessionServices> {
          if (!state_reachable) return std::nullopt;
          SessionServices s;
          s.training = outlet;
          s.client_version = "1.2.3";
          return s;
        });
  }
  std::optional<telemetry::OcrQfDigest> digest() { return host.quality_slot().take_digest(std::chrono::milliseconds(0)); }
  std::optional<telemetry::OcrSessionStart> start_of(const std::string& id) {
    std::optional<telemetry::OcrSessionStart> out;
    host.sessions().with_slot(id, [&](SessionSlot& slot) { out = slot.recorder.start(); });
    return out;
  }
};

TEST_F(SessionsTest, AStartedRunGetsItsSlotAndRecorderAndItsEndPublishesItsDigest) {
  attach();
  host.on_engine_event(started("s-1"));
  EXPECT_EQ(registry.live_count(), 1U);
  EXPECT_EQ(host.quality_slot().recording_list(), std::vector<std::string>{"s-1"});
  auto start = start_of("s-1");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->run_id, "run-a");
  EXPECT_EQ(start->client_version, "1.2.3");
  EXPECT_EQ(start->mode, "chat");
  EXPECT_EQ(start->output, "app");
  EXPECT_EQ(start->capture_backend, "dxgi");  // "wgc" is the DXGI value
  EXPECT_EQ(start->candidate_language_count, 5U);
  EXPECT_DOUBLE_EQ(start->scale_factor, 1.063);
  EXPECT_EQ(start->display_width, 1000U);
  EXPECT_EQ(start->monitor_count, 2U);
  EXPECT_TRUE(start->resumed_from_selection);
  EXPECT_FALSE(start->whole_monitor);
  EXPECT_FLOAT_EQ(start->min_confidence, 0.6F);
  EXPECT_EQ(start->interval_ms, 750U);

  host.observe_frame(frame("s-1", kRecognized));
  host.observe_frame(frame("s-1"));
  host.observe_frame(frame("other"));  // no slot: nothing
  host.sessions().with_slot("s-1", [](SessionSlot& slot) {
    EXPECT_EQ(slot.recorder.stats().samples, 2U);
    ASSERT_TRUE(slot.latest_frame);
    EXPECT_EQ((*slot.latest_frame)["recognized"], nullptr);
    EXPECT_FALSE(slot.last_recognition) << "the latest frame was not read";
  });

  host.on_engine_event(ended("s-1", "quota"));
  EXPECT_EQ(registry.live_count(), 0U);
  EXPECT_EQ(host.sessions().size(), 0U);
  EXPECT_EQ(run_ended, std::vector<std::string>{"quota"});
  EXPECT_TRUE(host.quality_slot().recording_list().empty());
  auto d = digest();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->session_id, "s-1");
  EXPECT_EQ(d->run_id, "run-a");
  EXPECT_EQ(d->lines_detected, 2U);  // the read frame's two confidences
  EXPECT_EQ(d->lines_kept, 2U);
  EXPECT_EQ(d->messages_emitted, 2U);
  EXPECT_EQ(d->dropped.low_confidence, 2U);
  EXPECT_EQ(d->ocr_ms_p50, 40U);
  EXPECT_EQ(d->capture_backend, "dxgi");
  EXPECT_DOUBLE_EQ(d->region.x, 0.1);
  EXPECT_DOUBLE_EQ(d->region.w, 0.5);
  EXPECT_EQ(d->region.source, "manual");
  ASSERT_TRUE(d->game);
  EXPECT_EQ(d->game->exe_name, "game.exe");
  EXPECT_EQ(d->game->window_mode, "borderless");
  EXPECT_DOUBLE_EQ(d->display.scale_factor, 1.063);
}

TEST_F(SessionsTest, TheSamplingStateKeepsTheUnroundedScaleWhileTheSampleBufferIsEnabled) {
  kavrel::testing::SampleBufferFixture store;
  auto buffer = store.open();
  auto running = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto runs_over = std::make_shared<runtime::Notify>();
  host.attach(windows, [] { return std::optional<config::LanguageConfig>(); }, {}, {}, [buffer, running, runs_over] {
    SessionServices s;
    s.sample_buffer = buffer;
    s.active_runs = running;
    s.runs_over = runs_over;
    return std::optional(s);
  });
  host.on_engine_event(started("s-1"));
  host.sessions().with_slot("s-1", [&](SessionSlot& slot) {
    ASSERT_TRUE(slot.sampling);
    EXPECT_EQ(slot.sampling->ocr_session_id, "s-1");
    EXPECT_DOUBLE_EQ(slot.sampling->scale_factor, 1.0625);
    EXPECT_EQ(slot.sampling->chat_region, (records::ScreenRect{2020, 400, 500, 200}));
    EXPECT_EQ(slot.sampling->display, (records::ScreenRect{1920, 0, 1000, 800}));
    EXPECT_EQ(slot.sampling->region_count, 0U);
    EXPECT_EQ(slot.sampling->buffer, buffer);
  });
  // Collection switched off at the start: no sampling state for that run.
  store.enabled->store(false);
  host.on_engine_event(started("s-2"));
  host.sessions().with_slot("s-2", [](SessionSlot& slot) { EXPECT_FALSE(slot.sampling); });
  EXPECT_EQ(running->load(), 2u);  // both runs count, sampled or not: the sample uploads wait
  host.on_engine_event(ended("s-1"));
  EXPECT_FALSE(runs_over->wait(std::chrono::milliseconds(0)));  // one still runs
  host.on_engine_event(ended("s-2"));
  EXPECT_EQ(running->load(), 0u);
  EXPECT_TRUE(runs_over->wait(std::chrono::milliseconds(0)));  // the last one's end lets the uploads go
  // Before the application is attached there is none either.
  AppOcrHost bare{AppOcrHost::Services{&registry, screen, [] { return std::optional<std::filesystem::path>(); }}};
  store.enabled->store(true);
  bare.on_engine_event(started("s-3"));
  bare.sessions().with_slot("s-3", [](SessionSlot& slot) { EXPECT_FALSE(slot.sampling); });
  bare.on_engine_event(ended("s-3"));
}

TEST_F(SessionsTest, TheTelemetrySwitchIsTakenWhenTheSessionStarts) {
  attach();
  (void)telemetry::ocr_sessions::configure({"/nonexistent/ocr_sessions", "", "1.0"});
  client::sessions::Config statistics;
  statistics.dir = "/nonexistent/sessions";
  statistics.enabled = false;
  (void)client::sessions::init(std::move(statistics));
  for (const bool on : {false, true}) {
    client::sessions::set_enabled(on);
    host.on_engine_event(started("s-1"));
    client::sessions::set_enabled(!on);  // a later change does not reach the running session
    host.sessions().with_slot("s-1", [&](SessionSlot& slot) { EXPECT_EQ(slot.telemetry, on); });
    host.on_engine_event(started("s-1"));  // replaced: the switch is read afresh
    host.sessions().with_slot("s-1", [&](SessionSlot& slot) { EXPECT_EQ(slot.telemetry, !on); });
  }
  client::sessions::set_enabled(false);
  host.sessions().remove("s-1");
}

TEST_F(SessionsTest, AnUnreadableStartStillReachesTheRegistryButMakesNoSlot) {
  attach();
  testing::CapturedLog log(log::Level::warn);
  Value doc = started("s-1");
  doc.erase("run_id");
  host.on_engine_event(doc);
  EXPECT_EQ(registry.live_count(), 1U);
  EXPECT_EQ(host.sessions().size(), 0U);
  EXPECT_TRUE(host.quality_slot().recording_list().empty());
  EXPECT_TRUE(log.contains("[Auto OCR] unreadable session start: ")) << ::testing::PrintToString(log.snapshot());
  EXPECT_TRUE(log.contains("run_id"));

  // Without a display in the configuration the registry hears of the run without one; the slot is made.
  host.on_engine_event(started("s-2", "run-b", config(nullptr)));
  EXPECT_TRUE(host.sessions().contains("s-2"));
  EXPECT_FALSE(registry.session_display("s-2"));

  // An end without a slot tells the windows and the registry, publishes nothing.
  host.on_engine_event(ended("s-1"));
  EXPECT_FALSE(digest());
  EXPECT_EQ(run_ended, std::vector<std::string>{"stopped"});
}

TEST_F(SessionsTest, ASecondStartReplacesTheRunsTelemetryAndOneEndGivesOneDigest) {
  attach();
  host.on_engine_event(started("s-1", "run-a"));
  host.observe_frame(frame("s-1", kRecognized));
  host.on_engine_event(started("s-1", "run-b"));
  host.on_engine_event(ended("s-1"));
  host.on_engine_event(ended("s-1"));  // the second end finds no slot
  auto d = digest();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->run_id, "run-b");
  EXPECT_EQ(d->lines_detected, 0U) << "the first start's frames are not counted";
  EXPECT_FALSE(digest());
}

TEST_F(SessionsTest, DisplayFactsTakeLowBitsOfNonNegativeIntegersOnly) {
  attach();
  host.on_engine_event(started("s-1"));
  const struct {
    Value payload;
    std::optional<std::uint32_t> refresh;
    std::uint32_t rotation;
    std::optional<bool> hdr;
  } cases[] = {
      {{{"refresh_hz", (std::uint64_t{1} << 32) + 60}, {"rotation", 90}, {"hdr", true}}, 60U, 90, true},
      {{{"refresh_hz", -60}, {"hdr", "yes"}}, std::nullopt, 90, std::nullopt},  // rotation stays
      {{{"refresh_hz", "60"}, {"rotation", -1}, {"hdr", false}}, std::nullopt, 90, false},
      {{{"refresh_hz", 144}, {"rotation", 180}}, 144U, 180, std::nullopt},
  };
  for (const auto& c : cases) {
    Value p = c.payload;
    p["kind"] = "display";
    p["session_id"] = "s-1";
    host.on_engine_event(p);
    auto start = start_of("s-1");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->refresh_hz, c.refresh) << c.payload;
    EXPECT_EQ(start->rotation, c.rotation) << c.payload;
    EXPECT_EQ(start->hdr, c.hdr) << c.payload;
  }
  host.on_engine_event({{"kind", "display"}, {"session_id", "none"}, {"refresh_hz", 60}});  // no slot: nothing
  EXPECT_FALSE(host.sessions().contains("none"));
}

TEST_F(SessionsTest, UnknownKindsAreLoggedAtDebugLevelInTheirDebugForm) {
  log::LogOptions options;
  options.default_filter = "debug";
  options.filter_env = "KAVREL_TEST_LOG_UNUSED";
  options.to_stderr = false;
  ASSERT_TRUE(log::init(options));
  testing::CapturedLog log(log::Level::debug);
  host.on_engine_event({{"session_id", "s"}});
  host.on_engine_event({{"kind", 3}});
  host.on_engine_event({{"kind", "paused"}});
  const auto lines = log.snapshot();
  int none = 0;
  for (const auto& l : lines) none += l.find("[Auto OCR] unknown session observation None") != std::string::npos;
  EXPECT_EQ(none, 2) << ::testing::PrintToString(lines);
  EXPECT_TRUE(log.contains("[Auto OCR] unknown session observation Some(\"paused\")"));
}

Value translated(std::string mode = "chat", std::string output = "app") {
  return {{"kind", "translated"},
          {"session_id", "s-1"},
          {"mode", std::move(mode)},
          {"output", std::move(output)},
          {"processing_mode", "cloud"},
          {"result",
           {{"ocrText", "[12:01] Bob: guten Morgen"},
            {"detectedLanguage", "de"},
            {"translatedText", "good morning"},
            {"targetLanguage", "en"},
            {"ocrLatencyMs", 40},
            {"translateLatencyMs", 120},
            {"lines", {{{"text", "[12:01] Bob: guten Morgen"}, {"confidence", 0.9}, {"bbox", nullptr}}}},
            {"engine", "paddle"},
            {"modelVersion", "v6"},
            {"avgConfidence", 0.9},
            {"translationStatus", "ok"}}}};
}

TEST_F(SessionsTest, TranslatedLinesBecomeTrainingSamplesOnlyWhileSamplesAreWanted) {
  attach();
  host.on_engine_event(translated());
  EXPECT_TRUE(samples.empty()) << "samples are not wanted";
  outlet->wanted->store(true);
  host.on_engine_event(translated());
  ASSERT_EQ(samples.size(), 1U);
  EXPECT_EQ(samples[0].source_text, "guten Morgen");
  EXPECT_EQ(samples[0].translated_text, "good morning");
  EXPECT_EQ(samples[0].mt_latency_ms, 120U);
  EXPECT_EQ(samples[0].processing_mode, "cloud");
  ASSERT_TRUE(samples[0].collection_metadata);
  const auto& extra = samples[0].collection_metadata->value.extra;
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->at("ocr"), (Value{{"avg_confidence", 0.9}, {"engine", "paddle"}, {"lines", 1}, {"mode", "chat"},
                                     {"model_version", "v6"}, {"ocr_session_id", "s-1"}, {"output", "app"}}));

  testing::CapturedLog log(log::Level::warn);
  for (const Value& ignored : {translated("Chat"), translated("chat", "overlay")}) host.on_engine_event(ignored);
  Value bad = translated();
  bad["result"]["translationStatus"] = 5;
  host.on_engine_event(bad);
  state_reachable = false;
  host.on_engine_event(translated());
  EXPECT_EQ(samples.size(), 1U);
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("[Auto OCR] unreadable translation: "), std::string::npos);
}

TEST(OcrSample, RefusesLinesThatAreNotOkTooLongEmptyOrStillNameTheSender) {
  namespace ts = training_sample::ocr;
  ops::records::OcrTranslateResult ok;
  ok.ocr_text = "Alice: hello there";
  ok.translated_text = "hallo";
  ok.translation_status = "ok";
  const ts::RunFacts run{"s", "chat", "app"};
  ASSERT_TRUE(ts::sample_for(ok, "cloud", 5, run));
  EXPECT_EQ(ts::sample_for(ok, "cloud", 5, run)->source_text, "hello there");
  EXPECT_EQ(ts::sample_for(ok, "cloud", 5, run)->sample_id.size(), 36U);

  const struct {
    const char* why;
    std::function<void(ops::records::OcrTranslateResult&)> change;
    std::optional<std::string> mode = "cloud";
  } refused[] = {
      {"no processing mode", [](auto&) {}, std::nullopt},
      {"empty processing mode", [](auto&) {}, ""},
      {"not ok", [](auto& r) { r.translation_status = "failed"; }},
      {"513 characters", [](auto& r) { r.ocr_text = std::string(513, 'a'); }},
      {"only a prefix", [](auto& r) { r.ocr_text = "Alice:   "; }},
      {"the sender again", [](auto& r) { r.translated_text = "hallo ALICE"; }},
      {"the speaker named", [](auto& r) {
         r.speaker = "Hello";
         r.ocr_text = "hello there";
       }},
  };
  for (const auto& c : refused) {
    auto r = ok;
    c.change(r);
    EXPECT_FALSE(ts::sample_for(r, c.mode, 5, run)) << c.why;
  }
  auto r = ok;
  r.ocr_text = std::string(510, 'a') + "é";  // 511 characters, more bytes
  EXPECT_TRUE(ts::sample_for(r, "cloud", 5, run));
}

}  // namespace
}  // namespace kavrel::client::screen_capture::ocr_sessions_test
