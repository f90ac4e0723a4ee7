/*
 * Pins the JSON form of CollectionMetadata in both directions: what the writer gives for set,
 * unset and non-finite fields, and which documents the reader takes or with what message it
 * refuses them. Two tables drive the reading rules, one comparing whole messages and one only how
 * they begin. The reader also takes a bare array whose places follow the declaration order, so the
 * order of the fields is part of the format held here. Two small tests beside these cover the key
 * lookup of DrainNotice and the key order of a written TranslationDomain.
 */
#include "core/contract/collection_metadata.h"
#include "engine/records/drain_notice.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/mt/cloud_port.h"

namespace kavrel::records {
namespace {

// A failed write is reported here without ending the test; the caller then compares against an
// empty text, which matches no expected document.
std::string written(const CollectionMetadata& m) {
  auto text = json::to_text(m);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(CollectionMetadata, WritesOnlyPresentFieldsInDeclaredOrder) {
  EXPECT_EQ(written({}), "{}");

  CollectionMetadata session_only;
  session_only.session_id = "s-1";
  EXPECT_EQ(written(session_only), R"({"session_id":"s-1"})");

  // The fields are set out of order, extra first and asr_confidence last, while the expected text
  // begins with asr_confidence and ends with extra.
  CollectionMetadata m;
  // Given as b then a, written as a then b: the keys inside extra come out sorted.
  m.extra = {{"b", json::Value(1)}, {"a", json::Value(2)}};
  m.client_tz_offset = -300;
  m.audio_sample_rate = 16000;
  // A list that is present but empty is written as [], where an absent one would leave out its
  // key.
  m.hotword_matches = std::vector<HotwordMatch>{};
  m.platform = platform::PlatformInfo{"linux", std::nullopt, "x86_64", std::nullopt};
  m.asr_confidence = 0.5f;
  EXPECT_EQ(written(m),
            R"({"asr_confidence":0.5,"platform":{"os_name":"linux","arch":"x86_64"},"hotword_matches":[],)"
            R"("audio_sample_rate":16000,"client_tz_offset":-300,"extra":{"a":2,"b":1}})");
}

TEST(CollectionMetadata, NonFiniteNumbersAreWrittenAsNull) {
  CollectionMetadata m;
  // JSON has no notation for NaN or infinity. Both fields are set, so their keys stay and only the
  // values become null.
  m.asr_confidence = std::numeric_limits<float>::quiet_NaN();
  m.lm_scale = std::numeric_limits<float>::infinity();
  // Makes the map present but empty, which is written as {} instead of being left out.
  m.extra.emplace();
  EXPECT_EQ(written(m), R"({"asr_confidence":null,"lm_scale":null,"extra":{}})");
}

TEST(CollectionMetadata, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // "" when the text reads
  };
  // Whole messages are compared, and the one for an unknown key lists the known keys in order, so
  // adding, renaming or moving a field changes that row. 4294967296 is 2^32, one more than a u32
  // can hold.
  const std::vector<Case> cases = {
      {"null leaves a field absent", R"({"session_id":null,"asr_confidence":0.9})", ""},
      {"unknown key", R"({"asr_confidence":0.9,"foo":1})",
       "unknown field `foo`, expected one of `asr_confidence`, `asr_latency_ms`, `domain_match_confidence`, "
       "`platform`, `hotword_matches`, `is_streaming_partial`, `audio_upload_id`, `client_sample_ref`, "
       "`audio_duration_ms`, `audio_sample_rate`, `snr_estimate_db`, `edge_quality_score`, `edge_quality_method`, "
       "`session_id`, `seq_in_session`, `client_tz_offset`, `audio_source`, `asr_mode`, `input_modality`, "
       "`asr_mt_profile`, `gaming_mode_active`, `npc_profile_active`, `app_id`, `app_process`, `app_recognized`, "
       "`source_lang_origin`, `lid_confidence`, `code_switching`, `asr_model_id`, `asr_model_version`, "
       "`asr_decode_method`, `max_active_paths`, `rnnlm_used`, `lm_scale`, `lodr_used`, `endpointing_reason`, "
       "`vad_engine`, `mt_quality_score`, `mt_quality_method`, `segment_kind`, `selection_reason`, `extra`"},
      {"repeated key", R"({"app_id":"a","app_id":"b"})", "duplicate field `app_id`"},
      {"platform without arch", R"({"platform":{"os_name":"macOS"}})", "missing field `arch`"},
      {"platform with another key", R"({"platform":{"os_name":"l","arch":"a","cpu":1}})",
       "unknown field `cpu`, expected one of `os_name`, `os_version`, `arch`, `gpu_info`"},
      {"hotword match without count", R"({"hotword_matches":[{"term":"x"}]})", "missing field `count`"},
      {"hotword match with another key", R"({"hotword_matches":[{"term":"x","count":1,"n":2}]})",
       "unknown field `n`, expected `term` or `count`"},
      {"sample rate beyond 32 bits", R"({"audio_sample_rate":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"sequence number is 32 bits", R"({"seq_in_session":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"extra is an object", R"({"extra":[1]})", "invalid type: sequence, expected a map"},
      {"array form", R"([0.9,120])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<CollectionMetadata>(c.text);
    // A document that reads gives an empty text here, so one comparison serves both the rows that
    // read and those that fail.
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
}

// Errors whose full text names every key, or the reader's wording of a value:
// checked by how they begin.
TEST(CollectionMetadata, ReadingRulesByErrorStart) {
  struct Case {
    const char* name;
    const char* text;
    const char* starts;  // "" when the text reads
  } cases[] = {
      {"keys are case-sensitive", R"({"Asr_confidence":0.9})", "unknown field `Asr_confidence`"},
      {"same key twice", R"({"asr_confidence":0.5,"asr_confidence":0.6})", "duplicate field `asr_confidence`"},
      {"signed offset", R"({"client_tz_offset":-60})", ""},
      {"negative unsigned", R"({"audio_duration_ms":-1})", "invalid value: "},
      {"text where a number belongs", R"({"asr_confidence":"high"})", "invalid type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<CollectionMetadata>(c.text);
    const std::string error = r ? std::string() : r.error().message;
    // Needed beside the next check: every text starts with "", so a row that should read but fails
    // would pass starts_with alone.
    EXPECT_EQ(error.empty(), std::string_view(c.starts).empty()) << error;
    EXPECT_TRUE(error.starts_with(c.starts)) << error;
  }
  // A whole number is accepted for a floating-point field: 1 reads as 1.0.
  auto whole = json::from_text<CollectionMetadata>(R"({"asr_confidence":1,"client_tz_offset":-60})");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->asr_confidence, 1.0F);
  EXPECT_EQ(whole->client_tz_offset, -60);
}

// Names are matched with their case, and one that is not known maps to Ignored instead of an
// error: "Reason" is as unknown as "detail".
TEST(DrainNotice, MemberNames) {
  using F = kavrel::records::DrainNotice::Field;
  EXPECT_EQ(kavrel::records::DrainNotice::visit_field("reason"), F::Reason);
  EXPECT_EQ(kavrel::records::DrainNotice::visit_field("reconnect_after_ms"), F::ReconnectAfterMs);
  EXPECT_EQ(kavrel::records::DrainNotice::visit_field("detail"), F::Ignored);
  EXPECT_EQ(kavrel::records::DrainNotice::visit_field("Reason"), F::Ignored);
}

TEST(CollectionMetadata, ArrayFormFollowsDeclarationOrder) {
  // The null holds the third place, so the platform still lands in the fourth. The array may stop
  // there, well before the last field.
  const auto m = json::from_text<CollectionMetadata>(R"([0.25,120,null,{"os_name":"l","arch":"a"}])");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->asr_confidence, 0.25f);
  EXPECT_EQ(m->asr_latency_ms, 120u);
  EXPECT_FALSE(m->domain_match_confidence.has_value());
  ASSERT_TRUE(m->platform.has_value());
  EXPECT_EQ(m->platform->arch, "a");
}

TEST(TranslationDomain, RequestFormHasCategoryFirst) {
  EXPECT_EQ(json::to_text(mt::TranslationDomain{"gaming", "chat"}).value_or(""),
            R"({"category":"gaming","context":"chat"})");
}

}  // namespace
}  // namespace kavrel::records
