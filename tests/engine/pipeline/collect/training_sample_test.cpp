#include "engine/pipeline/collect/training_sample.h"

#include "engine/pipeline/collect/collection_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

namespace kavrel::pipeline::collect {
namespace {

using nlohmann::json;

class ScriptedSubmission final : public TrainingSampleSubmission {
 public:
  bool admit_answer = true;
  bool accept = true;
  int admits = 0;
  std::vector<TrainingSample> submitted;
  std::vector<std::pair<std::string, std::string>> bound;

  bool admit() override {
    ++admits;
    return admit_answer;
  }
  bool submit(TrainingSample sample) override {
    submitted.push_back(std::move(sample));
    return accept;
  }
  void bind(std::string_view key, std::string_view id) override { bound.emplace_back(key, id); }
};

class RecordingSink final : public host::EventSink {
 public:
  std::vector<std::pair<std::string, json>> events;
  void emit(std::string_view name, const json& payload) override { events.emplace_back(name, payload); }
};

UtteranceText final_text() {
  return UtteranceText{.utterance_key = "u-1",
                       .stream = 0,
                       .source_text = "hola amigo",
                       .translated_text = "hello friend",
                       .source_lang = "es",
                       .target_lang = "en",
                       .processing_mode = "cloud_mt",
                       .domain = "gaming",
                       .eligible = true,
                       .confidence_measured = true,
                       .confidence = 0.7f};
}

struct SampleFixture {
  ScriptedSubmission submission;
  RecordingSink sink;
  TranslationSessionRecord sessions;
  TrainingSampleServices services = [this] {
    TrainingSampleServices s;
    s.submission = &submission;
    s.sink = &sink;
    s.sessions = &sessions;
    return s;
  }();

  const json& metadata(std::size_t i = 0) const { return *submission.submitted.at(i).collection_metadata; }
};

TEST(TrainingSample, UnmetConditionsBuildNothing) {
  struct Case {
    const char* name;
    std::function<void(UtteranceText&, ScriptedSubmission&)> change;
    int admits;
  };
  const Case cases[] = {
      {"submission does not admit", [](UtteranceText&, ScriptedSubmission& s) { s.admit_answer = false; }, 1},
      {"not eligible (admit still asked)", [](UtteranceText& u, ScriptedSubmission&) { u.eligible = false; }, 1},
      {"blank translation", [](UtteranceText& u, ScriptedSubmission&) { u.translated_text = " \t\n"; }, 1},
      {"empty source", [](UtteranceText& u, ScriptedSubmission&) { u.source_text = ""; }, 1},
      {"same-language bypass",
       [](UtteranceText& u, ScriptedSubmission&) { u.processing_mode = "same_language_bypass"; }, 1},
      {"empty processing mode", [](UtteranceText& u, ScriptedSubmission&) { u.processing_mode = ""; }, 1},
      {"no processing mode", [](UtteranceText& u, ScriptedSubmission&) { u.processing_mode.reset(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleFixture f;
    f.sessions.set("sess", 60);
    auto u = final_text();
    c.change(u, f.submission);
    SampleContext context{"upload-1", std::nullopt, std::nullopt};
    const auto seq = peek_sample_sequence();
    build_training_sample(f.services, context, u, std::nullopt, {});
    EXPECT_EQ(f.submission.admits, c.admits);
    EXPECT_TRUE(f.submission.submitted.empty());
    EXPECT_TRUE(f.sink.events.empty());
    EXPECT_EQ(context.audio_upload_id, "upload-1");  // not used up
    EXPECT_EQ(peek_sample_sequence(), seq);
  }
  // No submission installed: nothing at all.
  SampleContext context;
  build_training_sample({}, context, final_text(), std::nullopt, {});
}

TEST(TrainingSample, AcceptedSampleCarriesItsTextsMetadataAndIsAnnounced) {
  SampleFixture f;
  f.sessions.set("sess-42", -300);
  timeline::Timeline timeline(timeline::Timeline::Clock{
      [] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(5); }, [] { return 1000u; }});
  timeline.record_asr_event("u-1", 0, true, 0, 0, 7);
  f.services.timeline = [&timeline](std::string_view key) { return timeline.lookup(key); };
  f.services.recognizer = [](std::uint32_t stream) -> std::optional<RecognizerReport> {
    if (stream != 0) return std::nullopt;
    return RecognizerReport{.model_id = "zipformer-en",
                            .decoding = RecognizerReport::Decoding{"modified_beam_search", 4, false, 0.5f, true},
                            .mode_label = "streaming",
                            .vad_engine = "silero",
                            .backend = "sherpa-local"};
  };
  SampleContext context{std::nullopt, std::nullopt, "low_asr"};
  ResultFacts facts;
  facts.asr_latency_ms = 180;
  facts.mt_latency_ms = 90;
  facts.endpointing_reason = "profile_switch_finalize";
  facts.app_id = "com.game";
  facts.app_process = "game.exe";
  facts.gaming_mode_active = true;
  facts.npc_profile_active = false;
  facts.speech_ms = 2100;
  facts.auto_lid = true;
  auto u = final_text();
  u.confidence = 1.4f;
  build_training_sample(f.services, context, u, std::nullopt, facts);

  ASSERT_EQ(f.submission.submitted.size(), 1u);
  const auto& s = f.submission.submitted[0];
  EXPECT_TRUE(std::regex_match(s.sample_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << s.sample_id;
  EXPECT_EQ(s.source_text, "hola amigo");
  EXPECT_EQ(s.translated_text, "hello friend");
  EXPECT_EQ(s.source_lang, "es");
  EXPECT_EQ(s.target_lang, "en");
  EXPECT_EQ(s.processing_mode, "cloud_mt");
  EXPECT_EQ(s.domain, "gaming");
  EXPECT_FALSE(s.domain_context);
  EXPECT_EQ(s.mt_latency_ms, 90u);
  EXPECT_EQ(s.queued_at, 0u);
  EXPECT_EQ(s.attempts, 0u);

  json m = f.metadata();
  ASSERT_TRUE(m["seq_in_session"].is_number_unsigned());
  m.erase("seq_in_session");
  ASSERT_TRUE(m["platform"].is_object());
  EXPECT_EQ(m["platform"]["os_name"], "linux");
  m.erase("platform");
  EXPECT_EQ(m["extra"]["timeline"],
            (json{{"t0_ms", 1000},
                  {"truncated", false},
                  {"ev", json::array({json::array({0, "speech_start", nullptr}), json::array({0, "asr_final_trigger", 0}),
                                      json::array({0, "asr_final", 7})})}}))
      << m["extra"].dump();
  m["extra"].erase("timeline");
  const json want = {
      {"asr_confidence", 1.0},
      {"asr_latency_ms", 180},
      {"audio_source", "mic"},
      {"audio_duration_ms", 2100},
      {"audio_sample_rate", 16000},
      {"segment_kind", "final"},
      {"is_streaming_partial", false},
      {"input_modality", "voice"},
      {"asr_model_id", "zipformer-en"},
      {"asr_decode_method", "modified_beam_search"},
      {"max_active_paths", 4},
      {"rnnlm_used", false},
      {"lm_scale", 0.5},
      {"lodr_used", true},
      {"asr_mode", "streaming"},
      {"vad_engine", "silero"},
      {"extra", {{"asr_backend", "sherpa-local"}}},
      {"selection_reason", "low_asr"},
      {"session_id", "sess-42"},
      {"client_tz_offset", -300},
      {"endpointing_reason", "profile_switch_finalize"},
      {"source_lang_origin", "auto_lid"},
      {"gaming_mode_active", true},
      {"npc_profile_active", false},
      {"app_id", "com.game"},
      {"app_process", "game.exe"},
      {"app_recognized", true},
  };
  EXPECT_EQ(m, want) << m.dump();

  ASSERT_EQ(f.submission.bound.size(), 1u);
  EXPECT_EQ(f.submission.bound[0], (std::pair<std::string, std::string>{"u-1", s.sample_id}));
  ASSERT_EQ(f.sink.events.size(), 1u);
  EXPECT_EQ(f.sink.events[0].first, "training-sample-queued");
  EXPECT_EQ(f.sink.events[0].second, (json{{"utteranceId", "u-1"}, {"sampleId", s.sample_id}}));
}

TEST(TrainingSample, SessionSequenceAndIdentifiersAreUsedUpInTurn) {
  SampleFixture f;
  f.sessions.set("sess", std::nullopt);
  SampleContext context{"upload-1", "ref-1", std::nullopt};
  auto u = final_text();
  u.stream = 2;
  u.confidence_measured = false;
  ResultFacts with_mt_latency;
  with_mt_latency.mt_latency_ms = 5;
  build_training_sample(f.services, context, u, 777, with_mt_latency);
  build_training_sample(f.services, context, u, std::nullopt, {});
  build_training_sample(f.services, context, u, std::nullopt, {});
  f.sessions.set(std::nullopt, 60);
  const auto seq = peek_sample_sequence();
  build_training_sample(f.services, context, u, std::nullopt, {});
  EXPECT_EQ(peek_sample_sequence(), seq);  // no session: the counter stays

  ASSERT_EQ(f.submission.submitted.size(), 4u);
  EXPECT_EQ(f.submission.submitted[0].sample_id, "upload-1");
  EXPECT_EQ(f.submission.submitted[1].sample_id, "ref-1");
  EXPECT_EQ(f.submission.submitted[2].sample_id.size(), 36u);
  EXPECT_NE(f.submission.submitted[3].sample_id, f.submission.submitted[2].sample_id);
  EXPECT_EQ(f.submission.submitted[0].mt_latency_ms, 777u);
  EXPECT_FALSE(f.submission.submitted[1].mt_latency_ms);

  EXPECT_EQ(f.metadata(1)["seq_in_session"].get<std::uint64_t>(), f.metadata(0)["seq_in_session"].get<std::uint64_t>() + 1);
  EXPECT_FALSE(f.metadata(0).contains("client_tz_offset"));
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& m = f.metadata(i);
    EXPECT_EQ(m["audio_source"], "desktop");
    EXPECT_FALSE(m.contains("asr_confidence"));
    EXPECT_FALSE(m.contains("audio_upload_id"));
    EXPECT_FALSE(m.contains("client_sample_ref"));
    EXPECT_FALSE(m.contains("extra"));
    EXPECT_FALSE(m.contains("asr_model_id"));
  }
  EXPECT_FALSE(f.metadata(3).contains("session_id"));
  EXPECT_FALSE(f.metadata(3).contains("seq_in_session"));
  EXPECT_FALSE(f.metadata(3).contains("client_tz_offset"));
}

TEST(TrainingSample, RefusedSampleIsDroppedQuietly) {
  SampleFixture f;
  f.submission.accept = false;
  SampleContext context{"upload-1", std::nullopt, std::nullopt};
  build_training_sample(f.services, context, final_text(), std::nullopt, {});
  EXPECT_EQ(f.submission.submitted.size(), 1u);
  EXPECT_TRUE(f.submission.bound.empty());
  EXPECT_TRUE(f.sink.events.empty());
}

// ---- the collection session the records name ----

// The process's time zone for the life of a test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(CollectionSession, RecordsNameTheSessionNumberedFromZeroUntilItIsCleared) {
  namespace cs = collection_session;
  cs::clear();
  EXPECT_EQ(cs::current_id(), std::nullopt);
  EXPECT_FALSE(cs::tz_offset().first);

  SampleFixture f;
  f.services.sessions = &TranslationSessionRecord::global();
  auto record = [&f] {
    SampleContext context{"upload", std::nullopt, std::nullopt};
    build_training_sample(f.services, context, final_text(), std::nullopt, {});
    return f.metadata(f.submission.submitted.size() - 1);
  };
  const json none = record();
  for (const char* key : {"session_id", "seq_in_session", "client_tz_offset"}) EXPECT_FALSE(none.contains(key)) << key;

  std::optional<std::string> first;
  {
    LocalZone zone("XYZ-05:45");  // UTC+05:45
    cs::begin();
    first = cs::current_id();
    ASSERT_TRUE(first);
    EXPECT_EQ(cs::tz_offset(), std::make_pair(true, 345));
    for (std::uint32_t n = 0; n < 3; ++n) {
      const json m = record();
      EXPECT_EQ(m["session_id"], *first);
      EXPECT_EQ(m["seq_in_session"], n);
      EXPECT_EQ(m["client_tz_offset"], 345);
    }
  }
  {
    LocalZone zone("ABC+03:30");  // UTC-03:30
    cs::begin();
    ASSERT_TRUE(cs::current_id());
    EXPECT_NE(cs::current_id(), first);
    const json m = record();
    EXPECT_EQ(m["seq_in_session"], 0);
    EXPECT_EQ(m["client_tz_offset"], -210);
  }
  cs::clear();
  const json after = record();
  for (const char* key : {"session_id", "seq_in_session", "client_tz_offset"}) EXPECT_FALSE(after.contains(key)) << key;
  cs::begin();
  EXPECT_EQ(record()["seq_in_session"], 0);
  cs::clear();
}

TEST(CollectionSession, IdentifiersAreLowerCaseVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = collection_session::random_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at : {8, 13, 18, 23}) ASSERT_EQ(id[at], '-') << id;
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(ResultKindLabel, FinalOrPartial) {
  EXPECT_STREQ(result_kind_label(true), "final");
  EXPECT_STREQ(result_kind_label(false), "partial");
}

}  // namespace
}  // namespace kavrel::pipeline::collect
