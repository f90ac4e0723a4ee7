// The collector: what it notes under which gates, and the training sample an
// utterance record becomes when its pieces join.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/collection/collector.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::collection {
namespace {

using Json = nlohmann::json;
using ops::records::PendingSample;

struct Rig {
  std::optional<std::string> account = std::string("user-1");
  std::shared_ptr<training_sample::Outlet> outlet = std::make_shared<training_sample::Outlet>();
  std::vector<PendingSample> sent;
  std::shared_ptr<Collector> collector;

  Rig() {
    outlet->wanted->store(true);
    outlet->send = [this](PendingSample s) {
      sent.push_back(std::move(s));
      return true;
    };
    collector = std::make_shared<Collector>([this] { return account; }, false, outlet);
    collector->records_active.store(true);
    collector->now_ms = [] { return 10'000; };
  }
  void final_of(const std::string& u, std::optional<double> confidence = 0.8) {
    Json fin = {{"utterance_id", u}};
    if (confidence) fin["confidence"] = *confidence;
    collector->note_asr_result(Json{{"Final", fin}});
  }
  void translation_of(const std::string& u, const std::string& mode = "cloud", const std::string& lang = "es",
                      bool is_final = true) {
    collector->note_translation(Json{{"message",
                                      {{"isFinal", is_final},
                                       {"originalLanguage", lang},
                                       {"translatedText", "hi friend"},
                                       {"targetLanguage", "en"},
                                       {"processingMode", mode},
                                       {"utteranceId", u},
                                       {"domainUsed", "gaming"}}}});
  }
  void audio_of(const std::string& u, Json stream = 0) {
    const std::vector<std::uint8_t> pcm(64, 7);
    collector->on_audio(Json{{"stream_id", stream}, {"utterance_id", u}}, pcm);
  }
  std::optional<std::pair<std::string, std::string>> record_of(const std::string& u, std::uint64_t start_ms = 20'000) {
    return collector->on_record(Json{{"utterance_id", u},
                                     {"outcome", "translated"},
                                     {"text", "hola amigo"},
                                     {"stream_id", 0},
                                     {"segments", {{{"seg_id", 0}, {"translation", "hi friend"}, {"target_language", "en"}}}},
                                     {"start_ms", start_ms}});
  }
  std::size_t noted() const {
    return collector->pending_audio.size() + collector->mt_facts.size() + collector->at_final.size();
  }
};

TEST(Collector, ARecordJoinsItsTranslationFactsIntoAQueuedSample) {
  Rig r;
  r.collector->note_session_phase(Json{{"phase", "audio_started"}});
  r.final_of("u1");
  r.translation_of("u1");
  r.audio_of("u1");
  EXPECT_EQ(r.noted(), 3U);
  auto pair = r.record_of("u1");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, "u1");
  ASSERT_EQ(r.sent.size(), 1U);
  const PendingSample& s = r.sent[0];
  EXPECT_EQ(pair->second, s.sample_id);
  EXPECT_EQ(s.sample_id.size(), 36U);
  EXPECT_EQ(s.source_text, "hola amigo");
  EXPECT_EQ(s.translated_text, "hi friend");
  EXPECT_EQ(s.source_lang, "es");
  EXPECT_EQ(s.processing_mode, "cloud");
  EXPECT_EQ(s.domain, "gaming");
  EXPECT_EQ(r.noted(), 0U);  // every piece taken
  // Without translation facts there is no sample.
  EXPECT_FALSE(r.record_of("u2"));
  EXPECT_EQ(r.sent.size(), 1U);
}

TEST(Collector, NothingIsNotedOrSentOutsideItsGates) {
  struct Row {
    const char* name;
    bool records;
    bool consent;
    std::optional<std::string> account;
  } rows[] = {{"records mode off", false, true, "user-1"},
              {"consent off", true, false, "user-1"},
              {"nobody signed in", true, true, std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig r;
    r.collector->records_active.store(row.records);
    r.outlet->wanted->store(row.consent);
    r.account = row.account;
    r.final_of("u1");
    r.translation_of("u1");
    r.audio_of("u1");
    EXPECT_EQ(r.noted(), 0U);
    // Even with pieces noted while the gates were open, the record sends nothing.
    r.collector->records_active.store(true);
    r.outlet->wanted->store(true);
    r.account = "user-1";
    r.translation_of("u1");
    r.collector->records_active.store(row.records);
    r.outlet->wanted->store(row.consent);
    r.account = row.account;
    EXPECT_FALSE(r.record_of("u1"));
    EXPECT_TRUE(r.sent.empty());
  }
}

TEST(Collector, WhichTranslationsGiveFacts) {
  struct Row {
    const char* mode;
    bool is_final;
    const char* lang;
    bool facts;
    const char* source;
  } rows[] = {{"cloud", true, "es", true, "es"},          {"cloud", false, "es", false, ""},
              {"", true, "es", false, ""},                {"live-tail-preview", true, "es", false, ""},
              {"cloud+upgrade", true, "es", false, ""},   {"+upgrade", true, "es", false, ""},
              {"transcription_only", true, "es", false, ""}, {"same_language_bypass", true, "es", false, ""},
              {"upgrade", true, "", true, "auto"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    Json msg = {{"isFinal", row.is_final}, {"originalLanguage", row.lang}, {"translatedText", "t"},
                {"targetLanguage", "en"},  {"processingMode", row.mode},   {"utteranceId", "u"}};
    auto facts = mt_facts_from_result(Json{{"message", msg}});
    ASSERT_EQ(facts.has_value(), row.facts);
    if (facts) {
      EXPECT_EQ(facts->second.source_lang, row.source);
    }
  }
  Json no_id = {{"isFinal", true}, {"originalLanguage", "es"}, {"translatedText", "t"}, {"targetLanguage", "en"},
                {"processingMode", "cloud"}};
  EXPECT_FALSE(mt_facts_from_result(Json{{"message", no_id}}));
  no_id.erase("originalLanguage");
  no_id["utteranceId"] = "u";
  EXPECT_FALSE(mt_facts_from_result(Json{{"message", no_id}}));
}

TEST(Collector, QueuesAreBoundedAndKeyedAndDesktopAudioIsNeverKept) {
  Rig r;
  r.audio_of("u1");
  r.audio_of("u1");
  EXPECT_EQ(r.collector->pending_audio.size(), 1U);
  r.audio_of("desk", 1);
  r.audio_of("float", 0.0);
  EXPECT_EQ(r.collector->pending_audio.size(), 1U);
  for (int i = 0; i < 17; ++i) r.audio_of("a" + std::to_string(i));
  EXPECT_EQ(r.collector->pending_audio.size(), 16U);
  EXPECT_FALSE(r.collector->pending_audio.take("a0"));
  EXPECT_TRUE(r.collector->pending_audio.take("a16"));
  for (int i = 0; i < 65; ++i) r.translation_of("t" + std::to_string(i));
  EXPECT_EQ(r.collector->mt_facts.size(), 64U);
  r.collector->note_asr_result(Json{{"Partial", {{"utterance_id", "p"}}}});
  EXPECT_EQ(r.collector->at_final.size(), 0U);
}

TEST(Collector, PurgeEmptiesEverythingAndRefusesOlderRecords) {
  Rig r;
  r.collector->note_session_phase(Json{{"phase", "audio_started"}});
  ASSERT_TRUE(r.collector->session.stamp().session_id);
  r.translation_of("old");
  r.final_of("old");
  r.collector->purge();
  EXPECT_EQ(r.noted(), 0U);
  EXPECT_FALSE(r.collector->session.stamp().session_id);
  EXPECT_EQ(r.collector->purged_at_ms.load(), 10'000U);
  r.collector->now_ms = [] { return 5'000; };
  r.collector->purge();  // an earlier clock never moves it back
  EXPECT_EQ(r.collector->purged_at_ms.load(), 10'000U);

  r.translation_of("before");
  EXPECT_FALSE(r.record_of("before", 9'999));
  r.translation_of("after");
  EXPECT_TRUE(r.record_of("after", 10'000));
  EXPECT_FALSE(r.collector->promote("anything"));
}

TEST(Collector, PiecesNotedUnderAnotherAccountDropTheRecord) {
  Rig r;
  r.translation_of("u1");
  r.account = "user-2";
  EXPECT_FALSE(r.record_of("u1"));  // noted as user-1's: without the check it would be sent
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.noted(), 0U);
}

TEST(Collector, AnUnreadableRecordIsLoggedAndLeavesTheQueues) {
  Rig r;
  r.translation_of("u1");
  kavrel::testing::CapturedLog log(log::Level::warn);
  EXPECT_FALSE(r.collector->on_record(Json{{"outcome", "translated"}}));
  EXPECT_TRUE(log.contains("[COLLECT] unreadable utterance record: missing field `utterance_id`"));
  EXPECT_EQ(r.collector->mt_facts.size(), 1U);
}

TEST(Collector, NpcProfileCountsOnlyWithGameFacts) {
  Rig r;
  r.collector->note_npc_state(Json{{"kind", "event"}, {"event", {{"type", "profile_loaded"}}}});
  EXPECT_FALSE(r.collector->facts().npc_profile_active);
  r.collector->set_facts([] { return Json{{"facts_available", true}, {"app_id", "g1"}}; });
  EXPECT_TRUE(r.collector->facts().npc_profile_active);
  EXPECT_EQ(r.collector->facts().app_id, "g1");
  r.collector->note_npc_state(Json{{"kind", "event"}, {"event", {{"type", "disabled"}}}});
  EXPECT_FALSE(r.collector->facts().npc_profile_active);
}

TEST(Collector, AKeptClipGoesOutUnderItsSamplesIdAndAParkedOneWaitsForPromotion) {
  Rig r;
  std::vector<std::pair<SelectedClip, std::string>> out;
  r.collector->clip_out = [&](SelectedClip c, std::string owner) { out.emplace_back(std::move(c), std::move(owner)); };
  auto record = [&](const std::string& u, double confidence) {
    return r.collector->on_record(Json{{"utterance_id", u},
                                       {"outcome", "translated"},
                                       {"text", "hola"},
                                       {"language", "es"},
                                       {"segments", {{{"translation", "hi"}, {"target_language", "en"}}}},
                                       {"start_ms", 20'000},
                                       {"diagnostics", {{"confidence_measured", true}, {"confidence", confidence}}}});
  };
  r.translation_of("low");
  r.audio_of("low");
  auto low = record("low", 0.3);
  ASSERT_TRUE(low);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].first.clip_id, low->second);  // the sample carries its clip's id
  EXPECT_EQ(out[0].first.language, "es");
  EXPECT_EQ(out[0].second, "user-1");
  ASSERT_EQ(r.sent.size(), 1U);
  ASSERT_TRUE(r.sent[0].collection_metadata);

  r.translation_of("sure");
  r.audio_of("sure");
  auto sure = record("sure", 0.95);
  ASSERT_TRUE(sure);
  EXPECT_EQ(out.size(), 1U);
  EXPECT_EQ(r.collector->clips.parked_count(), 1U);
  r.outlet->wanted->store(false);
  EXPECT_FALSE(r.collector->promote(sure->second));
  r.outlet->wanted->store(true);
  EXPECT_TRUE(r.collector->promote(sure->second));
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[1].first.clip_id, sure->second);

  // Desktop audio and records without a sample keep nothing.
  r.translation_of("none");
  r.audio_of("none");
  EXPECT_FALSE(r.collector->on_record(Json{{"utterance_id", "none"}, {"outcome", "empty"}, {"start_ms", 20'000}}));
  EXPECT_EQ(r.collector->clips.parked_count(), 0U);
  r.collector->purge();
  EXPECT_EQ(out.size(), 2U);
}


TEST(Collector, AGatedFinalGivesARecognitionOnlySampleAimedByTheSettingsLanguages) {
  Rig r;
  std::vector<std::pair<SelectedClip, std::string>> out;
  r.collector->clip_out = [&](SelectedClip c, std::string owner) { out.emplace_back(std::move(c), std::move(owner)); };
  r.collector->set_facts([] {
    return Json{{"native", "en"},
                {"desktop_language", "ja-JP"},
                {"recognition_languages", {"en", "ja"}},
                {"conversation_mode", true},
                {"primary_language", "ja"}};
  });
  const auto facts = r.collector->facts();
  EXPECT_EQ(facts.recognition_languages, (std::vector<std::string>{"en", "ja"}));
  EXPECT_TRUE(facts.conversation_mode);
  kavrel::testing::CapturedLog log(log::Level::info);
  r.audio_of("g1");
  const auto answered = r.collector->on_record(Json{{"utterance_id", "g1"},
                                                    {"outcome", "dropped"},
                                                    {"stream_id", 0},
                                                    {"start_ms", 20'000},
                                                    {"diagnostics", {{"conf_gated_text", "moshi moshi"}}}});
  EXPECT_FALSE(answered);  // a gated sample has no message to give feedback on
  ASSERT_EQ(r.sent.size(), 1U);
  EXPECT_EQ(r.sent[0].source_text, "moshi moshi");
  EXPECT_EQ(r.sent[0].processing_mode, "asr_only_conf_gated");
  EXPECT_EQ(r.sent[0].target_lang, "ja-JP");  // a microphone utterance of no known language
  EXPECT_TRUE(log.contains("[AUDIO-CAP] conf-gated ASR-only sample queued (stream 0)"));
  // The gated clip is kept under the sample's id, in the primary language.
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].first.clip_id, r.sent[0].sample_id);
  EXPECT_EQ(out[0].first.language, "ja");

  // Without the microphone's audio there is no clip, so no sample either.
  EXPECT_FALSE(r.collector->on_record(Json{{"utterance_id", "g2"},
                                           {"outcome", "dropped"},
                                           {"stream_id", 0},
                                           {"start_ms", 20'000},
                                           {"diagnostics", {{"conf_gated_text", "moshi"}}}}));
  EXPECT_EQ(r.sent.size(), 1U);
}

}  // namespace
}  // namespace kavrel::client::collection
