// The OCR-session telemetry behind the OCR host's session table: what the
// recorder counts from frame observations, the summary it finishes with and
// its limits, the quality digest and its slot, and the telemetry queue.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/telemetry/ocr_quality_digest.h"
#include "client/telemetry/ocr_session_queue.h"
#include "client/telemetry/ocr_session_recorder.h"
#include "client/telemetry/sessions/collector.h"
#include "core/fs/read_file.h"
#include "core/json/io.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::telemetry::ocr_telemetry_test {
namespace {

using json::Value;
using records::ScreenRect;

// The numbers are chosen so that the expected fractions are easy to work out. The region starts
// 100 pixels into a 1200-pixel display and is 600 wide, which gives x = 100 / 1200 = 0.0833 and w
// = 0.5. Its right and bottom edges are at 700 and 400, and the window tests depend on that. A
// change here shifts the expected values in several tests below.
OcrSessionStart start() {
  OcrSessionStart s;
  s.session_id = "s-1";
  s.run_id = "r-1";
  s.client_version = "1.0";
  s.display_width = 1200;
  s.display_height = 1200;
  s.mode = "chat";
  s.output = "app";
  s.capture_backend = "dxgi";
  s.monitor = {0, 0, 1200, 1200};
  s.region = {100, 100, 600, 300};
  s.interval_ms = 500;
  s.min_confidence = 0.7F;
  return s;
}

// A failed read is recorded as a test failure and an empty observation is returned, so the caller
// carries on without dereferencing a missing value.
FrameObservation observation(const Value& v) {
  auto read = FrameObservation::read(v);
  EXPECT_TRUE(read) << read.error();
  return read ? *read : FrameObservation{};
}

// A square two units wide centred on (x, y), with the corners running from top left to top right,
// bottom right and bottom left. The coordinates are relative to the capture region, not the
// screen: with the region at (100, 100), quad_at(10, 10) is centred on screen point (110, 110).
ops::records::Quad quad_at(float x, float y) { return {{{x - 1, y - 1}, {x + 1, y - 1}, {x + 1, y + 1}, {x - 1, y + 1}}}; }

TEST(OcrRecorder, CountsFramesIntoTheSummarysBinsPercentilesAndBudget) {
  OcrSessionRecorder rec(start());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  FrameObservation o;
  o.recognized = ops::records::Timing{300, 301, "paddle", "m1"};  // over budget
  o.confidences = {1.0F, -0.5F, nan, 0.55F};
  rec.observe(o);
  // One millisecond less recognition time than the frame before, so the pair pins the exact edge
  // of the budget: 300 + 301 counts as over, 300 + 300 does not.
  o.recognized = ops::records::Timing{300, 300, "windows", ""};  // not over budget
  o.confidences = {};
  rec.observe(o);
  // The same observation object is reused, so the old recognition must be cleared by hand.
  // Otherwise this frame would count as a third OCR run.
  o.recognized.reset();
  o.confidences = {0.9F};  // without a recognition the confidences are not looked at
  o.unchanged = true;
  o.capture = CaptureOutcome::Unsupported;
  rec.observe(o);
  // The heights sit on both sides of bin edges: 9.9 against 10, and 47.9 against 48. Contrast and
  // polarity follow from h > 40, which is false for NaN, so the NaN line gets contrast 31 and dark
  // on light.
  for (const float h : {9.9F, 10.0F, 47.9F, 48.0F, nan})
    rec.kept_line(std::nullopt, ops::records::LinePixels{h, static_cast<std::uint8_t>(h > 40 ? 192 : 31), h > 40});

  // finish is called on an rvalue, so the recorder is used up here and must not be fed afterwards.
  OcrSessionSummary s = std::move(rec).finish("stopped");
  EXPECT_EQ(s.stats.samples, 3U);
  EXPECT_EQ(s.stats.ocr_runs, 2U);
  EXPECT_EQ(s.stats.windows_fallback_runs, 1U);
  EXPECT_EQ(s.stats.over_budget_frames, 1U);
  // Four confidences in the first frame, none in the second. The 0.9 of the unrecognized third
  // frame would have made this 5.
  EXPECT_EQ(s.stats.lines_detected, 4U);
  EXPECT_EQ(s.stats.frames_with_text, 1U);
  EXPECT_EQ(s.stats.unchanged_skips, 1U);
  // 1.0 goes into the last of the ten bins instead of one past the end, and 0.55 into bin 5. Both
  // -0.5 and NaN land in bin 0, so each detected line is still counted somewhere.
  EXPECT_EQ(s.stats.confidence_hist, (std::vector<std::uint32_t>{2, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
  // 9.9 falls in bin 0, 10.0 in bin 1 and 47.9 in bin 5, while 48.0 opens the last bin. NaN also
  // goes to the last bin here, unlike a NaN confidence, which goes to the first.
  EXPECT_EQ(s.stats.text_height_hist, (std::vector<std::uint32_t>{1, 1, 0, 0, 0, 1, 2}));
  // The three lines with contrast 31 (9.9, 10.0 and NaN) share the first bin, and the two with 192
  // share the last.
  EXPECT_EQ(s.stats.contrast_hist, (std::vector<std::uint32_t>{3, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ(s.stats.polarity.light_on_dark, 2U);
  ASSERT_TRUE(s.stats.ocr_ms);
  EXPECT_EQ(*s.stats.ocr_ms, (OcrPercentiles{2, 301, 301}));  // index round(0.5) = 1
  // Two different engines ran, so neither name is reported. The empty model version of the second
  // run does not erase the "m1" of the first.
  EXPECT_EQ(s.config.engine, "mixed");
  EXPECT_EQ(s.config.model_version, "m1");
  EXPECT_EQ(s.capture.backend_requested, "dxgi");
  // One Unsupported capture outcome is enough to change the backend from the requested dxgi to
  // gdi, even though the earlier frames did not report it.
  EXPECT_EQ(s.capture.backend_used, "gdi");
  EXPECT_TRUE(s.capture.fell_back_to_gdi);
  EXPECT_EQ(s.region.kind, "region");
  EXPECT_EQ(s.region.source, "manual");
  // The comparison is nearly exact, so it also checks that fractions are rounded to four decimals:
  // 100 / 1200 = 0.08333... becomes 0.0833.
  EXPECT_DOUBLE_EQ(s.region.x, 0.0833);
  EXPECT_DOUBLE_EQ(s.region.w, 0.5);
  EXPECT_FALSE(s.game);
  EXPECT_FALSE(s.stats.text_heatmap) << "no kept line had a box";
  EXPECT_EQ(s.started_at.size(), 20U) << s.started_at;  // YYYY-MM-DDTHH:MM:SSZ
  EXPECT_EQ(s.started_at.back(), 'Z');
}

TEST(OcrRecorder, BeforeAnyRecognitionTheTimesAreNullAndTheEngineIsPaddle) {
  OcrSessionRecorder rec(start());
  // Keys left out of the document take defaults, so a frame can be described by its session and
  // capture outcome alone.
  rec.observe(observation({{"session_id", "s-1"}, {"capture", "no_frame"}}));
  const Value v = json::to_value(std::move(rec).finish("stopped"));
  EXPECT_EQ(v["stats"]["capture_ms"], nullptr);
  EXPECT_EQ(v["stats"]["ocr_ms"], nullptr);
  EXPECT_EQ(v["stats"]["capture_misses"], 1);
  EXPECT_EQ(v["config"]["engine"], "paddle");
  EXPECT_EQ(v["config"]["model_version"], "");
  EXPECT_FALSE(v.contains("game"));
}

TEST(OcrRecorder, TheDominantWindowAndWhereTheKeptLinesSat) {
  OcrSessionRecorder rec(start());
  const ProbedWindow b{"b.exe", "windowed", {0, 0, 600, 600}, "g-b"};
  const ProbedWindow a{"a.exe", "exclusive", {50, 50, 700, 450}, std::nullopt};
  rec.foreground(b);
  rec.foreground(a);
  // This is the third of five probes. It goes into the divisor of the foreground share, giving the
  // 2 / 5 = 0.4 expected below.
  rec.foreground(ProbedWindow{std::nullopt, "windowed", {}, std::nullopt});  // no program: counts, names nothing
  // The last probe names nothing: lines land on the monitor only.
  rec.kept_line(quad_at(10, 10), std::nullopt);
  rec.foreground(a);
  rec.foreground(b);
  // These nine lines are credited to b.exe's window as well as to the monitor. Because a.exe wins
  // the tie for dominant window, b.exe's cells must not appear in the summary.
  for (int i = 0; i < 9; ++i) rec.kept_line(quad_at(10, 10), std::nullopt);  // in b's client area
  OcrSessionSummary s = std::move(rec).finish("stopped");
  ASSERT_TRUE(s.game);
  EXPECT_EQ(s.game->exe_name, "a.exe") << "two probes each: the smaller name";
  EXPECT_EQ(s.game->window_mode, "exclusive");
  EXPECT_DOUBLE_EQ(s.game->foreground_share, 0.4);
  ASSERT_TRUE(s.game->region_in_window);
  // The region relative to a.exe's client area, which starts at (50, 50) and measures 700 by 450:
  // x = 50 / 700 = 0.0714, y = 50 / 450 = 0.1111, w = 600 / 700 = 0.8571 and h = 300 / 450 =
  // 0.6667.
  EXPECT_EQ(*s.game->region_in_window, (NormRect{50 / 700.0 > 0 ? 0.0714 : 0, 0.1111, 0.8571, 0.6667}));
  // a.exe has no window heat map, so the monitor's cells are used.
  ASSERT_TRUE(s.stats.text_heatmap);
  EXPECT_EQ(s.stats.text_heatmap->space, "monitor");
  // A grid of 12 by 12 cells stored row by row, so on this display a cell covers 100 by 100 pixels
  // and its index is column + 12 * row. The count of 10 checked next is the one line seen while no
  // program was named plus the nine seen over b.exe.
  EXPECT_EQ(s.stats.text_heatmap->cells.size(), 144U);
  // (110, 110) on a 1200-pixel display: column 1, row 1.
  EXPECT_EQ(s.stats.text_heatmap->cells[1 + 12], 10U);
}

TEST(OcrRecorder, TheWindowHeatMapWinsAtNineTenthsOfTheLines) {
  // Ten lines are kept in both rounds, and only the share inside the window differs: 9 of 10
  // reaches the threshold, 8 of 10 does not.
  for (const auto& [in_window, space] : {std::pair{9, "window"}, std::pair{8, "monitor"}}) {
    OcrSessionRecorder rec(start());
    rec.foreground(ProbedWindow{"g.exe", "windowed", {0, 0, 400, 400}, std::nullopt});
    for (int i = 0; i < in_window; ++i) rec.kept_line(quad_at(10, 10), std::nullopt);
    // Screen point (600, 300), to the right of a client area that ends at x = 400, though still on
    // the monitor.
    for (int i = in_window; i < 10; ++i) rec.kept_line(quad_at(500, 200), std::nullopt);  // beyond the window
    OcrSessionSummary s = std::move(rec).finish("stopped");
    ASSERT_TRUE(s.stats.text_heatmap);
    EXPECT_EQ(s.stats.text_heatmap->space, space) << in_window;
    ASSERT_TRUE(s.game);
    // The region runs on to x = 700, past the window's 400. A partial overlap is enough for a
    // value.
    EXPECT_TRUE(s.game->region_in_window);
  }
  OcrSessionRecorder rec(start());
  // The window begins at (900, 900) and the region ends at (700, 400), so they do not overlap. The
  // game is still reported, just without a region.
  rec.foreground(ProbedWindow{"g.exe", "windowed", {900, 900, 100, 100}, std::nullopt});
  EXPECT_FALSE(std::move(rec).finish("x").game->region_in_window) << "the region misses the window";
}

TEST(OcrRecorder, ReadsTheEnginesFrameDocumentAndRefusesABadOneWhole) {
  const Value doc = {{"session_id", "s-1"},
                     {"monitor", {0, 0, 1200, 1200}},
                     {"backend", "gdi"},
                     {"foreground_probed", false},
                     {"foreground", nullptr},
                     {"capture", "frame"},
                     {"desktop_format", "bgra8"},
                     {"unchanged", false},
                     {"recognized", {{"capture_ms", 3}, {"ocr_ms", 30}, {"engine", "paddle"}, {"model_version", "v"}}},
                     {"lines_detected", 2},
                     {"confidences", {0.5, nullptr}},
                     {"drops", {{"duplicate", 2}, {"low_confidence", 0}}},
                     {"kept_lines", 1},
                     {"kept", {{{"quad", nullptr}, {"pixels", {{"height_px", 12}, {"contrast", 90}, {"light_on_dark", false}}}}}},
                     {"messages", 1},
                     {"translation_requests", 0},
                     {"fates", nullptr},
                     {"sample_foreground", nullptr}};
  const FrameObservation o = observation(doc);
  EXPECT_EQ(o.confidences.size(), 2U);
  // A null confidence keeps its place as an empty entry instead of being dropped, so the list
  // stays as long as lines_detected.
  EXPECT_EQ(o.confidences[1], std::nullopt);
  EXPECT_EQ(o.drops.duplicate, 2U);
  EXPECT_EQ(o.kept.size(), 1U);
  EXPECT_EQ(o.desktop_format, "bgra8");

  // One bad field at a time is put into an otherwise good document: an unknown capture word, a
  // negative count, a count of 2^32 that is one too large for 32 bits, a contrast of 256 that does
  // not fit a byte, and a foreground without its mode and client area. Each must fail the read,
  // with no partly filled result.
  for (const auto& [key, bad] : {std::pair{"capture", Value("flipped")}, std::pair{"messages", Value(-1)},
                                 std::pair{"messages", Value(std::uint64_t{1} << 32)},
                                 std::pair{"kept", Value::parse(R"([{"pixels":{"height_px":1,"contrast":256,"light_on_dark":true}}])")},
                                 std::pair{"foreground", Value::parse(R"({"exe_name":"x"})")}}) {
    Value v = doc;
    v[key] = bad;
    EXPECT_FALSE(FrameObservation::read(v)) << key << " " << bad;
  }
  // The array form: leading values only.
  const auto short_form = FrameObservation::read(Value::parse(R"(["s-2", true, {"mode":"windowed","client":[0,0,10,10]}])"));
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->session_id, "s-2");
  ASSERT_TRUE(short_form->foreground);
  EXPECT_FALSE(short_form->foreground->exe_name);

  OcrSessionRecorder rec(start());
  rec.observe(o);
  rec.observe(observation({{"desktop_format", "rgb10"}}));
  EXPECT_EQ(std::move(rec).finish("x").display.desktop_format, "bgra8") << "the first format stays";
}

TEST(OcrRecorder, StopsSamplingTimesAtTenThousandFrames) {
  OcrSessionRecorder rec(start());
  // One frame more than the sample limit. The run counter keeps going to 10,001 while the list of
  // times behind the percentiles stops at 10,000, which bounds memory in a long session.
  for (int i = 0; i < 10'001; ++i) rec.frame(1, 2, "paddle", "");
  OcrSessionSummary s = std::move(rec).finish("x");
  EXPECT_EQ(s.stats.ocr_runs, 10'001U);
  EXPECT_EQ(s.stats.ocr_ms->n, 10'000U);
}

TEST(OcrSummary, ClampsToTheServicesLimits) {
  OcrSessionSummary s;
  s.duration_seconds = 1'000'000;
  // 33 characters in 36 UTF-8 bytes. The cut leaves 32 characters in 34 bytes, so it falls between
  // letters and does not split a two-byte é.
  s.client_version = std::string(30, 'v') + "ééé";
  s.display.scale_factor = 0.25;
  // x = 0.75 is valid and stays. The width is then limited to what is left of the display, 1 -
  // 0.75 = 0.25, instead of to 1. The NaN y becomes 0, after which a height of 2.0 may still take
  // the full 1.0.
  s.region = {"region", 0.75, std::nan(""), 0.5, 2.0, 0, 300'000, std::nullopt};
  s.config.interval_ms = 50;
  s.config.min_confidence = std::numeric_limits<float>::infinity();
  s.config.candidate_language_count = 9;
  s.stats.ocr_ms = OcrPercentiles{5, 10, 700'000};
  s.stats.samples = 200'000'000;
  s.clamp_to_contract();
  // 172,800 seconds is 48 hours.
  EXPECT_EQ(s.duration_seconds, 172'800U);
  EXPECT_EQ(s.client_version, std::string(30, 'v') + "éé");
  EXPECT_EQ(s.display.width, 1U);
  EXPECT_DOUBLE_EQ(s.display.scale_factor, 0.5);
  EXPECT_DOUBLE_EQ(s.region.w, 0.25);
  EXPECT_DOUBLE_EQ(s.region.y, 0.0);
  EXPECT_DOUBLE_EQ(s.region.h, 1.0);
  EXPECT_EQ(s.region.width_px, 1U);
  EXPECT_EQ(s.region.height_px, 200'000U);
  EXPECT_EQ(s.config.interval_ms, 100U);
  // Infinity is treated as no usable number and becomes 0; it is not pulled down to the top of the
  // range.
  EXPECT_EQ(s.config.min_confidence, 0.0F);
  EXPECT_EQ(s.config.candidate_language_count, 5U);
  EXPECT_EQ(s.stats.ocr_ms->p95, 600'000U);
  EXPECT_EQ(s.stats.samples, 100'000'000U);
  // The second pass covers cases that the first could not hold at the same time. A NaN scale
  // becomes the neutral 1.0, not the lower limit of 0.5 that a value too small gets, and the
  // interval is now checked at its upper end.
  s.display.scale_factor = std::nan("");
  s.config.interval_ms = 120'000;
  s.clamp_to_contract();
  EXPECT_DOUBLE_EQ(s.display.scale_factor, 1.0);
  EXPECT_EQ(s.config.interval_ms, 60'000U);
}

// The start time is unreadable on purpose, so the digest has to work it out from now
// (milliseconds) and the fixed duration of 2 seconds. With now = 10,000 the start is 10,000 -
// 2,000 = 8,000.
OcrQfDigest digest_of(const std::string& session, const std::string& run, std::uint32_t lines,
                      std::vector<std::uint32_t> hist, std::uint64_t now) {
  OcrSessionSummary s;
  s.session_id = session;
  s.run_id = run;
  s.started_at = "not a time";
  s.duration_seconds = 2;
  s.stats.lines_kept = lines;
  s.stats.confidence_hist = std::move(hist);
  s.region.kind = "full";
  return OcrQfDigest::from_summary(s, now);
}

TEST(OcrQualityDigest, MergesSessionsOfOneRunAndReplacesAnotherRuns) {
  const OcrQfDigest a = digest_of("s-1", "r", 3, {1, 2}, 10'000);
  EXPECT_EQ(a.started_at_ms, 8'000U) << "an unreadable start is now minus the duration";
  EXPECT_EQ(a.region.source, "full");
  // Now is smaller than the duration: 1,000 - 2,000 would wrap around in unsigned arithmetic, so
  // the start stops at 0.
  EXPECT_EQ(digest_of("s", "r", 0, {}, 1'000).started_at_ms, 0U);
  // This digest strains the merge in two ways: its line count is already at the 32-bit maximum, so
  // adding a's 3 must stay there instead of wrapping to 2, and its histogram has one bin more than
  // a's, so the missing bin counts as zero.
  const OcrQfDigest b = digest_of("s-2", "r", std::numeric_limits<std::uint32_t>::max(), {1, 1, 1}, 20'000);
  const OcrQfDigest m = OcrQfDigest::absorb(a, b);
  EXPECT_EQ(m.session_id, "s-2");
  EXPECT_EQ(m.lines_kept, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(m.confidence_hist, (std::vector<std::uint32_t>{2, 3, 1}));
  EXPECT_EQ(m.started_at_ms, 8'000U);
  EXPECT_EQ(m.ended_at_ms, 20'000U);
  // The durations are added, 2,000 + 2,000. The time from first start to last end would be 12,000
  // and include the gap between the sessions.
  EXPECT_EQ(m.duration_ms, 4'000U);
  // Another run replaces the digest: 1 line, not 3 + 1 = 4.
  EXPECT_EQ(OcrQfDigest::absorb(a, digest_of("s-3", "other", 1, {}, 30'000)).lines_kept, 1U);

  // The diagnostics' "ocr" section: every key present, in the report's order.
  const std::string text = m.to_text();
  EXPECT_EQ(text.substr(0, text.find("\"metrics\"")), R"({"started_at_ms":8000,"ended_at_ms":20000,"duration_ms":4000,)");
  // ordered_json keeps the keys as they stand in the text. The plain json type sorts them, which
  // would hide a wrong order from the check below.
  const auto v = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, unused] : v["metrics"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ocr_session_id", "run_id", "mode", "output", "region", "game",
                                            "display", "capture_backend", "preprocessing", "lines_detected",
                                            "lines_kept", "messages_emitted", "ocr_ms_p50", "ocr_ms_p95",
                                            "windows_fallback_runs", "dropped", "confidence_hist", "height_hist",
                                            "contrast_hist"}));
  EXPECT_EQ(v["metrics"]["ocr_session_id"], "s-2");
  EXPECT_TRUE(v["metrics"]["game"].is_null());
  EXPECT_TRUE(v["metrics"]["ocr_ms_p50"].is_null());
  EXPECT_EQ(v["metrics"]["region"].dump(), R"({"x":0.0,"y":0.0,"w":0.0,"h":0.0,"source":"full"})");
  EXPECT_EQ(v["metrics"]["dropped"].begin().key(), "low_confidence");
  EXPECT_NE(text.find(R"("confidence_hist":[2,3,1])"), std::string::npos) << text;
  OcrQfDigest odd = m;
  odd.display.scale_factor = std::nan("");
  // The name holds the byte 0xFF, which is not valid UTF-8. to_text must still return a document
  // instead of throwing, and NaN, which JSON cannot express, must not reach the text.
  odd.game = OcrQfDigest::Game{std::nullopt, "g\xff.exe", "windowed"};
  EXPECT_NE(odd.to_text().find(R"("scale_factor":null)"), std::string::npos) << "not finite: null";
}

TEST(OcrQualityDigest, ADiagnosticsRequestWaitsForARecordingSessionThenGivesUp) {
  OcrQfSlot slot;
  EXPECT_FALSE(slot.take_digest()) << "nothing running, nothing parked: at once";
  slot.recording("s-1");
  // The publish may come before or after take_digest starts to wait, and both orders must yield
  // the digest. The 30 seconds are only an upper bound for a slow machine.
  std::thread ender([&] { slot.publish(digest_of("s-1", "r", 4, {}, 5'000)); });
  auto d = slot.take_digest(std::chrono::seconds(30));
  ender.join();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->lines_kept, 4U);
  EXPECT_FALSE(slot.take_digest(std::chrono::milliseconds(0))) << "taken once";

  slot.recording("s-2");  // never ends
  // A digest is parked, but s-2 is still listed as recording, so the request waits out its 20 ms
  // and then settles for s-0.
  slot.publish(digest_of("s-0", "r", 1, {}, 5'000));
  d = slot.take_digest(std::chrono::milliseconds(20));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->session_id, "s-0");
  EXPECT_TRUE(slot.recording_list().empty()) << "the bound clears the waiting list";
}

// Returns just the permission bits. A file that cannot be examined gives 0, which matches none of
// the expected modes, so a missing file fails the check too.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(OcrSessionQueue, WritesOnePrivateFilePerSessionUpToTheDailyCap) {
  auto dir = *kavrel::testing::TempDir::create("kavrel-ocr-queue-");
  const auto queue = dir.path() / "ocr_sessions";
  OcrSessionSummary s;
  s.session_id = "s-1";
  s.run_id = "r";
  ASSERT_EQ(ocr_sessions::enqueue_into(queue, s, "2026-12-20"), client::sessions::queue::Queued::Written);
  const auto file = queue / "pending" / "s-1.json";
  auto text = fs::read_file(file, 1 << 20);
  ASSERT_TRUE(text);
  auto back = json::from_text<OcrSessionSummary>(*text);
  ASSERT_TRUE(back) << back.error().text();
  // The whole summary is compared after a round trip through the file, so a field lost in writing
  // or reading shows up here if the equality covers it.
  EXPECT_EQ(*back, s);
  EXPECT_EQ(text->find(' '), std::string::npos) << "compact";
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(mode_of(queue / "pending"), 0700U);

  // With s-1 from above this makes exactly 100 files for the day, the last number that is
  // accepted. The day is passed in as text, so the test does not depend on the clock.
  for (int i = 2; i <= 100; ++i) {
    s.session_id = "s-" + std::to_string(i);
    ASSERT_EQ(ocr_sessions::enqueue_into(queue, s, "2026-12-20"), client::sessions::queue::Queued::Written) << i;
  }
  s.session_id = "s-101";
  EXPECT_EQ(ocr_sessions::enqueue_into(queue, s, "2026-12-20"), client::sessions::queue::Queued::CapReached);
  EXPECT_FALSE(std::filesystem::exists(queue / "pending" / "s-101.json"));
  EXPECT_EQ(ocr_sessions::enqueue_into(queue, s, "2026-12-21"), client::sessions::queue::Queued::Written) << "a new day";

  // The session id becomes the file name, so ids with a path separator, an empty id and one
  // starting with a dot are refused with an error. The fresh date rules out the daily cap as the
  // cause.
  for (const char* unsafe : {"../escape", "a/b", "", ".hidden"}) {
    s.session_id = unsafe;
    EXPECT_FALSE(ocr_sessions::enqueue_into(queue, s, "2026-12-22")) << unsafe;
  }
  // The place where pending/../escape.json would have ended up.
  EXPECT_FALSE(std::filesystem::exists(queue / "escape.json"));
}

TEST(OcrSessionQueue, DropsSummariesUntilTelemetryIsSetUpAndOn) {
  auto dir = *kavrel::testing::TempDir::create("kavrel-ocr-queue-");
  if (ocr_sessions::settings() || client::sessions::config())
    GTEST_SKIP() << "the telemetry of this process was set up by an earlier test (ctest runs each alone)";
  OcrSessionSummary s;
  s.session_id = "s-1";
  ocr_sessions::enqueue(s);  // not set up: dropped
  ASSERT_TRUE(ocr_sessions::configure({dir.path() / "ocr_sessions", "http://127.0.0.1:1/x", "1.0"}));
  EXPECT_FALSE(ocr_sessions::configure({dir.path() / "other", "", ""})) << "set once";
  ocr_sessions::enqueue(s);  // session statistics are not set up yet
  EXPECT_FALSE(ocr_sessions::recording());
  client::sessions::Config statistics;
  statistics.dir = dir.path() / "sessions";
  statistics.enabled = false;
  ASSERT_TRUE(client::sessions::init(std::move(statistics)));
  ocr_sessions::enqueue(s);
  // Covers all three calls so far: before configure, before the session statistics exist, and with
  // the statistics switched off. Dropped summaries are not held back for later either, since the
  // file is still absent after init.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ocr_sessions" / "pending" / "s-1.json"));
  // Recording follows the switch of the session statistics at run time, with no second configure.
  client::sessions::set_enabled(true);
  EXPECT_TRUE(ocr_sessions::recording());
  ocr_sessions::enqueue(s);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ocr_sessions" / "pending" / "s-1.json"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sessions" / "pending")) << "the session queue is not touched";
}

}  // namespace
}  // namespace kavrel::client::telemetry::ocr_telemetry_test
