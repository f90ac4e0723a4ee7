// The OCR host's session table behind the real engine library: a host-fed
// automatic OCR run started through the engine client reports its start, its
// frames and its end to the host over the engine client's real router, and
// the host keeps the run's slot from start to end and publishes its digest;
// with session statistics on, the run's summary is queued and uploaded to
// the stand-in. The screen is the scripted one.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_client.h"
#include "client/screen_capture/ocr_host.h"
#include "client/screen_capture/registry.h"
#include "client/telemetry/ocr_session_queue.h"
#include "client/telemetry/sessions/collector.h"
#include "client/telemetry/sessions/uploader.h"
#include "core/fs/read_file.h"
#include "core/log/init.h"
#include "platform/screen/fake_screen.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/client/screen_capture/windows.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "devcloud/ocr_session_intake.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/ocr_models/ocr_models.h"

namespace kavrel::client::screen_capture::ocr_sessions_engine_test {
namespace {

using json::Value;
namespace eb = engine_binding;
namespace ec = engine_client;
namespace scr = platform::screen;

const eb::Sdk& sdk() {
  static const eb::Sdk loaded = *eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
  return loaded;
}

template <class F>
bool wait_for(F done, std::chrono::seconds bound = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The host, noting the engine of the first read frame it is told of. The slot holds the latest
// frame's recognition only, and when reading falls behind the screen the next frame, unchanged
// and not read, is reported within the same millisecond.
struct WatchingOcrHost : AppOcrHost {
  using AppOcrHost::AppOcrHost;
  void observe_frame(const Value& payload) override {
    AppOcrHost::observe_frame(payload);
    auto observation = ::kavrel::ops::records::FrameObservation::read(payload);
    if (!observation || !observation->recognized) return;
    std::lock_guard lock(m);
    if (!engine) engine = observation->recognized->engine;
  }
  std::optional<std::string> first_engine() const {
    std::lock_guard lock(m);
    return engine;
  }

 private:
  mutable std::mutex m;
  std::optional<std::string> engine;
};

struct EngineSessions : ::testing::Test {
  kavrel::testing::TempDir data = *kavrel::testing::TempDir::create("kavrel-ocr-sessions-");
  std::shared_ptr<scr::FakeHost> screen = std::make_shared<scr::FakeHost>(1920, 1080);
  ScreenCapture registry{screen_sources(screen)};
  std::shared_ptr<WatchingOcrHost> host;
  std::shared_ptr<doubles::Windows> windows = std::make_shared<doubles::Windows>();
  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<ec::EngineClient> client;
  std::mutex events_m;
  std::vector<std::string> events;  // what the engine told the page
  std::mutex ended_m;
  std::vector<std::string> ended;
  std::string client_version = "9.9.9";

  void SetUp() override {
    if (std::getenv("SESSIONS_TEST_LOG")) {
      log::LogOptions o;
      o.default_filter = "debug";
      (void)log::init(o);
    }
    // The engine finds this build's OCR models where a user's data folder keeps them.
    const auto models = data.path() / "share" / "kavrel" / "models" / "ocr";
    std::filesystem::create_directories(models);
    std::filesystem::create_directory_symlink(kavrel::test::ocr_model_dir(), models / "paddle");
    ::setenv("XDG_DATA_HOME", (data.path() / "share").c_str(), 1);
    screen->set_displays({scr::Display{.name = "DP-1", .bounds = {0, 0, 1920, 1080}, .scale_factor = 1.25}});
    screen->fill({0, 0, 1920, 1080}, 30, 30, 30);
    host = std::make_shared<WatchingOcrHost>(
        AppOcrHost::Services{&registry, screen, [this] { return std::optional<std::filesystem::path>(data.path()); }});
    host->attach(
        windows, [] { return std::optional<config::LanguageConfig>(); },
        // The output windows are arranged (the window side is tested with the overlay).
        [](const ops::OutputPlan&, std::atomic<bool>&) { return std::optional<std::string>(); },
        [this](const std::string& reason) {
          std::lock_guard lock(ended_m);
          ended.push_back(reason);
        },
        [this] {
          SessionServices s;
          s.client_version = client_version;
          return std::optional(s);
        });
    rt = std::shared_ptr<runtime::Runtime>(std::move(*runtime::Runtime::create(ec::testing::app_runtime_options("sessions-rt", 2))));
    ec::SeamServices services;
    services.ocr_host = host;
    auto seams = ec::HostSeams::create(nullptr, nullptr, nullptr, rt, std::move(services));
    seams->attach([this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(events_m);
      events.push_back(std::string(name) + " " + std::string(payload));
    });
    ec::ClientOptions options;
    options.sdk = &sdk();
    auto created = ec::EngineClient::create(eb::EngineOptions{}, ec::HostSettings{.frame_source = true, .voice_output = false},
                                            seams, std::move(options));
    ASSERT_TRUE(created) << created.error();
    client = *created;
  }
  std::string status() {
    auto r = client->invoke_blocking("ocr.auto.status", Value::object());
    std::string out = r ? r->dump() : r.error().message();
    std::lock_guard lock(events_m);
    for (const auto& e : events) out += "\n  " + e.substr(0, 6000);
    return out;
  }
  void TearDown() override {
    if (client) {
      (void)client->invoke_blocking("ocr.auto.stop", Value::object());
      // The run's end report comes from the engine's thread: wait for it before the host goes.
      EXPECT_TRUE(wait_for([&] { return host->sessions().size() == 0; })) << "a run did not report its end";
    }
    client.reset();
  }
};

Value chat_config() {
  return {{"monitorIndex", 0},
          {"intervalMs", 200},
          {"targetLanguage", "de"},
          {"translate", false},
          {"output", "app"},
          {"mode", "chat"},
          {"region", {{"x", 480}, {"y", 540}, {"width", 960}, {"height", 270}}},
          {"display",
           {{"index", 0},
            {"count", 1},
            {"bounds", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
            {"scale_factor", 1.25}}}};
}

TEST_F(EngineSessions, ARunsSlotLivesFromItsStartToItsEndAndItsDigestIsPublished) {
  const Value config = {{"monitorIndex", 0},
                        {"intervalMs", 200},
                        {"targetLanguage", "de"},
                        {"translate", false},
                        {"output", "app"},
                        {"mode", "chat"},
                        {"region", {{"x", 480}, {"y", 540}, {"width", 960}, {"height", 270}}},
                        {"display",
                         {{"index", 0},
                          {"count", 1},
                          {"bounds", {{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}},
                          {"scale_factor", 1.25}}}};
  // As the page does before screen translation: the OCR engine and its runtime are loaded.
  auto preloaded = client->invoke_blocking("ocr.preload", Value::object());
  ASSERT_TRUE(preloaded) << preloaded.error().message();
  auto reply = client->invoke_blocking("ocr.auto.start", Value{{"config", config}});
  ASSERT_TRUE(reply) << reply.error().message();
  const std::string session_id = reply->at("sessionId").get<std::string>();

  ASSERT_TRUE(wait_for([&] { return host->sessions().contains(session_id); })) << "no start report reached the host";
  EXPECT_EQ(registry.live_count(), 1U);
  std::optional<telemetry::OcrSessionStart> start;
  host->sessions().with_slot(session_id, [&](SessionSlot& slot) { start = slot.recorder.start(); });
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->run_id.empty());
  EXPECT_EQ(start->client_version, "9.9.9");
  EXPECT_EQ(start->mode, "chat");
  EXPECT_EQ(start->output, "app");
  // The area the engine captures: the chosen one with its reading margin.
  EXPECT_EQ(start->region, (records::ScreenRect{480, 540, 960, 270}.padded_within({0, 0, 1920, 1080})));
  EXPECT_EQ(start->monitor, (records::ScreenRect{0, 0, 1920, 1080}));
  EXPECT_DOUBLE_EQ(start->scale_factor, 1.25);
  EXPECT_FALSE(start->whole_monitor);
  EXPECT_EQ(host->quality_slot().recording_list(), std::vector<std::string>{session_id});

  // The engine captures from the scripted screen through the host and reports every frame.
  ASSERT_TRUE(wait_for([&] {
    std::uint32_t samples = 0;
    host->sessions().with_slot(session_id, [&](SessionSlot& slot) { samples = slot.recorder.stats().samples; });
    return samples >= 2;
  })) << "no frame report reached the run's recorder; status: " << status();
  host->sessions().with_slot(session_id, [](SessionSlot& slot) { EXPECT_TRUE(slot.latest_frame); });

  auto stopped = client->invoke_blocking("ocr.auto.stop", Value::object());
  ASSERT_TRUE(stopped) << stopped.error().message();
  // The diagnostics' wait: until the run's digest is published.
  auto digest = host->quality_slot().take_digest(std::chrono::seconds(60));
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->session_id, session_id);
  EXPECT_EQ(digest->run_id, start->run_id);
  EXPECT_EQ(digest->mode, "chat");
  EXPECT_DOUBLE_EQ(digest->region.x, 0.2438);  // 468 / 1920, to four places
  EXPECT_DOUBLE_EQ(digest->region.h, 0.2574);  // 278 / 1080
  EXPECT_EQ(digest->capture_backend, "x11");
  EXPECT_EQ(digest->region.source, "manual");
  EXPECT_EQ(digest->display.width, 1920U);
  EXPECT_FALSE(host->sessions().contains(session_id));
  EXPECT_EQ(registry.live_count(), 0U);
  std::lock_guard lock(ended_m);
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_EQ(ended[0], "stopped");
}

// Two chat lines in the run's area of the scripted screen and a game window in front.
void draw_chat(scr::FakeHost& screen, const std::filesystem::path& scratch) {
  namespace cs = kavrel::testing::chat_screens;
  auto drawn = cs::render(cs::plain_screen("chat", {"[12:01] Mira: meet me at the north gate",
                                                    "[12:02] Toma: ready when you are"},
                                           cs::Backdrop::Dark, 640, 90),
                          scratch);
  ASSERT_TRUE(drawn) << drawn.error();
  // The chat box on the screen, inside the run's area, one pixel at a time.
  const auto rgb = drawn->rgb();
  for (int y = 0; y < drawn->height; ++y)
    for (int x = 0; x < drawn->width; ++x) {
      const std::uint8_t* p = &rgb[(std::size_t(y) * drawn->width + x) * 3];
      screen.fill({500 + x, 560 + y, 1, 1}, p[0], p[1], p[2]);
    }
  screen.set_foreground(scr::ForegroundWindow{.window_id = 7, .exe_name = "game.x86_64", .client = {0, 0, 1920, 1080},
                                              .mode = scr::WindowMode::Borderless});
}

TEST_F(EngineSessions, TheLinesTheEngineReadsAndTheWindowInFrontReachTheRunsDigest) {
  ASSERT_NO_FATAL_FAILURE(draw_chat(*screen, data.path()));
  ASSERT_TRUE(client->invoke_blocking("ocr.preload", Value::object()));
  auto reply = client->invoke_blocking("ocr.auto.start", Value{{"config", chat_config()}});
  ASSERT_TRUE(reply) << reply.error().message();
  const std::string session_id = reply->at("sessionId").get<std::string>();
  ASSERT_TRUE(wait_for([&] {
    std::uint32_t kept = 0;
    host->sessions().with_slot(session_id, [&](SessionSlot& slot) { kept = slot.recorder.stats().lines_kept; });
    return kept >= 2 && host->first_engine().has_value();
  })) << "the run's recorder saw no kept lines, or no read frame's recognition; status: " << status();
  EXPECT_FALSE(host->first_engine()->empty());

  ASSERT_TRUE(client->invoke_blocking("ocr.auto.stop", Value::object()));
  auto digest = host->quality_slot().take_digest(std::chrono::seconds(60));
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->session_id, session_id);
  EXPECT_GE(digest->lines_detected, 2U);
  EXPECT_GE(digest->lines_kept, 2U);
  std::uint32_t binned = 0;
  for (const std::uint32_t c : digest->confidence_hist) binned += c;
  EXPECT_EQ(binned, digest->lines_detected) << "every confidence lands in one bin";
  EXPECT_TRUE(digest->ocr_ms_p50.has_value());
  ASSERT_TRUE(digest->game) << "the window in front was probed";
  EXPECT_EQ(digest->game->exe_name, "game.x86_64");
  EXPECT_EQ(digest->game->window_mode, "borderless");
}

namespace up = client::sessions::uploader;

// Session statistics on or off, the OCR-session queue in the data folder, and
// the uploader's instance for it pointed at the stand-in.
struct EngineSessionTelemetry : EngineSessions {
  std::optional<kavrel::devcloud::testing::DevcloudHandle> cloud;
  std::shared_ptr<kavrel::devcloud::ocr_session_intake::OcrSessionIntake> intake;
  std::filesystem::path queue_dir = data.path() / "updater" / "ocr_sessions";
  up::UploaderConfig upload;

  void start_telemetry(bool statistics_on) {
    if (telemetry::ocr_sessions::settings() || client::sessions::config())
      GTEST_SKIP() << "the telemetry of this process was set up by an earlier test (ctest runs each alone)";
    auto started = kavrel::devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud.emplace(std::move(*started));
    intake = kavrel::devcloud::ocr_session_intake::install(cloud->server());
    client::sessions::Config statistics;
    statistics.dir = data.path() / "updater" / "sessions";
    statistics.endpoint = cloud->base_url() + "/api/v1/telemetry/sessions";
    statistics.client_version = client_version;
    statistics.enabled = statistics_on;
    ASSERT_TRUE(client::sessions::init(std::move(statistics)));
    upload = telemetry::ocr_sessions::uploader_config(data.path() / "updater", cloud->base_url(), client_version);
    ASSERT_TRUE(telemetry::ocr_sessions::configure(
        {upload.dir, upload.endpoint, client_version}));
  }

  // One upload pass of the OCR-session instance with a signed-in player.
  up::DrainOutcome upload_pass() {
    auto http = up::http_client(client_version);
    EXPECT_TRUE(http);
    auto pass = rt->block_on(up::drain_once(
        upload, *http, *rt,
        []() -> boost::asio::awaitable<std::expected<std::string, std::string>> { co_return std::string("tok-ocr"); },
        [] { return client::sessions::is_active(); }));
    EXPECT_TRUE(pass && *pass) << (pass ? (*pass ? "" : pass->error()) : pass.error().message);
    return pass && *pass ? **pass : up::DrainOutcome::Deferred;
  }

  // Runs automatic OCR until its recorder kept the two chat lines, then stops it.
  std::string read_chat_run() {
    draw_chat(*screen, data.path());
    EXPECT_TRUE(client->invoke_blocking("ocr.preload", Value::object()));
    auto reply = client->invoke_blocking("ocr.auto.start", Value{{"config", chat_config()}});
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return {};
    const std::string session_id = reply->at("sessionId").get<std::string>();
    EXPECT_TRUE(wait_for([&] {
      std::uint32_t kept = 0;
      host->sessions().with_slot(session_id, [&](SessionSlot& slot) { kept = slot.recorder.stats().lines_kept; });
      return kept >= 2;
    })) << "the run's recorder saw no kept lines; status: " << status();
    EXPECT_TRUE(client->invoke_blocking("ocr.auto.stop", Value::object()));
    // The end report has been handled once the run's digest is published.
    EXPECT_TRUE(host->quality_slot().take_digest(std::chrono::seconds(60)));
    return session_id;
  }
};

TEST_F(EngineSessionTelemetry, WithStatisticsOnARunsClampedSummaryIsQueuedWithoutTheChatAndUploaded) {
  client_version = std::string(36, '7') + "-beta";  // longer than the service keeps
  start_telemetry(true);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string session_id = read_chat_run();
  ASSERT_FALSE(session_id.empty());

  const auto file = queue_dir / "pending" / (session_id + ".json");
  auto text = fs::read_file(file, 1 << 20);
  ASSERT_TRUE(text) << "the run's summary was not queued";
  auto summary = telemetry::OcrSessionSummary::deserialize(*text);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->session_id, session_id);
  EXPECT_EQ(summary->client_version, std::string(32, '7')) << "cut to the service's 32 characters";
  EXPECT_EQ(summary->end_reason, "stopped");
  EXPECT_GE(summary->config.interval_ms, 100U);
  EXPECT_LE(summary->config.interval_ms, 60'000U);
  EXPECT_GE(summary->stats.lines_kept, 2U);
  EXPECT_GE(summary->stats.ocr_runs, 1U);
  ASSERT_TRUE(summary->stats.ocr_ms);
  ASSERT_TRUE(summary->game);
  EXPECT_EQ(summary->game->exe_name, "game.x86_64");
  EXPECT_LE(summary->region.x + summary->region.w, 1.0);
  // Counts and places only: nothing of what the chat said or who said it.
  for (const char* word : {"Mira", "Toma", "north", "gate", "ready"})
    EXPECT_EQ(text->find(word), std::string::npos) << word << " in " << *text;

  EXPECT_EQ(upload_pass(), up::DrainOutcome::Worked);
  EXPECT_EQ(kavrel::devcloud::ocr_session_intake::accepted_ids(*intake), std::vector<std::string>{session_id});
  const auto log = intake->log();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].authorization, "Bearer tok-ocr");
  EXPECT_EQ(log[0].user_agent, "Kavrel-Sessions/" + client_version);
  const auto body = nlohmann::json::parse(log[0].body);
  EXPECT_EQ(body["sessions"][0]["stats"]["lines_kept"], summary->stats.lines_kept);
  EXPECT_FALSE(std::filesystem::exists(file)) << "an accepted summary leaves the queue";
  EXPECT_EQ(upload_pass(), up::DrainOutcome::Idle) << "nothing is sent twice";
  EXPECT_EQ(intake->log().size(), 1U);
}

TEST_F(EngineSessionTelemetry, WithStatisticsOffARunWritesAndSendsNothing) {
  start_telemetry(false);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_FALSE(read_chat_run().empty());
  EXPECT_FALSE(std::filesystem::exists(queue_dir / "pending")) << "no summary was written";
  EXPECT_EQ(upload_pass(), up::DrainOutcome::Idle);
  EXPECT_TRUE(intake->log().empty()) << "nothing reached the stand-in";
}

}  // namespace
}  // namespace kavrel::client::screen_capture::ocr_sessions_engine_test
