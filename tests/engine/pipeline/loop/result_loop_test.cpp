#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "engine/pipeline/loop/router_input.h"
#include "loop_fixture.h"

namespace kavrel::pipeline::loop {
namespace {

using testing::Harness;
using testing::kWallStart;
using testing::result;

std::string id_at(std::uint32_t stream, std::uint64_t ms) { return format_message_id(stream, ms); }

struct Step {
  std::uint64_t advance_ms;
  AsrStreamMessage message;
  // The "asr-result" expected: kind, stream_id, source and the utterance id's timestamp.
  std::string kind;
  std::string source;
  std::uint64_t id_ms;
};

// Interims and finals of three streams interleaved: each stream keeps its own
// message id from its first result to its final, and the next result opens a
// new one.
TEST(ResultLoopEvents, InterleavedStreamsKeepTheirOwnMessageIds) {
  Harness h;
  const std::uint64_t t0 = kWallStart;
  const std::vector<Step> steps = {
      {0, result(0, false, "hello"), "Partial", "microphone", t0},
      {10, result(1, false, "good"), "Partial", "desktop", t0 + 10},
      {10, result(0, false, "hello there"), "Partial", "microphone", t0},
      {10, result(2, false, "watch"), "Partial", "desktop", t0 + 30},
      {10, result(1, true, "good game"), "Final", "desktop", t0 + 10},
      {10, result(0, true, "hello there friend"), "Final", "microphone", t0},
      {10, result(2, true, "watch out"), "Final", "desktop", t0 + 30},
      {10, result(1, false, "again"), "Partial", "desktop", t0 + 70},
      {10, result(0, true, "bye now"), "Final", "microphone", t0 + 80},
  };
  std::uint64_t now = t0;
  for (const auto& step : steps) {
    h.advance(step.advance_ms);
    now += step.advance_ms;
    h.loop->handle(step.message);
    const auto events = h.sink->named("asr-result");
    ASSERT_FALSE(events.empty());
    const json::Value& payload = events.back();
    SCOPED_TRACE(step.message.text);
    ASSERT_TRUE(payload.contains(step.kind));
    ASSERT_EQ(payload.size(), 1U);
    const json::Value& body = payload[step.kind];
    EXPECT_EQ(body["text"], step.message.text);
    EXPECT_EQ(body["stream_id"], step.message.stream);
    EXPECT_EQ(body["source"], step.source);
    EXPECT_EQ(body["timestamp_ms"], now);
    EXPECT_EQ(body["utterance_id"], id_at(step.message.stream, step.id_ms));
    EXPECT_EQ(body.contains("is_sentence_end"), step.message.is_final);
    EXPECT_EQ(body.contains("start_ms"), step.message.is_final);
    EXPECT_EQ(body.contains("end_ms"), step.message.is_final);
    if (step.message.is_final) {
      EXPECT_EQ(body["is_sentence_end"], true);
    }
  }
  EXPECT_EQ(h.sink->named("asr-result").size(), steps.size());
  // The later stages saw each message under the id its event carried.
  ASSERT_EQ(h.later->contexts.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(h.later->contexts[i].message_id, id_at(steps[i].message.stream, steps[i].id_ms));
  }
}

TEST(ResultLoopEvents, PayloadFieldsOfAFinal) {
  struct Case {
    const char* name;
    float confidence;
    std::uint64_t latency_ms;
    std::uint32_t silence_ms;
    std::uint32_t speech_ms;
    std::uint64_t age_ms;  // between the result's making and the event
    json::Value confidence_out;
    std::uint64_t end_ms;
    std::uint64_t start_ms;
  };
  const std::uint64_t t = kWallStart;
  const std::vector<Case> cases = {
      {"measured span", 0.5F, 300, 200, 1500, 100, 0.5, t - 600, t - 2100},
      {"nan confidence", std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0, nullptr, t, t},
      {"infinite confidence", std::numeric_limits<float>::infinity(), 0, 0, 0, 0, nullptr, t, t},
      {"span before the epoch clamps to 0", 1.0F, t + 5000, 5000, 100, 0, 1.0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.advance(10'000);
    AsrStreamMessage m = result(1, true, "gg well played", "en");
    m.confidence = c.confidence;
    m.latency_ms = c.latency_ms;
    m.silence_ms = c.silence_ms;
    m.speech_ms = c.speech_ms;
    m.created = h.time->monotonic() - std::chrono::milliseconds(c.age_ms);
    h.loop->handle(m);
    const json::Value body = h.sink->named("asr-result").at(0)["Final"];
    EXPECT_EQ(body["confidence"], c.confidence_out);
    EXPECT_EQ(body["detected_language"], "en");
    EXPECT_EQ(body["end_ms"], c.end_ms == 0 ? 0 : c.end_ms + 10'000);
    EXPECT_EQ(body["start_ms"], c.start_ms == 0 ? 0 : c.start_ms + 10'000);
  }
}

// A recogniser's final as the router sends it: its latency counts from the
// utterance's first audio. The loop's latency counts from the end point (at
// least 0), and the final's span ends the ending silence and the loop's latency
// before the result and is as long as the speech.
TEST(ResultLoopEvents, RouterFinalsSpanTheirSpeech) {
  const struct {
    const char* name;
    std::uint64_t first_audio_latency_ms;
    std::uint32_t speech_ms;
    std::uint32_t silence_ms;
    std::uint64_t latency_ms;
  } cases[] = {
      {"made after the end point", 3'600, 2'800, 600, 200},
      {"made at the end point", 3'400, 2'800, 600, 0},
      {"audio came faster than real time", 1'000, 2'800, 600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.advance(10'000);
    pipeline::intake::AsrStreamMessage sent;
    sent.stream = 1;
    sent.result.text = "gg well played";
    sent.result.is_final = true;
    sent.result.latency_ms = c.first_audio_latency_ms;
    sent.result.speech_ms = c.speech_ms;
    sent.result.silence_ms = c.silence_ms;
    sent.at = pipeline::intake::RouterClock::time_point(h.time->monotonic());
    const AsrStreamMessage m = from_router(sent);
    EXPECT_EQ(m.latency_ms, c.latency_ms);
    EXPECT_EQ(m.speech_ms, c.speech_ms);
    EXPECT_EQ(m.silence_ms, c.silence_ms);

    h.loop->handle(m);
    const json::Value body = h.sink->named("asr-result").at(0)["Final"];
    const auto now = body["timestamp_ms"].get<std::uint64_t>();
    const auto start = body["start_ms"].get<std::uint64_t>();
    const auto end = body["end_ms"].get<std::uint64_t>();
    EXPECT_LT(start, end);
    EXPECT_EQ(end - start, c.speech_ms);
    EXPECT_EQ(end, now - c.latency_ms - c.silence_ms);
  }
}

TEST(ResultLoopEvents, StreamsBeyondTheKnownOnesAreDesktopResults) {
  Harness h;
  h.loop->handle(result(7, false, "who is there"));
  const json::Value body = h.sink->named("asr-result").at(0)["Partial"];
  EXPECT_EQ(body["stream_id"], 7);
  EXPECT_EQ(body["source"], "desktop");
  EXPECT_EQ(body["detected_language"], nullptr);
  const auto events = h.recorded();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().stream, "desktop");
}

TEST(ResultLoopEvents, RecorderGetsTriggerAndConfidenceOnlyWhenMeasured) {
  Harness h;
  AsrStreamMessage partial = result(0, false, "nice");
  partial.trigger = "endpoint";
  partial.speech_ms = 800;
  partial.silence_ms = 120;
  h.loop->handle(partial);
  AsrStreamMessage final_result = result(0, true, "nice shot", "en");
  final_result.confidence_measured = true;
  final_result.latency_ms = 40;
  h.loop->handle(final_result);

  const auto events = h.recorded();
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.type);
  ASSERT_GE(types.size(), 4U);
  EXPECT_EQ(types[0], "asr_trigger");
  EXPECT_EQ(types[1], "asr_partial");
  EXPECT_EQ(types[2], "asr_trigger");
  EXPECT_EQ(types[3], "asr_final");
  EXPECT_EQ(events[0].trigger, "endpoint");
  EXPECT_EQ(events[0].speech_ms, 800U);
  EXPECT_EQ(events[0].silence_ms, 120U);
  EXPECT_FALSE(events[1].confidence.has_value());
  EXPECT_EQ(events[3].confidence, 0.75F);
  EXPECT_EQ(events[3].latency_ms, 40U);
}

// Finals that come again or without an interim: each final completes its own
// message, so a repeated final is a new message with a new id, and a final of
// one stream leaves another stream's open message alone.
TEST(ResultLoopEvents, DuplicateAndUnannouncedFinals) {
  Harness h;
  h.loop->handle(result(0, false, "left side"));
  h.advance(5);
  h.loop->handle(result(1, true, "they are pushing"));
  h.advance(5);
  h.loop->handle(result(1, true, "they are pushing"));
  h.advance(5);
  h.loop->handle(result(0, true, "left side now"));

  const auto events = h.sink->named("asr-result");
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[1]["Final"]["utterance_id"], id_at(1, kWallStart + 5));
  EXPECT_EQ(events[2]["Final"]["utterance_id"], id_at(1, kWallStart + 10));
  EXPECT_EQ(events[3]["Final"]["utterance_id"], id_at(0, kWallStart));
  EXPECT_FALSE(h.loop->message_ids().has(0));
  EXPECT_FALSE(h.loop->message_ids().has(1));
}

TEST(ResultLoopEvents, BlankTextsNeverReachTheEvent) {
  Harness h;
  h.loop->handle(result(0, false, "push"));
  ASSERT_TRUE(h.loop->message_ids().has(0));

  AsrStreamMessage gated = result(1, false, " \t ");
  gated.gated_text = "maybe";
  // Ideographic and no-break spaces are white space too.
  const std::vector<AsrStreamMessage> blanks = {result(1, false, ""), result(1, false, "  \n"),
                                                result(1, false, "\u3000\u00A0"), gated, result(0, true, "   ")};
  for (const auto& m : blanks) h.loop->handle(m);

  EXPECT_EQ(h.sink->named("asr-result").size(), 1U);
  EXPECT_EQ(h.later->calls, (std::vector<std::string>{"process push", "gated maybe", "finalize 0 open"}));
  // The finalize marker closed stream 0's message: its next result opens a new one.
  EXPECT_FALSE(h.loop->message_ids().has(0));
  h.advance(50);
  h.loop->handle(result(0, false, "again"));
  EXPECT_EQ(h.sink->named("asr-result").back()["Partial"]["utterance_id"], id_at(0, kWallStart + 50));
}

// What a recognizer writes for noise is no speech: a caption, music notes or lone filler makes no
// "asr-result", reaches no later stage and no voice out, counts no speech; held back by the
// confidence gate it is not dispatched either. A final of it without voiced speech closes the open
// message as a blank final does, and captions inside real words leave only the words.
TEST(ResultLoopEvents, NonSpeechTextsAreNoResults) {
  Harness h;
  h.loop->handle(result(0, false, "push"));
  AsrStreamMessage gated = result(1, false, "");
  gated.gated_text = "(upbeat music)";
  for (const auto& m : {result(1, false, "[Music]"), result(1, true, "(BANG)"), result(2, false, "\u266A\u266A"),
                        result(2, true, "Thank you."), gated, result(0, true, "*gunshot* you")}) {
    h.loop->handle(m);
  }
  EXPECT_EQ(h.sink->named("asr-result").size(), 1U);
  EXPECT_TRUE(h.voice_out->submitted.empty());
  EXPECT_TRUE(h.speech->calls.empty());
  EXPECT_EQ(h.later->calls,
            (std::vector<std::string>{"process push", "finalize 1 none", "finalize 2 none", "finalize 0 open"}));

  h.loop->handle(result(0, true, "[Music] Enemy [gunshot] on the left!"));
  const auto events = h.sink->named("asr-result");
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events.back()["Final"]["text"], "Enemy on the left!");
  EXPECT_EQ(h.later->calls.back(), "process Enemy on the left!");
  EXPECT_TRUE(h.later->held.empty());
}

// A final of only filler or captions whose utterance the voice detector heard as speech (a callout
// the recognizer wrote as "Thank you.") ends as a final the confidence gate held back: a final
// marker carrying what the recognizer wrote, which the stages turn into the line saying speech was
// heard; still no "asr-result", no voice out, no speech counted. So does a voiced final with no
// text at all. Without voiced speech, or as an interim, it leaves nothing.
TEST(ResultLoopEvents, AVoicedFinalOfOnlyFillerEndsHeldBack) {
  struct Case {
    const char* name;
    bool is_final;
    std::string text;
    std::optional<std::string> gated;
    std::uint32_t speech_ms;
    std::vector<std::string> held;
  };
  const std::vector<Case> cases = {
      {"filler", true, "Thank you.", std::nullopt, 600, {"1 Thank you."}},
      {"caption", true, "(gunshot)", std::nullopt, 450, {"1 (gunshot)"}},
      {"gated filler", true, "", "you", 600, {"1 you"}},
      {"gated words", true, "", "Flank right", 600, {"1 Flank right"}},
      {"filler without voice", true, "Thank you.", std::nullopt, 0, {}},
      {"gated caption without voice", true, "", "[Music]", 0, {}},
      {"interim filler", false, "Thank you.", std::nullopt, 600, {}},
      // The recognizer made nothing of a voiced utterance: speech not made out as well.
      {"voiced blank final", true, "", std::nullopt, 600, {"1 "}},
      {"blank final without voice", true, "", std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    AsrStreamMessage m = result(1, c.is_final, c.text);
    m.gated_text = c.gated;
    m.speech_ms = c.speech_ms;
    h.loop->handle(m);
    EXPECT_EQ(h.later->held, c.held);
    EXPECT_TRUE(h.sink->named("asr-result").empty());
    EXPECT_TRUE(h.voice_out->submitted.empty());
    EXPECT_TRUE(h.speech->calls.empty());
  }
}

// Each final with text reports its stream and speech duration to the metrics; interims, blank
// finals (finalize markers) and record-only messages report nothing.
TEST(ResultLoopEvents, FinalsWithTextReportTheirSpeech) {
  Harness h;
  const auto with_speech = [](AsrStreamMessage m, std::uint32_t speech_ms) {
    m.speech_ms = speech_ms;
    return m;
  };
  AsrStreamMessage record_only = with_speech(result(1, true, "kept aside"), 900);
  record_only.kind = kResultKind + 1;
  for (const auto& m : {with_speech(result(0, false, "hel"), 300), with_speech(result(0, true, "hello there"), 1200),
                        with_speech(result(1, true, " \t "), 700), record_only,
                        with_speech(result(1, true, "good game"), 2400)}) {
    h.loop->handle(m);
  }
  EXPECT_EQ(h.speech->calls, (std::vector<std::string>{"0:1200", "1:2400"}));
}

TEST(ResultLoopEvents, RecordOnlyMessagesLeaveTheUtteranceAlone) {
  Harness h;
  h.loop->handle(result(0, false, "rotate"));
  AsrStreamMessage record = result(0, true, "record");
  record.kind = 1;
  h.loop->handle(record);
  EXPECT_TRUE(h.loop->message_ids().has(0));
  EXPECT_EQ(h.sink->named("asr-result").size(), 1U);
  EXPECT_EQ(h.later->calls.back(), "record_only record");
  h.loop->handle(result(0, false, "rotate now"));
  EXPECT_EQ(h.sink->named("asr-result").back()["Partial"]["utterance_id"], id_at(0, kWallStart));
}

TEST(ResultLoopStages, LabelRepairAndCleanUpRunBeforeTheEvent) {
  Harness h;
  h.languages->recognition.replace({"ja", "en"});
  // An "en" label on kana becomes the pair's other language.
  h.loop->handle(result(1, true, "こんにちは", "en"));
  EXPECT_EQ(h.sink->named("asr-result").at(0)["Final"]["detected_language"], "ja");

  // Right after a final, an interim that repeats it is dropped by the clean-up.
  h.loop->handle(result(0, true, "go go go", "en"));
  h.advance(50);
  h.loop->handle(result(0, false, "go go go", "en"));
  EXPECT_EQ(h.sink->named("asr-result").size(), 2U);
  const auto events = h.recorded();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "stale_partial_filtered");
}

TEST(ResultLoopStages, WithoutAHostNothingIsEmittedOrProcessed) {
  Harness h(/*with_host=*/false);
  h.loop->handle(result(0, false, "hello"));
  h.loop->handle(result(0, true, "hello", "en"));
  EXPECT_TRUE(h.sink->list.empty());
  EXPECT_TRUE(h.voice_out->submitted.empty());
  // The language decision still ran: the native-language final is not translated.
  EXPECT_EQ(h.later->calls, (std::vector<std::string>{"drop_tail 0"}));
  EXPECT_TRUE(h.loop->same_language_notice_consumed());
}

TEST(ResultLoopRun, ChannelOrderThenEndAndNothingAfter) {
  auto runtime = runtime::Runtime::create();
  ASSERT_TRUE(runtime);
  Harness h;
  auto [tx, rx] = runtime::unbounded_channel<AsrStreamMessage>();
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(result(i, true, "final " + std::to_string(i))));
  {
    auto moved = std::move(tx);
  }
  ASSERT_TRUE((*runtime)->block_on(h.loop->run(std::move(rx))));

  const auto events = h.sink->named("asr-result");
  ASSERT_EQ(events.size(), 3U);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(events[i]["Final"]["stream_id"], i);
  EXPECT_EQ(h.later->calls.back(), "abort_jobs");
  EXPECT_EQ(h.voice_out->stops, 1);

  const std::size_t before = h.sink->list.size();
  h.loop->handle(result(0, true, "late"));
  h.loop->end();
  EXPECT_EQ(h.sink->list.size(), before);
  EXPECT_EQ(h.voice_out->stops, 1);
}

}  // namespace
}  // namespace kavrel::pipeline::loop
