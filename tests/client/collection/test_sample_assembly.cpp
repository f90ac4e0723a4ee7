// The training sample of a translated utterance record and the builders it uses.

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/collection/sample_assembly.h"

namespace kavrel::client::collection::record {
namespace {

using json::Value;

UtteranceRecord read_record(const std::string& text) {
  auto r = json::from_text<UtteranceRecord>(text);
  EXPECT_TRUE(r) << r.error().text();
  return r.value_or(UtteranceRecord{});
}

// A translated record; `extra` is spliced in before the closing brace.
std::string translated(const std::string& extra = "", int stream = 0) {
  return R"({"utterance_id":"u1","outcome":"translated","text":" hola amigo ","stream_id":)" + std::to_string(stream) +
         ","
         R"("segments":[{"seg_id":0,"translation":"hi ","target_language":"en"},{"seg_id":1,"translation":" friend"}],)"
         R"("start_ms":5000,"latency":{"asr_ms":120,"mt_ms":80,"speech_ms":900})" +
         extra + "}";
}

const TranslationFacts kFacts{"cloud", "es", "gaming"};

struct Built {
  std::optional<PendingSample> sample;
  Value metadata;  // the metadata as written
};

Built build(const std::string& text, std::optional<TranslationFacts> facts = kFacts, ClipChoice clip = {"clip-1", {}, "vad"},
            SessionStamp stamp = {}, AppFacts app = {}) {
  static std::atomic<std::uint32_t> counter{0};
  Built b;
  b.sample = translated_sample(read_record(text), facts, clip, stamp, counter, app);
  if (b.sample && b.sample->collection_metadata) b.metadata = json::to_value(*b.sample->collection_metadata);
  return b;
}

TEST(SampleAssembly, UtterancesThatGiveNoSample) {
  struct Case {
    const char* name;
    std::string text;
    bool with_facts;
  };
  const std::vector<Case> cases = {
      {"untranslated with translated segments",
       R"({"utterance_id":"u","outcome":"untranslated","text":"a","segments":[{"translation":"b","target_language":"en"}]})",
       true},
      {"a dropped utterance",
       R"({"utterance_id":"u","outcome":"dropped","text":"a","segments":[{"translation":"b","target_language":"en"}]})",
       true},
      {"an outcome word the application does not know",
       R"({"utterance_id":"u","outcome":"retried","text":"a","segments":[{"translation":"b","target_language":"en"}]})",
       true},
      {"no translation facts", translated(), false},
      {"no target language",
       R"({"utterance_id":"u","outcome":"translated","text":"a","segments":[{"translation":"b"},{"translation":"c"}]})",
       true},
      {"a text of spaces only",
       R"({"utterance_id":"u","outcome":"translated","text":"   ","segments":[{"translation":"b","target_language":"en"}]})",
       true},
      {"no text",
       R"({"utterance_id":"u","outcome":"translated","segments":[{"translation":"b","target_language":"en"}]})", true},
      {"blank translations",
       R"({"utterance_id":"u","outcome":"translated","text":"a","segments":[{"translation":" ","target_language":"en"}]})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(build(c.text, c.with_facts ? std::optional(kFacts) : std::nullopt).sample);
  }
}

AppFacts game_facts() {
  AppFacts app;
  app.app_id = "game-7";
  app.app_process = "game.exe";
  app.gaming_mode_active = true;
  return app;
}

TEST(SampleAssembly, ATranslatedUtteranceBecomesASampleWithItsMetadata) {
  const auto b = build(translated(R"(,"diagnostics":{"confidence":0.75,"endpointing":"silence","lid_source":"auto_lid",)"
                                  R"("asr":{"model_id":"m1","mode":"streaming","backend":"local"}})"),
                       kFacts, {"clip-1", "parked-1", "vad"}, {}, game_facts());
  ASSERT_TRUE(b.sample);
  const PendingSample& s = *b.sample;
  EXPECT_EQ(s.sample_id, "clip-1");
  EXPECT_EQ(s.source_text, " hola amigo ");  // as received
  EXPECT_EQ(s.translated_text, "hi friend");
  EXPECT_EQ(s.source_lang, "es");
  EXPECT_EQ(s.target_lang, "en");
  EXPECT_EQ(s.processing_mode, "cloud");
  EXPECT_EQ(s.domain, "gaming");
  EXPECT_EQ(s.mt_latency_ms, 80U);
  EXPECT_EQ(s.queued_at, 0U);
  Value m = b.metadata;
  ASSERT_TRUE(m.contains("platform"));
  m.erase("platform");
  EXPECT_EQ(m, Value::parse(R"({"app_id":"game-7","app_process":"game.exe","app_recognized":true,
    "asr_confidence":0.75,"asr_latency_ms":120,"asr_mode":"streaming","asr_model_id":"m1","audio_duration_ms":900,
    "audio_sample_rate":16000,"audio_source":"mic","endpointing_reason":"silence","extra":{"asr_backend":"local"},
    "gaming_mode_active":true,"input_modality":"voice","is_streaming_partial":false,"npc_profile_active":false,
    "segment_kind":"final","selection_reason":"vad","source_lang_origin":"auto_lid"})"));
  // Written as a JSON value: the keys in byte order.
  EXPECT_TRUE(json::dump(b.metadata).value().starts_with(R"({"app_id":"game-7","app_process":"game.exe",)"));
}

TEST(SampleAssembly, StreamConfidenceIdentifiersAndTheUntimedMode) {
  // A desktop stream; the confidence clamped both ways or left out.
  struct Case {
    std::string diagnostics;
    Value confidence;  // null: no key
  };
  const std::vector<Case> cases = {{R"(,"diagnostics":{"confidence":1.7})", 1.0},
                                   {R"(,"diagnostics":{"confidence":-0.2})", 0.0},
                                   {R"(,"diagnostics":{})", nullptr},
                                   {"", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diagnostics);
    const auto b = build(translated(c.diagnostics, 2));
    ASSERT_TRUE(b.sample);
    EXPECT_EQ(b.metadata["audio_source"], "desktop");
    EXPECT_EQ(b.metadata.contains("asr_confidence") ? b.metadata["asr_confidence"] : Value(nullptr), c.confidence);
  }
  // The identifier: the captured clip, else the parked one, else a new UUID.
  EXPECT_EQ(build(translated(), kFacts, {std::nullopt, "parked-1", std::nullopt}).sample->sample_id, "parked-1");
  const std::string fresh = build(translated(), kFacts, {}).sample->sample_id;
  ASSERT_EQ(fresh.size(), 36U);
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(fresh, build(translated(), kFacts, {}).sample->sample_id);
  // No selection reason without one.
  EXPECT_FALSE(build(translated(), kFacts, {}).metadata.contains("selection_reason"));
  // The untimed processing mode reports neither latency.
  const auto untimed = build(translated(), TranslationFacts{std::string(kUntimedMode), "es", std::nullopt});
  ASSERT_TRUE(untimed.sample);
  EXPECT_FALSE(untimed.sample->mt_latency_ms);
  EXPECT_FALSE(untimed.metadata.contains("asr_latency_ms"));
  EXPECT_EQ(untimed.metadata["audio_duration_ms"], 900);
}

TEST(SampleAssembly, SamplesOfOneCollectionSessionCountUpFromItsCounter) {
  std::atomic<std::uint32_t> counter{0};
  const SessionStamp stamp{"9f1c4e0a-0000-4000-8000-000000000000", -300};
  std::vector<Value> seen;
  for (int i = 0; i < 3; ++i) {
    auto s = translated_sample(read_record(translated()), kFacts, {}, stamp, counter, {});
    ASSERT_TRUE(s);
    seen.push_back(json::to_value(*s->collection_metadata));
  }
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i]["seq_in_session"], i);
    EXPECT_EQ(seen[i]["session_id"], stamp.session_id.value());
    EXPECT_EQ(seen[i]["client_tz_offset"], -300);
  }
  // Outside a collection session the counter is left alone and no session keys are written.
  auto outside = translated_sample(read_record(translated()), kFacts, {}, {}, counter, {});
  ASSERT_TRUE(outside);
  const Value m = json::to_value(*outside->collection_metadata);
  EXPECT_FALSE(m.contains("seq_in_session"));
  EXPECT_FALSE(m.contains("session_id"));
  EXPECT_EQ(counter.load(), 3U);
}

TEST(SampleAssembly, TheTimelineOfTheTrace) {
  const auto with_trace = build(translated(R"(,"diagnostics":{"trace":[{"t":0,"k":"vad"},{"t":12,"k":"asr","v":3}]})"));
  ASSERT_TRUE(with_trace.sample);
  EXPECT_EQ(with_trace.metadata["extra"]["timeline"],
            Value::parse(R"({"ev":[[0,"vad",null],[12,"asr",3]],"t0_ms":5000,"truncated":false})"));
  // No trace, no timeline.
  EXPECT_FALSE(build(translated()).metadata.contains("extra"));

  struct Case {
    std::size_t events;
    std::optional<std::uint64_t> t0;
    std::optional<bool> flag;
    bool truncated;
    std::uint64_t t0_ms;
  };
  const std::vector<Case> cases = {{64, std::nullopt, std::nullopt, false, 7},
                                   {65, std::nullopt, std::nullopt, true, 7},
                                   {65, 3, false, false, 3}};
  for (const auto& c : cases) {
    std::vector<TraceEvent> trace(c.events, TraceEvent{1, "x", std::nullopt});
    const Value t = timeline_extra(7, trace, c.t0, c.flag);
    EXPECT_EQ(t["truncated"], c.truncated) << c.events;
    EXPECT_EQ(t["t0_ms"], c.t0_ms) << c.events;
    EXPECT_EQ(t["ev"].size(), c.events);
  }
}

TEST(SampleAssembly, SegmentTranslationsJoinBySpaceOrByNothing) {
  const std::vector<RecordSegment> segments = {
      {0, "", "first ", "x"}, {1, "", "  ", "x"}, {2, "", std::nullopt, "x"}, {3, "", " second", "x"}};
  struct Case {
    const char* language;
    const char* joined;
  };
  const std::vector<Case> cases = {{"en", "first second"}, {"ja", "firstsecond"}, {"yue", "firstsecond"},
                                   {"zh-Hans", "first second"}, {"JA", "first second"}};
  for (const auto& c : cases) EXPECT_EQ(concat_segment_translations(segments, c.language), c.joined) << c.language;
  EXPECT_EQ(concat_segment_translations({}, "en"), "");
}

TEST(SampleAssembly, ProvenanceFromTheRecognizersReport) {
  CollectionMetadata m;
  m.lm_scale = 0.25F;
  m.asr_mode = "offline";
  m.asr_model_id = "kept";
  m.extra.emplace();
  (*m.extra)["other"] = 1;
  // Not an object: nothing changes.
  const Value not_object = Value::array();
  apply_provenance(m, &not_object);
  apply_provenance(m, nullptr);
  EXPECT_EQ(m.asr_mode, "offline");
  // No decoding method: the decoding keys keep their values; a number mode clears the mode.
  const Value no_method = Value::parse(R"({"model_id":7,"mode":3,"lm_scale":0.5,"backend":"gpu"})");
  apply_provenance(m, &no_method);
  EXPECT_EQ(m.lm_scale, 0.25F);
  EXPECT_FALSE(m.asr_mode);
  EXPECT_EQ(m.asr_model_id, "kept");
  EXPECT_EQ(json::to_value(m)["extra"], Value::parse(R"({"asr_backend":"gpu","other":1})"));
  // A decoding method sets the four decoding keys, each none when missing or ill-typed.
  const Value method = Value::parse(
      R"({"decode_method":"beam","max_active_paths":4294967297,"rnnlm_used":"yes","lodr_used":true,"vad_engine":"silero"})");
  apply_provenance(m, &method);
  EXPECT_EQ(m.asr_decode_method, "beam");
  EXPECT_EQ(m.max_active_paths, 1U);  // its low 32 bits
  EXPECT_FALSE(m.rnnlm_used);
  EXPECT_FALSE(m.lm_scale);
  EXPECT_EQ(m.lodr_used, true);
  EXPECT_EQ(m.vad_engine, "silero");
  const Value negative = Value::parse(R"({"decode_method":"greedy","max_active_paths":-1})");
  apply_provenance(m, &negative);
  EXPECT_FALSE(m.max_active_paths);
}

}  // namespace
}  // namespace kavrel::client::collection::record

namespace kavrel::client::collection::record {
namespace {

TEST(SampleAssembly, TheTargetOfASampleWithoutTranslation) {
  struct Row {
    const char* name;
    bool conversation;
    std::vector<std::string> listed;
    std::string desktop;
    bool from_mic;
    std::optional<std::string> spoken;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"conversation off", false, {"en-US", "ja"}, "ja-JP", true, "ja", "de"},
      {"the first language's speaker gets the second", true, {"en-US", "ja"}, "auto", true, "JA", "en-US"},
      {"the second language's speaker gets the first", true, {"en-US", "ja"}, "auto", true, "en_GB", "ja"},
      {"a third language gets the native", true, {"en-US", "ja"}, "ja-JP", true, "de", "de"},
      {"an unknown spoken language is not a subtag", true, {"en-US", "ja"}, "ja-JP", true, "auto", "de"},
      {"the microphone without a language takes the desktop's", true, {"en-US", "ja"}, "ja-JP", true, std::nullopt,
       "ja-JP"},
      {"the desktop's only when it is one of the two", true, {"en-US", "ja"}, "ko", true, std::nullopt, "de"},
      {"desktop audio without a language gets the native", true, {"en-US", "ja"}, "ja-JP", false, std::nullopt, "de"},
      {"no languages listed: the desktop's for the microphone", true, {}, "fr", true, "en", "fr"},
      {"no languages listed and the desktop automatic", true, {}, "Auto", true, std::nullopt, "de"},
      {"no languages listed: desktop audio gets the native", true, {}, "fr", false, std::nullopt, "de"},
      {"three languages listed", true, {"en", "ja", "ko"}, "fr", true, "en", "de"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AppFacts app;
    app.native = "de";
    app.conversation_mode = row.conversation;
    app.recognition_languages = row.listed;
    app.desktop_language = row.desktop;
    EXPECT_EQ(resolve_mt_target(app, row.from_mic, row.spoken), row.want);
  }
}

TEST(SampleAssembly, ARecordTheConfidenceGateDroppedBecomesARecognitionOnlySample) {
  const std::string gated =
      R"({"utterance_id":"u9","outcome":"dropped","stream_id":0,"language":"ja","start_ms":5000,)"
      R"("diagnostics":{"confidence":1.4,"conf_gated_text":" konnichiwa ","asr":{"mode":"local","backend":"cpu"}}})";
  AppFacts app;
  app.native = "en";
  app.conversation_mode = true;
  app.recognition_languages = {"en", "ja"};
  auto sample = conf_gated_sample(read_record(gated), ClipChoice{"cap-1", "park-1", "conf_gated"}, app);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->sample_id, "cap-1");
  EXPECT_EQ(sample->source_text, " konnichiwa ");  // as the gate saw it
  EXPECT_EQ(sample->translated_text, "-");
  EXPECT_EQ(sample->source_lang, "ja");
  EXPECT_EQ(sample->target_lang, "en");
  EXPECT_EQ(sample->processing_mode, "asr_only_conf_gated");
  EXPECT_FALSE(sample->domain);
  EXPECT_FALSE(sample->mt_latency_ms);
  ASSERT_TRUE(sample->collection_metadata);
  const Value m = json::to_value(*sample->collection_metadata);
  EXPECT_EQ(m["audio_source"], "mic");
  EXPECT_EQ(m["selection_reason"], "conf_gated");
  EXPECT_EQ(m["asr_confidence"], 1.0);
  EXPECT_EQ(m["asr_mode"], "local");
  EXPECT_EQ(m["extra"]["asr_backend"], "cpu");
  EXPECT_EQ(m["segment_kind"], "final");

  // Only a parked clip: its id, no selection reason; no language: "auto".
  const std::string unnamed =
      R"({"utterance_id":"u9","outcome":"dropped","stream_id":0,"start_ms":5000,"diagnostics":{"conf_gated_text":"x"}})";
  auto parked = conf_gated_sample(read_record(unnamed), ClipChoice{{}, "park-1", {}}, app);
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->sample_id, "park-1");
  EXPECT_EQ(parked->source_lang, "auto");
  EXPECT_FALSE(json::to_value(*parked->collection_metadata).contains("selection_reason"));

  struct None {
    const char* name;
    std::string record;
    ClipChoice clip;
  };
  const std::vector<None> none = {
      {"no clip", unnamed, ClipChoice{}},
      {"dropped without the gated text",
       R"({"utterance_id":"u9","outcome":"dropped","start_ms":5000,"diagnostics":{"confidence":0.2}})",
       ClipChoice{"cap-1", {}, {}}},
      {"dropped without diagnostics", R"({"utterance_id":"u9","outcome":"dropped","start_ms":5000})",
       ClipChoice{"cap-1", {}, {}}},
      {"not dropped", translated(R"(,"diagnostics":{"conf_gated_text":"x"})"), ClipChoice{"cap-1", {}, {}}},
  };
  for (const auto& n : none) {
    SCOPED_TRACE(n.name);
    EXPECT_FALSE(conf_gated_sample(read_record(n.record), n.clip, app));
  }
}

}  // namespace
}  // namespace kavrel::client::collection::record
