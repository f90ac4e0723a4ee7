// Emission of a result's segments: the event per changed segment, the final
// flag, metrics and voice out once per segment, the shown-segments table.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/time_source.h"
#include "engine/pipeline/emit/emit_result.h"
#include "engine/pipeline/tasks/segment_tasks.h"
#include "engine/timeline/timeline.h"
#include "tests/engine/pipeline/loop/loop_fixture.h"

namespace kavrel::pipeline::emit {
namespace {

using loop::testing::KeptEvents;

// Keeps each call as text, so that a test compares whole vectors and an extra or repeated hand-off
// shows up as a mismatch.
class KeptTranslationMetrics final : public tasks::TranslationMetrics {
 public:
  void mt_latency(std::chrono::milliseconds) override {}
  void final_translated(std::uint32_t stream, const std::optional<std::string>& mode,
                        const std::optional<std::string>& domain) override {
    // An absent mode is written as "null" and an absent domain as "-": stream 1 with only the
    // domain "gaming:chess" gives "1|null|gaming:chess".
    finals.push_back(std::to_string(stream) + "|" + mode.value_or("null") + "|" + domain.value_or("-"));
  }
  void utterance_translated(std::string_view id) override { utterances.emplace_back(id); }
  std::vector<std::string> finals;
  std::vector<std::string> utterances;
};

// A voice-out binding that speaks everything in whatever was translated.
class KeptVoiceOut final : public tasks::VoiceOutLanguageBinding {
 public:
  std::optional<std::string> voice_out_language() const override { return "follow"; }
  // Accepting every segment means that an empty `spoken` list was decided by the emission code,
  // never by this filter.
  bool speaks_segment(std::string_view, std::uint32_t) const override { return true; }
  std::uint64_t state_value() const override { return 0; }
  void send(tasks::SpeakRequest r) override {
    // Segment 0 of "u0" translated to German reads "u0#0 hallo da.|de": the language is the
    // request's own, not the "follow" returned above.
    spoken.push_back(r.utterance_id + "#" + std::to_string(r.segment) + " " + r.text + "|" + r.language);
  }
  std::vector<std::string> spoken;
};

// `frozen` ends up in `committed`, the flag that the events report as asrFinal.
Segment seg(std::uint32_t index, std::string text, std::string translation, bool frozen) {
  Segment s;
  s.index = index;
  s.text = std::move(text);
  s.translation = std::move(translation);
  s.committed = frozen;
  return s;
}

// One emission set-up whose shown table lives across calls of `run`, so a second call is compared
// with what the first one showed. `time` has to stay declared before `timeline`, because the
// timeline's clock copies that pointer while the members are being initialised.
struct Fixture {
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  timeline::Timeline timeline{timeline::Timeline::Clock{
      [t = time] { return std::chrono::steady_clock::time_point(t->monotonic()); }, [] { return 1'700'000'000'000ULL; }}};
  KeptEvents sink;
  std::shared_ptr<KeptTranslationMetrics> metrics = std::make_shared<KeptTranslationMetrics>();
  std::shared_ptr<KeptVoiceOut> voice = std::make_shared<KeptVoiceOut>();
  EmitPorts ports;
  ShownSegments shown;

  Fixture() {
    ports.metrics = metrics;
    ports.voice_out.binding = voice;
    ports.voice_out.time = time;
    // A plain pointer into this fixture: the ports must not be used after the fixture is gone.
    ports.timeline = &timeline;
    // Both utterance ids used by the tests are entered before any emission, so that `emit_stages`
    // has an entry to look up.
    for (const char* id : {"u0", "u1"}) timeline.record_asr_event(id, 0, false, 0, 0, 0);
  }

  // Emits and returns the "message" objects sent by this call.
  std::vector<json::Value> run(EmitRequest r) {
    // The sink gathers the events of all calls, so the size before the call marks where this
    // call's own events start.
    const std::size_t before = sink.list.size();
    emit_result(&sink, ports, r, shown);
    std::vector<json::Value> out;
    for (std::size_t i = before; i < sink.list.size(); ++i) {
      // EXPECT and not ASSERT, since a fatal assertion returns without a value and can't be used
      // in a function that returns a vector.
      EXPECT_EQ(sink.list[i].name, "translation-result");
      out.push_back(sink.list[i].payload["message"]);
    }
    return out;
  }

  // Lists the emission entries of an utterance's timeline in order, each as stage and segment
  // index, such as "emit_partial 1". An unknown id gives an empty list, which then fails the
  // comparison in the test.
  std::vector<std::string> emit_stages(const std::string& id) const {
    std::vector<std::string> out;
    const auto snap = timeline.lookup(id);
    if (!snap) return out;
    for (const auto& e : snap->events)
      if (e.stage.starts_with("emit_")) out.push_back(e.stage + " " + std::to_string(e.b));
    return out;
  }
};

// The request keeps the address of `pending`, so the caller's set must be a named variable that
// outlives the emission; a temporary would be gone before `run` reads it.
EmitRequest request(std::uint32_t stream, const std::vector<Segment>& segments, const std::set<std::uint32_t>& pending,
                    const char* id = "u0") {
  EmitRequest r;
  r.stream = stream;
  r.utterance_id = id;
  r.timestamp_ms = 1'700'000'000'500;
  r.source_language = "en";
  r.target_language = "de";
  r.segments = segments;
  r.pending = &pending;
  return r;
}

TEST(EmitResult, EventCarriesTheSegmentAndTheCallsValues) {
  Fixture f;
  const std::vector<Segment> segments{seg(3, "Good game.", "Gutes Spiel.", true)};
  const std::set<std::uint32_t> none;
  EmitRequest r = request(1, segments, none);
  // One half is exact in binary, so the float compares equal to the parsed 0.5 after widening to
  // double.
  r.confidence = 0.5F;
  r.domain = "gaming:chess";
  const auto sent = f.run(r);
  ASSERT_EQ(sent.size(), 1U);
  // Comparing the whole object also catches keys that should be absent, such as processingMode
  // when nothing was skipped. Key order plays no part in this comparison.
  EXPECT_EQ(sent[0], json::Value::parse(R"({
    "id": "u0-seg-3", "utteranceId": "u0", "timestamp": 1700000000500, "source": "desktop",
    "speaker": null, "speakerColor": null, "originalText": "Good game.", "originalLanguage": "en",
    "translatedText": "Gutes Spiel.", "targetLanguage": "de", "isFinal": true, "asrFinal": true,
    "confidence": 0.5, "domainUsed": "gaming:chess"})"));
  // The final is counted although the desktop stream is not spoken: metrics and voice-out are
  // separate decisions.
  EXPECT_EQ(f.metrics->finals, (std::vector<std::string>{"1|null|gaming:chess"}));
  EXPECT_TRUE(f.voice->spoken.empty()) << "desktop segments are never spoken";

  // Without a measured confidence the key is null; the microphone is named.
  const auto mic = f.run(request(0, segments, none));
  // The same segment of the same utterance goes out again because the shown table is keyed by
  // stream and segment index: {0, 3} is new although {1, 3} is already there.
  ASSERT_EQ(mic.size(), 1U);
  EXPECT_TRUE(mic[0]["confidence"].is_null());
  EXPECT_EQ(mic[0]["source"], "microphone");
}

// A segment is final once it is committed and its index is no longer pending. The hand-off to
// metrics and voice-out asks for more: no skip reason, a translation that isn't blank, and a
// target other than the source. The last four cases each break one of these or carry a skip
// reason, and stay final without a hand-off.
TEST(EmitResult, FinalFlagAndFirstFinalHandOff) {
  struct Case {
    const char* name;
    Segment segment;
    bool pending;
    std::optional<std::string_view> skip;
    const char* target;
    bool is_final;
    bool handed_off;
  } cases[] = {
      {"live tail", seg(0, "hello th", "hallo d", false), false, {}, "de", false, false},
      {"frozen, translation awaited", seg(0, "hello there.", "hallo da.", true), true, {}, "de", false, false},
      {"frozen, translated", seg(0, "hello there.", "hallo da.", true), false, {}, "de", true, true},
      {"same-language bypass", seg(0, "hallo da.", "hallo da.", true), false, "same_language_bypass", "de", true,
       false},
      {"transcription only", seg(0, "hello there.", "hello there.", true), false, "transcription_only", "de", true,
       false},
      {"blank translation", seg(0, "hello there.", " \t", true), false, {}, "de", true, false},
      {"source is the target", seg(0, "hello there.", "hello there.", true), false, {}, "en", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case starts with an empty shown table; otherwise a repeated text and flag
    // could be held back as unchanged.
    Fixture f;
    const std::vector<Segment> segments{c.segment};
    // Each case's segment has index 0, so a set holding 0 marks it as awaiting its translation.
    const std::set<std::uint32_t> pending = c.pending ? std::set<std::uint32_t>{0} : std::set<std::uint32_t>{};
    EmitRequest r = request(0, segments, pending);
    r.skip_reason = c.skip;
    r.target_language = c.target;
    const auto sent = f.run(r);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["isFinal"], c.is_final);
    // asrFinal follows the committed flag alone: a frozen segment whose translation is awaited has
    // asrFinal true and isFinal false.
    EXPECT_EQ(sent[0]["asrFinal"], c.segment.committed);
    if (c.skip) {
      EXPECT_EQ(sent[0]["processingMode"], *c.skip);
    }
    // The timeline stage follows isFinal, not asrFinal, so the awaited case is still an
    // "emit_partial".
    EXPECT_EQ(f.emit_stages("u0"), (std::vector<std::string>{c.is_final ? "emit_final 0" : "emit_partial 0"}));
    EXPECT_EQ(f.metrics->utterances.size(), c.handed_off ? 1U : 0U);
    EXPECT_EQ(f.voice->spoken,
              c.handed_off ? std::vector<std::string>{"u0#0 hallo da.|de"} : std::vector<std::string>{});
  }
}

// The steps share one fixture and depend on their order, as each is compared with the table the
// previous ones left behind.
TEST(EmitResult, OnlyChangedSegmentsAreSentAndAFinalIsHandedOffOnce) {
  Fixture f;
  const std::set<std::uint32_t> none;
  const std::set<std::uint32_t> first_pending{0};
  struct Step {
    std::vector<Segment> segments;
    const std::set<std::uint32_t>* pending;
    std::vector<std::string> sent;  // id isFinal translatedText
  } steps[] = {
      {{seg(0, "gg wp", "gg", false)}, &none, {"u0-seg-0 0 gg"}},
      {{seg(0, "gg wp", "gg", false)}, &none, {}},
      {{seg(0, "gg wp all.", "gg an alle.", false)}, &none, {"u0-seg-0 0 gg an alle."}},
      // Frozen but its translation is awaited: the shown text stays, the flag too.
      {{seg(0, "gg wp all.", "gg an alle.", true), seg(1, "rematch", "", false)}, &first_pending,
       {"u0-seg-1 0 "}},
      {{seg(0, "gg wp all.", "GG an alle.", true), seg(1, "rematch", "", false)}, &none, {"u0-seg-0 1 GG an alle."}},
      // A later change of a final segment is sent but not handed off again.
      {{seg(0, "gg wp all.", "GG, an alle.", true), seg(1, "rematch?", "Revanche?", false)}, &none,
       {"u0-seg-0 1 GG, an alle.", "u0-seg-1 0 Revanche?"}},
      {{seg(0, "gg wp all.", "GG, an alle.", true), seg(1, "rematch?", "Revanche?", false)}, &none, {}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    std::vector<std::string> sent;
    for (const auto& m : f.run(request(0, steps[i].segments, *steps[i].pending)))
      sent.push_back(m["id"].get<std::string>() + " " + (m["isFinal"].get<bool>() ? "1 " : "0 ") +
                     m["translatedText"].get<std::string>());
    // In step 3 segment 0 only becomes frozen while still pending, so text and flag are as shown
    // and just segment 1 is sent, with an empty translation. In step 4 the set is empty, the flag
    // turns to 1 and segment 0 goes out again.
    EXPECT_EQ(sent, steps[i].sent);
  }
  // One entry although segment 0 was sent as final twice, in steps 4 and 5.
  EXPECT_EQ(f.metrics->finals, (std::vector<std::string>{"0|null|-"}));
  EXPECT_EQ(f.metrics->utterances, (std::vector<std::string>{"u0"}));
  // The spoken text is the one of the first final; the comma added in step 5 reaches the host but
  // is not spoken.
  EXPECT_EQ(f.voice->spoken, (std::vector<std::string>{"u0#0 GG an alle.|de"}));
  // One entry per event sent: one each from steps 0, 2, 3 and 4, two from step 5, none from the
  // unchanged steps 1 and 6.
  EXPECT_EQ(f.emit_stages("u0"), (std::vector<std::string>{"emit_partial 0", "emit_partial 0", "emit_partial 1",
                                                           "emit_final 0", "emit_final 0", "emit_partial 1"}));
  // The key is stream, then segment; the entry holds the text and final flag last sent.
  EXPECT_EQ(f.shown.at({0, 0}), (ShownSegment{"GG, an alle.", true}));
}

TEST(EmitResult, ForgettingAStreamLeavesTheOthers) {
  Fixture f;
  const std::vector<Segment> segments{seg(0, "hi.", "hallo.", true), seg(1, "go", "los", false)};
  const std::set<std::uint32_t> none;
  // Three streams with two segments each fill six entries. Segment 0 is final on every stream,
  // which makes three counted finals; segment 1 isn't committed and adds none.
  for (std::uint32_t stream : {0U, 1U, 2U}) f.run(request(stream, segments, none, "u1"));
  forget_stream(f.shown, 1);
  EXPECT_EQ(f.shown.size(), 4U);
  EXPECT_FALSE(f.shown.contains({1, 0}));
  EXPECT_FALSE(f.shown.contains({1, 1}));

  // Stream 0 kept its entries, so the same request has nothing new to send.
  EXPECT_TRUE(f.run(request(0, segments, none, "u1")).empty());
  EXPECT_EQ(f.run(request(1, segments, none, "u1")).size(), 2U);
  // Forgotten, stream 1's first final is counted again: that is a new utterance's.
  EXPECT_EQ(f.metrics->finals.size(), 4U);
}

}  // namespace
}  // namespace kavrel::pipeline::emit
