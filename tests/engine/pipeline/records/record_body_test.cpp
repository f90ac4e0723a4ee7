// The utterance record's JSON: settings check, wall-clock window, the
// diagnostics of the recogniser and the body completed at sending.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/pipeline/loop/asr_message.h"
#include "engine/pipeline/records/record_body.h"

namespace kavrel::pipeline::records {
namespace {

using namespace std::chrono_literals;
using loop::AsrStreamMessage;

// Two unrelated clocks: kWall is Unix time in milliseconds, kNow a reading of the clock that
// stamps `created`. Only the difference between kNow and `created` is ever taken from the wall
// time, so the size of kNow itself does not matter.
constexpr std::uint64_t kWall = 1'700'000'000'000;
constexpr std::chrono::milliseconds kNow = 500'000ms;

// A final made exactly at kNow, so its age is 0. With 120 ms latency and no silence set, its
// window ends at kWall - 120 = 1699999999880 and starts 900 ms earlier, at 1699999998980; the
// expected bodies below hold these numbers.
AsrStreamMessage final_result(std::string text, std::uint32_t stream = 0) {
  AsrStreamMessage m;
  m.stream = stream;
  m.is_final = true;
  m.text = std::move(text);
  m.created = kNow;
  m.latency_ms = 120;
  m.speech_ms = 900;
  // Comes out again as "endpointing" in the diagnostics.
  m.trigger = "vad_endpoint";
  return m;
}

// Both limits are inclusive, and the message quotes the refused value, so the table pins its exact
// wording.
TEST(RecordSettings, AudioLimitIsChecked) {
  struct Case {
    std::uint32_t max_ms;
    const char* error;  // "" when accepted
  } cases[] = {
      {999, "`utterance_audio_max_ms` must be 1000..=60000, not 999"},
      {1000, ""},
      {60000, ""},
      {60001, "`utterance_audio_max_ms` must be 1000..=60000, not 60001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_ms);
    auto r = validate_settings(Level::Diagnostics, 2, c.max_ms);
    // error() may be read only when validation failed, so success is mapped to the empty string
    // the table uses for "accepted".
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
    if (r) {
      EXPECT_EQ(r->utterance_audio_max_ms, c.max_ms);
    }
  }
}

// The second setting is a widening scope: 0 covers no stream, 1 covers stream 0 only, and 2 covers
// stream 1 as well.
TEST(RecordSettings, AudioCoversStreams) {
  EXPECT_FALSE(audio_covers(Settings{Level::Public, 0, 15000}, 0));
  EXPECT_TRUE(audio_covers(Settings{Level::Public, 1, 15000}, 0));
  EXPECT_FALSE(audio_covers(Settings{Level::Public, 1, 15000}, 1));
  EXPECT_TRUE(audio_covers(Settings{Level::Public, 2, 15000}, 1));
}

// The end is wall time minus age, latency and end delay; the start is the end minus speech. For
// the first row 3000 + 400 + 200 = 3600, then 3600 + 2500 = 6100. The times are unsigned, so each
// subtraction has to stop at 0: with wall 4000 the end is 3400, and 5000 ms of speech would
// otherwise wrap to a huge start.
TEST(RecordWindow, SubtractsAgeLatencyEndDelayAndSpeech) {
  struct Case {
    const char* name;
    std::chrono::milliseconds created;
    std::uint32_t speech_ms;
    std::uint64_t wall;
    std::uint64_t start, end;
  } cases[] = {
      // 3 s old, latency 400, end delay 200, speech 2500.
      {"three seconds old", kNow - 3000ms, 2500, kWall, kWall - 6100, kWall - 3600},
      {"made in the future counts as now", kNow + 5000ms, 2500, kWall, kWall - 3100, kWall - 600},
      {"speech longer than the end stops at 0", kNow, 5000, 4000, 0, 3400},
      {"clock near the epoch stops at 0", kNow - 3000ms, 0, 1000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsrStreamMessage m = final_result("hi");
    // A `created` later than kNow gives a negative age, which counts as 0; only the 600 ms of
    // latency and end delay are then left to subtract.
    m.created = c.created;
    m.latency_ms = 400;
    m.silence_ms = 200;
    m.speech_ms = c.speech_ms;
    EXPECT_EQ(utterance_window(m, c.wall, kNow), std::make_pair(c.start, c.end));
  }
}

// Whole bodies are compared as text, so an added, missing or renamed key fails the test. A dropped
// utterance loses its top-level "text" at the public level but keeps it with diagnostics; the
// segments keep theirs in both.
TEST(RecordBody, PublicAndDiagnosticsBodies) {
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Level level;
    // Held as a plain number and cast later, which lets the table carry 7, expected to read
    // "empty".
    std::uint8_t outcome;
    std::uint32_t stream;
    std::string text;
    // When set, it fills in for the empty text at the top level and also appears as
    // "conf_gated_text"; when absent, that key is left out rather than written as null.
    std::optional<std::string> gated;
    bool measured;
    // Reaches the body only if it was measured and is a number: 0.5 unmeasured and NaN measured
    // both give null, and "confidence_measured" tells the two apart.
    float confidence;
    const char* expect;  // the body, keys in byte order
  } cases[] = {
      {"public translated", Level::Public, 0, 0, "hello", std::nullopt, true, 0.5F,
       R"({"end_ms":1699999999880,"language":null,"latency":{"asr_ms":120,"mt_ms":40,"speech_ms":900},)"
       R"("outcome":"translated","segments":[{"seg_id":0,"target_language":"de","text":"hello","translation":"hallo"}],)"
       R"("shown_message_id":null,"source":"microphone","start_ms":1699999998980,"stream_id":0,"text":"hello",)"
       R"("utterance_id":"u-1"})"},
      {"public dropped leaves the text out", Level::Public, 2, 1, "hello", std::nullopt, true, 0.5F,
       R"({"end_ms":1699999999880,"language":null,"latency":{"asr_ms":120,"mt_ms":40,"speech_ms":900},)"
       R"("outcome":"dropped","segments":[{"seg_id":0,"target_language":"de","text":"hello","translation":"hallo"}],)"
       R"("shown_message_id":null,"source":"desktop","start_ms":1699999998980,"stream_id":1,"utterance_id":"u-1"})"},
      {"diagnostics dropped keeps the text, gated text stands in", Level::Diagnostics, 2, 0, "", "hello", false,
       0.5F,
       R"({"diagnostics":{"asr":null,"conf_gated_text":"hello","confidence":null,"confidence_measured":false,)"
       R"("confidence_model":"transducer","endpointing":"vad_endpoint","lid_source":null,"trace":[],)"
       R"("trace_t0_ms":null,"trace_truncated":false},"end_ms":1699999999880,"language":null,)"
       R"("latency":{"asr_ms":120,"mt_ms":40,"speech_ms":900},"outcome":"dropped",)"
       R"("segments":[{"seg_id":0,"target_language":"de","text":"hello","translation":"hallo"}],)"
       R"("shown_message_id":null,"source":"microphone","start_ms":1699999998980,"stream_id":0,"text":"hello",)"
       R"("utterance_id":"u-1"})"},
      {"outcome 7 is empty, NaN confidence measured", Level::Diagnostics, 7, 0, "hello", std::nullopt, true, nan,
       R"({"diagnostics":{"asr":null,"confidence":null,"confidence_measured":true,)"
       R"("confidence_model":"transducer","endpointing":"vad_endpoint","lid_source":null,"trace":[],)"
       R"("trace_t0_ms":null,"trace_truncated":false},"end_ms":1699999999880,"language":null,)"
       R"("latency":{"asr_ms":120,"mt_ms":40,"speech_ms":900},"outcome":"empty",)"
       R"("segments":[{"seg_id":0,"target_language":"de","text":"hello","translation":"hallo"}],)"
       R"("shown_message_id":null,"source":"microphone","start_ms":1699999998980,"stream_id":0,"text":"hello",)"
       R"("utterance_id":"u-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsrStreamMessage m = final_result(c.text, c.stream);
    m.gated_text = c.gated;
    m.confidence_measured = c.measured;
    m.confidence = c.confidence;
    json::Value r = pending_record(m, "u-1", c.level, kWall, kNow);
    AsrCache cache;
    // No provenance, no source and an empty cache leave "asr" null, and the absent filter decision
    // adds no "filter" key. Public records have no diagnostics to attach to.
    if (c.level == Level::Diagnostics) attach_asr_diagnostics(r, cache, std::nullopt, {}, c.stream, std::nullopt);
    const std::vector<SegmentResult> segs = {{"hello", 0, "hallo", "de"}};
    // Completes the pending record with what is known only at sending: outcome, segments and
    // translation time. Without a trace the diagnostics keep an empty list, a null start time and
    // false for truncation.
    json::Value body = record_body(std::move(r), static_cast<Outcome>(c.outcome), segs, 40, std::nullopt);
    EXPECT_EQ(body.dump(), c.expect);
  }
}

// Segment 1 has no text and is left out, yet the third keeps seg_id 2: ids are carried over, not
// renumbered. A missing translation stays visible as null.
TEST(RecordBody, SegmentsAndTrace) {
  AsrStreamMessage m = final_result("one two three");
  // A detected language sets both "language" and the "auto_lid" source; without one, both are null
  // in the bodies above.
  m.detected_language = "en";
  m.confidence_measured = true;
  m.confidence = 0.75F;
  // Turns "confidence_model" into "ctc"; the default kind in the earlier cases gives "transducer".
  m.recogniser_kind = 2;
  json::Value r = pending_record(m, "u-2", Level::Diagnostics, kWall, kNow);
  const std::vector<SegmentResult> segs = {
      {"one", 0, "eins", "de"}, {"", 1, std::nullopt, "de"}, {"three", 2, std::nullopt, "de"}};
  // Only the second event has a value, so only it gets a "v" key.
  Trace trace{{{0, "asr_final", std::nullopt}, {35, "mt_done", 12U}}, kWall - 900, true};
  json::Value body = record_body(std::move(r), Outcome::Untranslated, segs, std::nullopt, trace);
  EXPECT_EQ(body["segments"].dump(),
            R"([{"seg_id":0,"target_language":"de","text":"one","translation":"eins"},)"
            R"({"seg_id":2,"target_language":"de","text":"three","translation":null}])");
  EXPECT_EQ(body["latency"]["mt_ms"], nullptr);
  const json::Value& d = body["diagnostics"];
  EXPECT_EQ(d["trace"].dump(), R"([{"k":"asr_final","t":0},{"k":"mt_done","t":35,"v":12}])");
  EXPECT_EQ(d["trace_t0_ms"], kWall - 900);
  EXPECT_EQ(d["trace_truncated"], true);
  // 0.75 has an exact binary form, so the float widened to a JSON double still compares equal.
  EXPECT_EQ(d["confidence"], 0.75);
  EXPECT_EQ(d["confidence_model"], "ctc");
  EXPECT_EQ(d["lid_source"], "auto_lid");
  EXPECT_EQ(body["language"], "en");
}

// On a public record the call does nothing, rather than creating a diagnostics object. On a
// diagnostics record an existing key is overwritten, here the "vad_endpoint" set from the trigger.
TEST(RecordBody, PutDiagnosticNeedsDiagnostics) {
  json::Value pub = pending_record(final_result("x"), "u", Level::Public, kWall, kNow);
  put_diagnostic(pub, "filter", json::Value{{"verdict", "keep"}});
  EXPECT_FALSE(pub.contains("diagnostics"));
  json::Value diag = pending_record(final_result("x"), "u", Level::Diagnostics, kWall, kNow);
  put_diagnostic(diag, "endpointing", "replaced");
  EXPECT_EQ(diag["diagnostics"]["endpointing"], "replaced");
}

// The missing backend and the infinite scale both have to come out as null, since JSON has no
// infinity.
AsrProvenance provenance() {
  return AsrProvenance{"zipformer-en", "streaming", std::nullopt, "silero",
                       DecodeDetails{"modified_beam_search", 4, true, std::numeric_limits<float>::infinity(), false}};
}

// The order of preference is provenance handed in, then the engine asked without waiting, then the
// stream's cached value, and last the engine asked with waiting. Fresh provenance is stored in the
// cache; a cached answer is marked "cached" in the record only, and the cache entry itself stays
// unmarked.
TEST(RecordAsr, SourcesOfTheAsrObject) {
  const std::string built =
      R"({"backend":null,"decode_method":"modified_beam_search","lm_scale":null,"lodr_used":false,)"
      R"("max_active_paths":4,"mode":"streaming","model_id":"zipformer-en","rnnlm_used":true,"vad_engine":"silero"})";
  const json::Value cached_value = json::Value{{"model_id", "older"}};
  struct Case {
    const char* name;
    bool given;
    int engine;  // -1 no engine; 0 busy; 1 free
    bool cached;
    std::string expect_asr;
    std::string expect_cache;  // "" : the stream has no cache entry
    int waits;
  } cases[] = {
      {"handed in", true, -1, false, built, built, 0},
      {"no provenance, no engine", false, -1, false, "null", "", 0},
      {"engine free", false, 1, false, built, built, 0},
      {"engine busy, cached", false, 0, true, R"({"cached":true,"model_id":"older"})", R"({"model_id":"older"})", 0},
      {"engine busy, nothing cached: waits", false, 0, false, built, built, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int waits = 0;
    ProvenanceSource source;
    if (c.engine >= 0) {
      // The outer optional says whether the engine answered at all, the inner one whether it has
      // provenance. An empty outer value therefore means "busy", not "nothing known".
      source = [&](std::uint32_t, bool wait) -> std::optional<std::optional<AsrProvenance>> {
        if (wait) ++waits;
        // A busy engine refuses only the call that does not wait, so the waiting call always
        // succeeds here and `waits` shows whether it was needed.
        if (c.engine == 0 && !wait) return std::nullopt;
        return std::optional<AsrProvenance>(provenance());
      };
    }
    AsrCache cache;
    // The cache is keyed by stream, and 1 is the stream passed below.
    if (c.cached) cache[1] = cached_value;
    json::Value r = pending_record(final_result("x", 1), "u", Level::Diagnostics, kWall, kNow);
    attach_asr_diagnostics(r, cache, c.given ? std::optional(provenance()) : std::nullopt, source, 1,
                           json::Value{{"verdict", "keep"}});
    EXPECT_EQ(r["diagnostics"]["asr"].dump(), c.expect_asr);
    EXPECT_EQ(r["diagnostics"]["filter"]["verdict"], "keep");
    // contains() is asked first because operator[] would insert an entry and hide that the stream
    // had none.
    EXPECT_EQ(cache.contains(1) ? cache[1].dump() : std::string(), c.expect_cache);
    EXPECT_EQ(waits, c.waits);
  }
}

}  // namespace
}  // namespace kavrel::pipeline::records
