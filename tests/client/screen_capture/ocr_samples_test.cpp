// OCR image samples of a run: the sampler's decisions (game windows, region
// triggers, the daily allowance, region and thumbnail jobs), the region job's
// checks, and the five sampling host calls over a session table of the test's
// own, with kept frames from a real capture answer. Started jobs are held by
// the test and run when it says so.
#include "client/screen_capture/ocr_samples.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <mutex>

#include "client/screen_capture/capture.h"
#include "client/screen_capture/registry.h"
#include "core/log/init.h"
#include "core/text/uuid.h"
#include "platform/screen/fake_screen.h"
#include "tests/client/screen_capture/sample_buffer_fixture.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::screen_capture {
namespace {

using json::Value;
using ops::ForegroundMode;
using ops::records::Quad;
using ops::records::Timing;

// The skipped-sample lines are debug lines: let them through the filter.
class DebugLines : public ::testing::Environment {
 public:
  void SetUp() override {
    log::LogOptions o;
    o.default_filter = "debug";
    o.filter_env = "KAVREL_SCREEN_CAPTURE_TEST_LOG";
    o.to_stderr = false;
    (void)log::init(o);
  }
};
[[maybe_unused]] const auto* const g_debug_lines = ::testing::AddGlobalTestEnvironment(new DebugLines);

constexpr ScreenRect kDisplay{0, 0, 1920, 1080};
constexpr ScreenRect kChat{100, 700, 400, 200};

ForegroundWindow game_window(ScreenRect client = kDisplay) {
  return ForegroundWindow{"game.exe", client, ForegroundMode::Borderless, std::nullopt};
}

TrackedLine line(float confidence, std::optional<ops::DropReason> fate = std::nullopt,
                 std::optional<Quad> quad = std::nullopt) {
  return TrackedLine{"gg", confidence, quad, fate, false};
}

Quad box(float x0, float y0, float x1, float y1) { return Quad{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }

struct Allowance {
  kavrel::testing::SampleBufferFixture store;
  std::shared_ptr<std::atomic<bool>> enabled = store.enabled;
  std::int64_t now = 20000 * 86400 + 3600;
  std::shared_ptr<OcrSampleBuffer> buffer = signed_in(store.open([this] { return now; }));

  static std::shared_ptr<OcrSampleBuffer> signed_in(std::shared_ptr<OcrSampleBuffer> b) {
    if (b) b->set_owner_provider([] { return std::optional<std::string>("user-1"); });
    return b;
  }
};

OcrSampler sampler_on(const Allowance& a, ScreenRect chat = kChat) {
  auto s = OcrSampler::start("run", kDisplay, 1.0625, chat, a.buffer);
  EXPECT_TRUE(s);
  s->draw = [] { return 7u; };  // the random draw never fires unless a test says so
  return *s;
}

// ---------------------------------------------------------------- decisions

TEST(OcrSampler, GameWindows) {
  struct Case {
    ForegroundWindow window;
    bool game;
  } cases[] = {
      {{"chrome.exe", kDisplay, ForegroundMode::Windowed, "g-1"}, true},  // a game id wins
      {{"Chrome.EXE", kDisplay, ForegroundMode::Borderless, std::nullopt}, false},
      {{"game.exe", kDisplay, ForegroundMode::Windowed, std::nullopt}, false},
      {{"game.exe", kDisplay, ForegroundMode::Exclusive, std::nullopt}, true},
      {{"CloudMusic.exe", kDisplay, ForegroundMode::Exclusive, std::nullopt}, false},  // the list's last name
      // Linux browsers and chat clients, by process name
      {{"firefox-esr", kDisplay, ForegroundMode::Borderless, std::nullopt}, false},
      {{"Discord", kDisplay, ForegroundMode::Exclusive, std::nullopt}, false},
      {{"telegram-desktop", kDisplay, ForegroundMode::Borderless, std::nullopt}, false},
      {{"game.x86_64", kDisplay, ForegroundMode::Borderless, std::nullopt}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(sampler::is_game_window(c.window), c.game) << c.window.exe_name;
  // A kept frame's window is a game's when its capture source said so.
  EXPECT_TRUE(SampleWindow::of(WindowDescription{.name = "x", .preferred_name = std::nullopt, .mode = 2, .client = kDisplay, .game = true}).game);
}

TEST(OcrSampler, RegionTriggers) {
  Allowance a;
  using DR = ops::DropReason;
  struct Case {
    const char* name;
    std::vector<TrackedLine> lines;
    bool windows;
    std::optional<SampleTrigger> trigger;
  } cases[] = {
      {"no lines", {}, true, std::nullopt},
      {"windows engine", {line(0.99F)}, true, SampleTrigger::WindowsFallback},
      {"NaN counts 0", {line(0.7F), line(0.8F), line(NAN)}, false, SampleTrigger::LowConfidence},
      {"half dropped", {line(0.9F, DR::TargetLanguage), line(0.9F, DR::ChatLayout), line(0.9F), line(0.9F)}, false,
       SampleTrigger::HeavyFiltering},
      {"duplicates are not dropped", {line(0.9F, DR::Duplicate), line(0.9F, DR::Duplicate), line(0.9F), line(0.9F)},
       false, std::nullopt},
      {"confident and kept", {line(0.9F), line(1.5F)}, false, std::nullopt},
  };
  OcrSampler s = sampler_on(a);
  for (const Case& c : cases) EXPECT_EQ(s.region_trigger(c.lines, c.windows), c.trigger) << c.name;

  s.draw = [] { return 0u; };  // the 1-in-40 draw
  EXPECT_EQ(s.region_trigger(std::vector{line(0.9F)}, false), SampleTrigger::Random);
  s.region_count = 6;
  EXPECT_EQ(s.region_trigger(std::vector{line(0.1F)}, true), std::nullopt);
  s.region_count = 0;
  a.enabled->store(false);
  EXPECT_EQ(s.region_trigger(std::vector{line(0.1F)}, true), std::nullopt);
}

TEST(OcrSampler, RegionJobsNeedHalfTheRegionInsideAGameWindow) {
  Allowance a;
  OcrSampler s = sampler_on(a);
  const std::vector<TrackedLine> lines{line(0.5F)};
  // Region x 100..500: a window from x 300 holds exactly half; from x 304, 49%.
  const ScreenRect half{300, 0, 1620, 1080};
  const ScreenRect less{304, 0, 1616, 1080};
  EXPECT_FALSE(s.region_job(SampleTrigger::LowConfidence, lines, SampleWindow::of(game_window(less)), "e", "m"));
  EXPECT_FALSE(s.region_job(SampleTrigger::LowConfidence, lines, std::nullopt, "e", "m"));
  EXPECT_FALSE(s.region_job(SampleTrigger::LowConfidence, {}, SampleWindow::of(game_window()), "e", "m"));
  ForegroundWindow browser = game_window();
  browser.exe_name = "firefox.exe";
  EXPECT_FALSE(s.region_job(SampleTrigger::LowConfidence, lines, SampleWindow::of(browser), "e", "m"));
  EXPECT_EQ(s.region_count, 0u);

  auto job = s.region_job(SampleTrigger::LowConfidence, lines, SampleWindow::of(game_window(half)), "rapid", "v3");
  ASSERT_TRUE(job);
  EXPECT_EQ(s.region_count, 1u);
  EXPECT_EQ(job->sample.kind, "region");
  EXPECT_EQ(job->sample.sample_id.size(), 36u);
  EXPECT_EQ(job->sample.ocr_engine, "rapid");
  EXPECT_EQ(job->sample.window_mode, "borderless");
  EXPECT_EQ(job->sample.display, (SampleDisplayInfo{1920, 1080, 1.063}));
  EXPECT_EQ(job->sample.region_in_monitor, (NormRect{0.0521, 0.6481, 0.2083, 0.1852}));
  EXPECT_EQ(job->sample.region_in_window, (NormRect{0.0, 0.6481, 0.1235, 0.1852}));
  EXPECT_EQ(job->window, half);
}

TEST(OcrSampler, SixtySamplesADay) {
  Allowance a;
  OcrSampler s = sampler_on(a);
  const std::vector<TrackedLine> lines{line(0.5F)};
  for (int i = 0; i < 59; ++i) ASSERT_TRUE(a.buffer->try_reserve_daily());
  EXPECT_TRUE(s.under_daily_cap());
  EXPECT_TRUE(s.region_job(SampleTrigger::LowConfidence, lines, SampleWindow::of(game_window()), "e", "m"));  // the 60th
  EXPECT_FALSE(s.under_daily_cap());
  EXPECT_FALSE(s.region_job(SampleTrigger::LowConfidence, lines, SampleWindow::of(game_window()), "e", "m"));
  EXPECT_EQ(s.region_count, 1u);
  a.now += 86400;  // the next UTC day
  EXPECT_TRUE(s.under_daily_cap());
  a.enabled->store(false);
  EXPECT_FALSE(s.under_daily_cap());
  EXPECT_FALSE(OcrSampler::start("run", kDisplay, 1.0, kChat, a.buffer));  // no sampling while collection is off
}

TEST(OcrSampler, OneThumbnailPerRun) {
  Allowance a;
  OcrSampler s = sampler_on(a);
  // The window's client area reaches past the display: the clip is the part on it.
  auto narrow = s.thumbnail_job(true, SampleWindow::of(game_window({-100, 0, 607, 1080})), "e", "m");
  EXPECT_TRUE(narrow);
  EXPECT_EQ(narrow->clip, (ScreenRect{0, 0, 507, 1080}));
  EXPECT_FALSE(s.thumbnail_job(true, SampleWindow::of(game_window()), "e", "m"));  // the second of the run

  OcrSampler t = sampler_on(a, {0, 700, 7, 200});
  EXPECT_FALSE(t.thumbnail_job(true, SampleWindow::of(game_window({-100, 0, 107, 1080})), "e", "m"));  // 7 wide
  EXPECT_FALSE(t.thumbnail_job(false, SampleWindow::of(game_window()), "e", "m"));  // no lines seen
  EXPECT_FALSE(t.thumbnail_taken);
  auto job = t.thumbnail_job(true, SampleWindow::of(game_window()), "e", "m");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->sample.kind, "window_thumb");
  EXPECT_EQ(job->sample.trigger, SampleTrigger::Thumbnail);
  EXPECT_EQ(job->sample.region_in_monitor, (NormRect{0, 0, 1, 1}));
}

TEST(OcrSampler, RegionJobRunChecksTheFrameAgainstTheWindow) {
  Allowance a;
  // The chat region 100..500 x 700..900; the window ends at x 300 (half of the region inside).
  auto job_with = [&a](std::vector<TrackedLine> lines, ScreenRect window = {300, 0, 1620, 1080}) {
    RegionJob job;
    job.buffer = a.buffer;
    job.sample.sample_id = *kavrel::text::random_uuid_v4();
    job.lines = std::move(lines);
    job.chat_region = kChat;
    job.window = window;
    return job;
  };
  auto frame = [](std::uint32_t w, std::uint32_t h) { return RgbImage{w, h, std::vector<std::uint8_t>(w * h * 3)}; };
  // Frame at scale 2: the inside part is x 400..1200 of 800 columns.
  struct Case {
    const char* name;
    RegionJob job;
    RgbImage image;
    std::optional<std::string> error;  // none: stored
  } cases[] = {
      {"outside", job_with({line(0.5F, {}, box(0, 0, 10, 10))}, {600, 0, 100, 100}), frame(800, 400),
       "region outside the game window"},
      {"scale 2.0 by 2.05", job_with({line(0.5F, {}, box(500, 0, 600, 10))}), frame(800, 410),
       "region frame does not map onto the region"},
      {"2 px out: kept", job_with({line(0.5F, {}, box(398, 0, 600, 10))}), frame(800, 400), std::nullopt},
      {"3 px out: dropped", job_with({line(0.5F, {}, box(397, 0, 600, 10))}), frame(800, 400),
       "no line inside the game window"},
      {"no quad: dropped", job_with({line(0.5F)}), frame(800, 400), "no line inside the game window"},
      {"inside: every line kept", job_with({line(0.5F)}, kDisplay), frame(800, 400), std::nullopt},
  };
  std::size_t stored = 0;
  for (Case& c : cases) {
    EXPECT_EQ(RegionJob::run(std::move(c.job), std::move(c.image)), c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(a.buffer->index().size(), ++stored) << c.name;
    }
  }
}

// ---------------------------------------------------------------- host calls

// A capture source on one display whose window is a game's.
class GameSource final : public CaptureSource {
 public:
  std::vector<ScreenRect> rects() override { return {kDisplay}; }
  std::uint8_t capture(const ScreenRect& rect, std::vector<std::uint8_t>& pixels) override {
    pixels.assign(std::size_t{rect.width} * rect.height * 4, 90);
    return kCaptured;
  }
  std::optional<WindowDescription> window() override {
    return WindowDescription{.name = "game.exe", .preferred_name = std::nullopt, .mode = 1, .client = kDisplay, .game = true};
  }
  void reset() override {}
};

struct Slot {
  std::optional<OcrSampler> sampling;
  std::optional<ThumbnailJob> pending;
  std::optional<Timing> recognized;
  bool telemetry = false;
};

struct SampleCalls : ::testing::Test {
  Allowance allowance;
  ScreenCapture registry{[](const HostDisplay&) { return std::make_unique<GameSource>(); }};
  std::mutex table_m;
  std::map<std::string, Slot> table;
  std::vector<std::function<void()>> started;  // the jobs handed to the blocking pool
  ocr_samples::Context ctx;
  kavrel::testing::CapturedLog log{log::Level::debug};
  std::shared_ptr<platform::screen::FakeHost> screen = std::make_shared<platform::screen::FakeHost>(1920, 1080);

  void SetUp() override {
    screen->set_displays({platform::screen::Display{.name = "DP-1", .bounds = kDisplay, .primary = true}});
    screen->fill(kDisplay, 40, 120, 200);
    ctx.screen = screen;
    ctx.with_slot = [this](const std::string& id, const std::function<void(ocr_samples::SlotView*)>& fn) {
      std::lock_guard lock(table_m);
      auto it = table.find(id);
      if (it == table.end()) return fn(nullptr);
      ocr_samples::SlotView view{&it->second.sampling, &it->second.pending, &it->second.recognized,
                                 it->second.telemetry};
      fn(&view);
    };
    ctx.registry = &registry;
    ctx.spawn_blocking = [this](std::function<void()> job) { started.push_back(std::move(job)); };
    ctx.exclusions = [] { return std::vector<ScreenRect>{}; };
    table["run"].sampling = sampler_on(allowance);
    table["run"].recognized = Timing{1, 2, "rapid", "v3"};
    registry.session_started("run", HostDisplay{.index = 0, .count = 1, .bounds = kDisplay});
  }
  OcrSampler& sampler() { return *table["run"].sampling; }
  void run_started() {
    auto jobs = std::exchange(started, {});
    for (auto& j : jobs) j();
  }
  Value frame_args(std::uint32_t w = 100, std::uint32_t h = 10) {
    return Value{{"session_id", "run"},
                 {"recognized", {{"engine", "rapid"}, {"model_version", "v3"}, {"capture_ms", 1}, {"ocr_ms", 2}}},
                 {"lines", {json::to_value(line(0.2F))}},
                 {"foreground", json::to_value(game_window())},
                 {"format", "rgb8"},
                 {"width", w},
                 {"height", h}};
  }
  // A live capture answer on the run; "keep" when it kept the frame under `seq`.
  bool capture(std::uint64_t seq) {
    CaptureContext cc{ctx.exclusions, [this](const std::string& id) { return ocr_samples::wants_sample(ctx, id); }};
    bool keep = false;
    capture_for_engine(registry, cc,
                       Value{{"session_id", "run"}, {"seq", seq}, {"source", "live"}, {"area", {100, 700, 40, 20}}},
                       [&](const Value& v, std::span<const std::uint8_t>) {
                         keep = v.contains("keep");
                         return true;
                       });
    return keep;
  }
};

TEST_F(SampleCalls, FrameInterestFollowsTheRunsSamplingState) {
  EXPECT_EQ(ocr_samples::frame_interest(ctx, {{"session_id", "other"}}),
            (Value{{"frame", false}, {"thumbnail", false}, {"line_pixels", false}}));
  table["run"].telemetry = true;
  EXPECT_EQ(ocr_samples::frame_interest(ctx, {{"session_id", "run"}}),
            (Value{{"frame", true}, {"thumbnail", true}, {"line_pixels", true}}));
  sampler().region_count = 6;
  EXPECT_EQ(ocr_samples::frame_interest(ctx, {{"session_id", "run"}}),
            (Value{{"frame", false}, {"thumbnail", true}, {"line_pixels", true}}));
  ASSERT_TRUE(table["run"].sampling);
  sampler().thumbnail_taken = true;
  EXPECT_EQ(ocr_samples::frame_interest(ctx, {{"session_id", "run"}}),
            (Value{{"frame", false}, {"thumbnail", false}, {"line_pixels", true}}));
  EXPECT_FALSE(table["run"].sampling);  // the run is done sampling
  // A later frame does nothing, whatever it carries.
  EXPECT_EQ(ocr_samples::frame(ctx, frame_args(), std::vector<std::uint8_t>(3000)), Value::object());
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(log.contains("[OCR-SAMPLES]"));
}

TEST_F(SampleCalls, FrameHandOverStartsARegionSample) {
  const std::vector<std::uint8_t> short_pixels(2999), pixels(3000, 7);
  EXPECT_EQ(ocr_samples::frame(ctx, frame_args(), short_pixels), Value::object());
  EXPECT_TRUE(log.contains("[OCR-SAMPLES] unreadable frame pixels"));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(sampler().region_count, 1u);  // the job was made (and its place spent) before the pixels were read

  Value no_record = frame_args();
  no_record["recognized"] = nullptr;
  EXPECT_EQ(ocr_samples::frame(ctx, no_record, pixels), Value::object());
  EXPECT_TRUE(log.contains("[OCR-SAMPLES] unreadable frame hand-over"));

  EXPECT_EQ(ocr_samples::frame(ctx, frame_args(), pixels), Value::object());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(sampler().region_count, 2u);
  run_started();
  EXPECT_FALSE(log.contains("[OCR-SAMPLES] region sample skipped"));
  ASSERT_EQ(allowance.buffer->index().size(), 1u);
  for (const std::string& l : log.snapshot()) EXPECT_EQ(l.find("gg"), std::string::npos) << l;  // no line text logged
}

TEST_F(SampleCalls, FramePixelsReadOnlyAsWholeRgb8) {
  const std::vector<std::uint8_t> bytes(3001, 1);
  struct Case {
    const char* key;
    Value value;
  } bad[] = {{"format", "bgra8"}, {"format", nullptr}, {"width", -1}, {"width", 4294967296ULL}, {"height", "10"}};
  for (const Case& c : bad) {
    Value args = frame_args();
    args[c.key] = c.value;
    EXPECT_FALSE(ocr_samples::read_pixels(args, bytes)) << c.key << " " << c.value.dump();
  }
  Value huge = frame_args(4294967295U, 4294967295U);  // w x h x 3 does not fit in 64 bits
  EXPECT_FALSE(ocr_samples::read_pixels(huge, bytes));
  auto image = ocr_samples::read_pixels(frame_args(), bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 100u);
  EXPECT_EQ(image->pixels.size(), 3001u);  // the extra byte rides along
}

TEST_F(SampleCalls, ThumbnailClipAndThumbnail) {
  table["run"].recognized.reset();
  EXPECT_EQ(ocr_samples::thumbnail_clip(ctx, {{"session_id", "run"}, {"foreground", json::to_value(game_window())}}),
            (Value{{"clip", nullptr}}));  // no recognition record yet
  table["run"].recognized = Timing{1, 2, "rapid", "v3"};
  EXPECT_EQ(ocr_samples::thumbnail_clip(ctx, {{"session_id", "run"}, {"foreground", nullptr}}),
            (Value{{"clip", nullptr}}));
  const Value clip =
      ocr_samples::thumbnail_clip(ctx, {{"session_id", "run"}, {"foreground", json::to_value(game_window())}});
  EXPECT_EQ(clip["clip"], json::to_value(kDisplay));
  EXPECT_TRUE(table["run"].pending);
  // Taken now: the next clip call answers none and leaves the pending job.
  EXPECT_EQ(ocr_samples::thumbnail_clip(ctx, {{"session_id", "run"}, {"foreground", json::to_value(game_window())}}),
            (Value{{"clip", nullptr}}));
  EXPECT_TRUE(table["run"].pending);

  // "bgra8" pixels: the pending job is dropped unrun; a second call has no job.
  Value args{{"session_id", "run"}, {"format", "bgra8"}, {"width", 2}, {"height", 2}};
  EXPECT_EQ(ocr_samples::thumbnail(ctx, args, std::vector<std::uint8_t>(16)), Value::object());
  EXPECT_FALSE(table["run"].pending);
  args["format"] = "rgb8";
  EXPECT_EQ(ocr_samples::thumbnail(ctx, args, std::vector<std::uint8_t>(12)), Value::object());
  EXPECT_FALSE(log.contains("window thumbnail skipped"));

  // With a job and readable pixels the job runs in the call itself: a 2 x 2
  // frame of a 1920 x 1080 window does not map onto it and stores nothing.
  sampler().thumbnail_taken = false;
  ocr_samples::thumbnail_clip(ctx, {{"session_id", "run"}, {"foreground", json::to_value(game_window())}});
  EXPECT_EQ(ocr_samples::thumbnail(ctx, args, std::vector<std::uint8_t>(12)), Value::object());
  EXPECT_TRUE(log.contains("[OCR-SAMPLES] window thumbnail skipped error=thumbnail frame does not map onto the window"));
  EXPECT_TRUE(allowance.buffer->index().empty());
  // A 64 x 36 frame is stored as a JPEG thumbnail with the chat region blacked out.
  sampler().thumbnail_taken = false;
  ocr_samples::thumbnail_clip(ctx, {{"session_id", "run"}, {"foreground", json::to_value(game_window())}});
  args["width"] = 64;
  args["height"] = 36;
  EXPECT_EQ(ocr_samples::thumbnail(ctx, args, std::vector<std::uint8_t>(64 * 36 * 3, 200)), Value::object());
  const auto index = allowance.buffer->index();
  ASSERT_EQ(index.size(), 1u);
  const auto meta = allowance.buffer->read_metadata(index[0].sample_id);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->kind, "window_thumb");
  EXPECT_EQ(meta->image_format, "jpeg");
  EXPECT_EQ(meta->trigger, "thumbnail");
  EXPECT_EQ(meta->width, 16u);  // a quarter of the frame
  EXPECT_EQ(meta->source_width, 64u);
  const auto jpeg = allowance.buffer->read_image(index[0].sample_id);
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 3u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_TRUE(started.empty());
}

TEST_F(SampleCalls, KeptFramesAreSampledOnce) {
  ASSERT_TRUE(capture(4));  // a game window and a run that wants samples: kept with its pixels
  // Another number: nothing, and the frame stays for the right one.
  EXPECT_EQ(ocr_samples::sample(ctx, {{"session_id", "run"}, {"seq", 5}, {"lines", Value::array()}}), Value::object());
  EXPECT_TRUE(started.empty());

  EXPECT_EQ(ocr_samples::sample(ctx, {{"session_id", "run"}, {"seq", 4}, {"lines", {json::to_value(line(0.2F))}}}),
            Value::object());
  ASSERT_EQ(started.size(), 2u);  // the region sample and the thumbnail
  EXPECT_EQ(sampler().region_count, 1u);
  EXPECT_TRUE(sampler().thumbnail_taken);
  run_started();
  EXPECT_FALSE(log.contains("[OCR-SAMPLES] region sample skipped"));
  EXPECT_FALSE(log.contains("[OCR-SAMPLES] window thumbnail"));
  // The thumbnail is a capture of the game window (the whole display here), stored beside the region sample.
  EXPECT_EQ(screen->captured(), (std::vector<ScreenRect>{kDisplay}));
  const auto index = allowance.buffer->index();
  ASSERT_EQ(index.size(), 2u);
  std::vector<std::string> kinds;
  for (const auto& entry : index) {
    const auto meta = allowance.buffer->read_metadata(entry.sample_id);
    ASSERT_TRUE(meta) << meta.error().message();
    kinds.push_back(meta->kind);
    if (meta->kind != "window_thumb") continue;
    EXPECT_EQ(meta->trigger, "thumbnail");
    EXPECT_EQ(meta->image_format, "jpeg");
    EXPECT_EQ(meta->width, 384u);
    EXPECT_EQ(meta->height, 216u);
    EXPECT_EQ(meta->source_width, 1920u);
  }
  std::ranges::sort(kinds);
  EXPECT_EQ(kinds, (std::vector<std::string>{"region", "window_thumb"}));
  // Sampled once: the same number again finds nothing.
  EXPECT_EQ(ocr_samples::sample(ctx, {{"session_id", "run"}, {"seq", 4}, {"lines", {json::to_value(line(0.2F))}}}),
            Value::object());
  EXPECT_TRUE(started.empty());
}

// A kept frame's thumbnail that cannot be captured is logged and stores nothing.
TEST_F(SampleCalls, AThumbnailThatCannotBeCapturedStoresNothing) {
  struct Case {
    const char* name;
    bool with_screen;
    bool server_gone;
    ScreenRect display;
    const char* logged;
  };
  const Case cases[] = {
      {"no screen", false, false, kDisplay, "window thumbnail not captured error=no screen to capture from"},
      {"server gone", true, true, kDisplay, "window thumbnail not captured error="},
      {"window beyond the display", true, false, ScreenRect{0, 0, 1280, 720},
       "window thumbnail not captured error=the window is not on the session's display"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen->set_server_gone(c.server_gone);
    sampler().thumbnail_taken = false;
    auto job = sampler().thumbnail_job(true, SampleWindow::of(game_window()), "rapid", "v3");
    ASSERT_TRUE(job);
    const std::size_t before = log.snapshot().size();
    ocr_samples::thumbnail_sample_job(std::move(*job), c.display, {}, c.with_screen ? screen : nullptr);
    const auto lines = log.snapshot();
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                            [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(allowance.buffer->index().empty());
  }
  screen->set_server_gone(false);
  EXPECT_TRUE(screen->captured().empty());
}

TEST_F(SampleCalls, KeptFrameNoJobTakesGoesBackAsTheSpareBuffer) {
  ASSERT_TRUE(capture(1));
  registry.session("run")->spare = {};  // the capture buffer went with the kept frame
  // Confident lines: no region sample; the thumbnail of a run with lines is still taken.
  EXPECT_EQ(ocr_samples::sample(ctx, {{"session_id", "run"}, {"seq", 1}, {"lines", {json::to_value(line(0.99F))}}}),
            Value::object());
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(registry.session("run")->spare.size(), 40u * 20 * 4);

  // Unreadable lines release the kept frame: sampling the same number later does nothing.
  ASSERT_TRUE(capture(2));
  EXPECT_EQ(ocr_samples::sample(ctx, {{"session_id", "run"}, {"seq", 2}, {"lines", {{{"text", 5}}}}}), Value::object());
  EXPECT_TRUE(log.contains("[OCR-SAMPLES] unreadable sample lines"));
  EXPECT_FALSE(registry.take_kept("run", 2));
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(SampleCalls, CaptureKeepsFramesOnlyWhileTheRunWantsSamples) {
  sampler().region_count = 6;  // a thumbnail only: kept without pixels
  ASSERT_TRUE(capture(1));
  auto kept = registry.take_kept("run", 1);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->pixels.empty());
  sampler().thumbnail_taken = true;  // nothing more: not kept, and the state is dropped
  EXPECT_FALSE(capture(2));
  EXPECT_FALSE(table["run"].sampling);
}

TEST(SampleJobs, KeptPixelsThatDoNotMatchTheirSizeAreDroppedSilently) {
  kavrel::testing::CapturedLog log{log::Level::debug};
  RegionJob job;
  job.lines = {line(0.5F)};
  job.chat_region = kChat;
  job.window = kDisplay;
  ocr_samples::kept_region_sample_job(job, std::vector<std::uint8_t>(399), 10, 10);
  EXPECT_TRUE(log.snapshot().empty());
  ocr_samples::kept_region_sample_job(job, std::vector<std::uint8_t>(400), 10, 10);
  EXPECT_TRUE(log.contains("[OCR-SAMPLES] region sample skipped"));
}

}  // namespace
}  // namespace kavrel::client::screen_capture
