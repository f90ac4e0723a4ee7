// The OCR host seam of the C interface, linked directly over hooks of its
// own: the answers it reads (well formed, badly formed, absent), the warnings
// it logs, the documents it sends, and silence with no engine alive.

#include "engine/capi/ocr_host.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/host_hooks.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::capi {
namespace {

using nlohmann::json;

// A host that answers each call name with a scripted JSON text (none: it does not answer) and
// records every call and event.
struct ScriptedHost {
  // on_call and on_event hold this lock while they append to calls and events.
  std::mutex m;
  // A name missing from this map is a host that gives no answer, which differs from an answer of
  // "{}" or "null".
  std::map<std::string, std::string> answers;
  struct Call {
    std::string name;
    json args;
    // Only the length of the byte payload is kept, which is enough to check that 2x1 RGB pixels
    // arrive as 6 bytes.
    std::size_t bytes;
  };
  std::vector<Call> calls;
  std::vector<std::pair<std::string, json>> events;
};

// on_call ignores its user pointer and finds the host here, while on_event uses the pointer it is
// given. SetUp must set this before the hooks are registered, since on_call dereferences it
// unchecked.
ScriptedHost* g_host = nullptr;

// Returns 0 whether or not an answer is scripted; the absence of a reply is what tells the seam
// that nobody answered. The call is recorded first, so unanswered calls show up in calls as well.
std::int32_t on_call(void*, const char* name, const char* args, const std::uint8_t*, std::size_t len,
                     std::uint64_t request, host::HostReplyFn reply) {
  std::string answer;
  {
    std::lock_guard lock(g_host->m);
    g_host->calls.push_back({name, json::parse(args), len});
    const auto it = g_host->answers.find(name);
    if (it == g_host->answers.end()) return 0;
    // The text is copied out so that the reply can run after the lock is released. The mutex is
    // not recursive, so a reply that led back into on_call or on_event on this thread would hang.
    answer = it->second;
  }
  reply(request, answer.c_str(), nullptr, 0);
  return 0;
}

void on_event(void* user, const char* name, const char* payload) {
  auto* h = static_cast<ScriptedHost*>(user);
  std::lock_guard lock(h->m);
  h->events.emplace_back(name, json::parse(payload));
}

class OcrHostSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host = &host;
    hooks = std::make_shared<host::HostHooks>(&host, &on_event, nullptr);
    // The call hook is in place before the hooks are registered, so whoever finds them in the
    // registry finds them complete.
    hooks->set_host_call(&on_call);
    host::hooks_registry::register_hooks(hooks);
  }
  void TearDown() override {
    // The hooks leave the registry before g_host is cleared; the other order would leave a moment
    // in which on_call could be reached with a null host.
    host::hooks_registry::unregister_hooks(hooks.get());
    g_host = nullptr;
  }
  // Replaces an earlier answer to the same name, so one test can step through several answers in
  // turn.
  void answer(const std::string& name, const std::string& text) { host.answers[name] = text; }

  ScriptedHost host;
  std::shared_ptr<host::HostHooks> hooks;
  // Constructed without arguments and before SetUp runs, so it gets the hooks through the registry
  // and not from the fixture.
  HookedOcrHost seam;
  testing::CapturedLog log{log::Level::warn};
};

TEST_F(OcrHostSeam, ListsAreReadWholeOrNotAtAll) {
  // One list mixes both accepted forms of a rectangle, the object and the four-number array, and a
  // negative x is kept because displays can lie left of the origin.
  answer("ocr_host.exclusions", R"({"rects":[{"x":-5,"y":0,"width":10,"height":20},[1,2,30,40]]})");
  EXPECT_EQ(seam.exclusions(), (std::vector<records::ScreenRect>{{-5, 0, 10, 20}, {1, 2, 30, 40}}));
  answer("ocr_host.exclusions", "{}");
  EXPECT_TRUE(seam.exclusions().empty());
  // A missing `rects` is an ordinary empty list and stays silent, whereas the null below is a
  // wrong shape and is logged. This check has to come before the null answer, because the same log
  // serves the whole test.
  EXPECT_FALSE(log.contains("[FFI]"));
  answer("ocr_host.exclusions", R"({"rects":null})");
  EXPECT_TRUE(seam.exclusions().empty());
  EXPECT_TRUE(log.contains("[FFI] host call ocr_host.exclusions: `rects` has the wrong shape: "));

  // This display has no index and reads back as 0, while the second one keeps its explicit 3. The
  // unknown key `extra` on the second does no harm.
  const std::string display = R"({"name":"A","bounds":[0,0,1920,1080],"scaleFactor":2})";
  answer("ocr_host.monitors", R"({"monitors":[)" + display + R"(,{"index":3,"name":"B","bounds":[1920,0,800,600],"scaleFactor":1.5,"extra":1}]})");
  const auto monitors = seam.monitors();
  ASSERT_EQ(monitors.size(), 2U);
  EXPECT_EQ(monitors[0].index, 0U);
  EXPECT_EQ(monitors[0].scale_factor, 2.0);
  EXPECT_EQ(monitors[1].index, 3U);
  // One element without its scale empties the whole list.
  answer("ocr_host.monitors", R"({"monitors":[)" + display + R"(,{"name":"B","bounds":[0,0,8,8]}]})");
  EXPECT_TRUE(seam.monitors().empty());
  EXPECT_TRUE(log.contains("[FFI] host call ocr_host.monitors: `monitors` has the wrong shape: "));

  answer("ocr_host.user_languages", R"({"languages":["en","zh-TW"]})");
  EXPECT_EQ(seam.user_languages(), (std::vector<std::string>{"en", "zh-TW"}));
  ASSERT_FALSE(host.calls.empty());
  // A call without parameters still sends an empty JSON object, not null.
  EXPECT_EQ(host.calls.back().args, json::object());
}

TEST_F(OcrHostSeam, TextsAndErrors) {
  struct Case {
    const char* answer;  // nullptr: no answer
    std::optional<std::string> language;
  };
  // Blank text counts as no language, but a language with spaces around it comes back untrimmed: "
  // ko " stays " ko ".
  for (const Case& c : std::vector<Case>{{R"({"language":"   "})", std::nullopt},
                                         {R"({"language":" ko "})", " ko "},
                                         {R"({"language":null})", std::nullopt},
                                         {nullptr, std::nullopt}}) {
    if (c.answer) {
      answer("ocr_host.their_language", c.answer);
    } else {
      // The answers of the earlier rounds are still scripted, so the entry must be removed to get
      // a host that stays silent.
      host.answers.erase("ocr_host.their_language");
    }
    EXPECT_EQ(seam.their_language(), c.language) << (c.answer ? c.answer : "no answer");
  }

  host::OutputPlan plan;
  plan.output = ops::AutoOcrOutput::App;
  plan.monitor = {0, 0, 1920, 1080};
  plan.area = {10, 20, 300, 200};
  plan.continue_run = true;
  // An empty error text means success, the same result as no error at all.
  answer("ocr_host.prepare_output", R"({"error":""})");
  EXPECT_EQ(seam.prepare_output(plan), std::nullopt);
  // The plan is sent whole: suppress_overlay was never set above and still goes out, as false.
  EXPECT_EQ(host.calls.back().args, json::parse(R"({"plan":{"output":"app","monitor":{"x":0,"y":0,"width":1920,
      "height":1080},"area":{"x":10,"y":20,"width":300,"height":200},"suppress_overlay":false,"continue_run":true}})"));
  // An error that is not a string is logged and then read as no error, so a malformed answer does
  // not stop the output.
  answer("ocr_host.prepare_output", R"({"error":5})");
  EXPECT_EQ(seam.prepare_output(plan), std::nullopt);
  EXPECT_TRUE(log.contains("[FFI] host call ocr_host.prepare_output: `error` has the wrong shape: "));
  answer("ocr_host.save_app_output_config", R"({"error":"disk full"})");
  EXPECT_EQ(seam.save_app_output_config(ops::AutoOcrConfig{}, ops::OcrMonitor{}), "disk full");
  EXPECT_TRUE(host.calls.back().args.contains("config"));
  EXPECT_TRUE(host.calls.back().args.contains("monitor"));
}

TEST_F(OcrHostSeam, FrameInterest) {
  // Flags left out of the answer read as false and unknown keys are skipped.
  answer("ocr_host.frame_interest", R"({"frame":true,"unknown":1})");
  EXPECT_EQ(seam.frame_interest("s-1"), (host::FrameInterest{true, false, false}));
  EXPECT_EQ(host.calls.back().args, json::parse(R"({"session_id":"s-1"})"));
  // A single badly typed flag, or null in place of the object, gives the default interest. The
  // warning then names no field, only the call.
  for (const char* bad : {R"({"frame":"yes"})", "null"}) {
    answer("ocr_host.frame_interest", bad);
    EXPECT_EQ(seam.frame_interest("s-1"), host::FrameInterest{}) << bad;
  }
  EXPECT_TRUE(log.contains("[FFI] host call ocr_host.frame_interest: wrong shape: "));
}

TEST_F(OcrHostSeam, FrameReportsSendWhatTheyCarry) {
  // Pixels without lines: only the observation event.
  host::OcrFrameReport pixels_only;
  pixels_only.session_id = "s";
  pixels_only.observation = std::make_shared<const json>(json::parse(R"({"session_id":"s","unchanged":false})"));
  // Two pixels by one row by three bytes: 6 bytes, each 9.
  pixels_only.pixels = std::vector<std::uint8_t>(2 * 1 * 3, 9);
  pixels_only.width = 2;
  pixels_only.height = 1;
  seam.frame(pixels_only);
  ASSERT_EQ(host.events.size(), 1U);
  EXPECT_EQ(host.events[0].first, "sdk-ocr-frame");
  EXPECT_EQ(host.events[0].second["unchanged"], false);
  // The observation above carries no at_ms, so the seam adds the time itself.
  EXPECT_TRUE(host.events[0].second["at_ms"].is_number_unsigned());
  EXPECT_TRUE(host.calls.empty());

  // Pixels and lines: the frame call with the pixels as its bytes.
  host::OcrFrameReport full = pixels_only;
  // JSON has no NaN, so this confidence must arrive as null, as must the missing quad.
  ops::records::TrackedLine weak{"gg", std::numeric_limits<float>::quiet_NaN(), std::nullopt,
                                 ops::DropReason::LowConfidence, false};
  full.lines = std::vector<ops::records::TrackedLine>{weak};
  full.recognized = host::FrameRecognition{"paddle", "PP-OCRv6_small", 4, 30};
  full.foreground = host::ForegroundWindow{"game.exe", {0, 0, 800, 600}, ops::ForegroundMode::Borderless, std::nullopt};
  seam.frame(full);
  ASSERT_EQ(host.calls.size(), 1U);
  EXPECT_EQ(host.calls[0].name, "ocr_host.frame");
  EXPECT_EQ(host.calls[0].bytes, 6U);
  // The stride is worked out from the width: 2 pixels of 3 bytes give 6, with no padding at the
  // end of a row.
  EXPECT_EQ(host.calls[0].args, json::parse(R"({"session_id":"s","width":2,"height":1,"format":"rgb8","stride":6,
      "recognized":{"engine":"paddle","model_version":"PP-OCRv6_small","capture_ms":4,"ocr_ms":30},
      "foreground":{"client":{"x":0,"y":0,"width":800,"height":600},"exe_name":"game.exe","game_id":null,
                    "mode":"borderless"},
      "lines":[{"text":"gg","confidence":null,"quad":null,"fate":"low_confidence","speaker_redacted":false}]})"));

  // A thumbnail asks for its clip; a clip not inside the display is refused with a warning.
  host::OcrFrameReport thumb;
  thumb.session_id = "s";
  thumb.monitor = {0, 0, 1920, 1080};
  thumb.thumbnail = host::WindowThumbnail{4, 4, std::vector<std::uint8_t>(48, 0)};
  struct Clip {
    const char* answer;
    bool refused;
  };
  // The full display and a null clip pass. A clip 7 wide is refused although it lies within the
  // display, and one starting at x 1 with width 1920 ends at 1921, one pixel past the edge.
  for (const Clip& c : std::vector<Clip>{{R"({"clip":[0,0,1920,1080]})", false},
                                         {R"({"clip":null})", false},
                                         {R"({"clip":[0,0,7,100]})", true},
                                         {R"({"clip":[1,0,1920,1080]})", true}}) {
    // Each case has its own log, or a warning from a refused clip would count for the next case
    // too.
    testing::CapturedLog clip_log(log::Level::warn);
    answer("ocr_host.thumbnail_clip", c.answer);
    seam.frame(thumb);
    EXPECT_EQ(clip_log.contains("[FFI] host call ocr_host.thumbnail_clip: the clip is not inside the session's display"),
              c.refused)
        << c.answer;
  }
  EXPECT_EQ(host.calls.back().args,
            json::parse(R"({"session_id":"s","monitor":{"x":0,"y":0,"width":1920,"height":1080},"foreground":null})"));
}

TEST_F(OcrHostSeam, SessionReports) {
  seam.session_report({"s", host::session_report::Display{true, std::nullopt, 90}});
  seam.session_report({"s", host::session_report::Ended{"stopped"}});
  seam.session_report({"s", host::session_report::UsageRefreshDue{}});
  ASSERT_EQ(host.events.size(), 3U);
  json display = host.events[0].second;
  EXPECT_TRUE(display["at_ms"].is_number_unsigned());
  // The time differs from run to run, so it is checked for its type and removed before the exact
  // comparison.
  display.erase("at_ms");
  EXPECT_EQ(display, json::parse(R"({"kind":"display","session_id":"s","hdr":true,"refresh_hz":null,"rotation":90})"));
  EXPECT_EQ(host.events[1].second["end_reason"], "stopped");
  EXPECT_EQ(host.events[2].second["kind"], "usage_refresh_due");
  host::session_report::Translated translated;
  translated.mode = "chat";
  translated.output = "popup";
  seam.session_report({"s", translated});
  // An unset status is still sent, as an empty string, while an unset speaker is left out
  // altogether.
  EXPECT_EQ(host.events.back().second["result"]["translationStatus"], "");
  EXPECT_FALSE(host.events.back().second["result"].contains("speaker"));
}

TEST(OcrHostSeamAlone, WithNoEngineAliveNothingIsSent) {
  // This test uses no fixture, so no hooks are registered: questions give their empty defaults and
  // reports go nowhere.
  HookedOcrHost seam;
  EXPECT_TRUE(seam.monitors().empty());
  EXPECT_EQ(seam.frame_interest("s"), host::FrameInterest{});
  seam.session_report({"s", host::session_report::Ended{"stopped"}});  // no hooks: nothing happens
  EXPECT_EQ(host::ForegroundWindow::to_json(std::nullopt), nullptr);
}

}  // namespace
}  // namespace kavrel::capi
