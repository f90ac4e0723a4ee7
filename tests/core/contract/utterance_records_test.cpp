// The utterance record and its sections, the translation segments, the audio
// clip arguments and the pending training sample: reading, defaults,
// refusals and the written forms.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contract/training_sample.h"
#include "core/contract/utterance_records.h"
#include "core/json/record.h"

namespace segments_holder {
// A translation message's "segments" member.
struct ListOf {
  std::vector<kavrel::ops::records::TranslationSegment> segments;
};
}  // namespace segments_holder

// These lines stand at global scope because a specialisation of kavrel::json::Describe cannot be
// written inside an unrelated namespace. It also has to appear before the first use that would
// instantiate it, which is why it precedes the tests.
KAVREL_JSON_DECLARE(segments_holder::ListOf);
template <>
struct kavrel::json::Describe<segments_holder::ListOf> {
  using T = segments_holder::ListOf;
  static constexpr std::string_view name = "Message";
  // Ties the JSON key to the member. The segment cases below wrap their text in {"segments":...}
  // to reach the list through this field.
  static constexpr auto fields = std::tuple{field("segments", &T::segments)};
};
KAVREL_JSON_DEFINE(segments_holder::ListOf);

namespace kavrel::ops::records {
namespace {

using json::Value;

// Reads from the text itself and not from a parsed Value, so a repeated key or a document that
// breaks off comes back as a message. An empty result means the record was read.
template <class T>
std::string read_error(const std::string& text) {
  auto r = json::from_text<T>(text);
  return r ? std::string() : r.error().message;
}

// Separates three kinds of key: required ones (utterance_id and outcome), ones that accept null
// (such as text and language), and ones that may be left out but refuse null (such as stream_id,
// latency and segments). Moving a key between these kinds changes which stored records can still
// be read.
TEST(UtteranceRecords, RecordReadsItsDefaultsAndRefusesWhatItMust) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The object is left open on purpose: a case either closes it with "}" or appends more keys
  // first, so an appended piece has to begin with a comma.
  const std::string head = R"({"utterance_id":"u1","outcome":"translated")";
  // The 32-bit cases use 4294967296, which is 2^32 and so the first value that no longer fits. The
  // "cut short" text ends inside a segment, and the message names the innermost open object, not
  // the list around it.
  const std::vector<Case> cases = {
      {"smallest", head + "}", ""},
      {"unknown keys skipped", head + R"(,"future":{"x":1}})", ""},
      {"nullable keys", head + R"(,"shown_message_id":null,"text":null,"language":null,"diagnostics":null})", ""},
      {"no id", R"({"outcome":"translated"})", "missing field `utterance_id`"},
      {"no outcome", R"({"utterance_id":"u1"})", "missing field `outcome`"},
      {"repeated key", head + R"(,"stream_id":1,"stream_id":2})", "duplicate field `stream_id`"},
      {"stream null", head + R"(,"stream_id":null})", "invalid type: null, expected u32"},
      {"stream beyond 32 bits", head + R"(,"stream_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"negative start", head + R"(,"start_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"fraction", head + R"(,"end_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"text of the wrong type", head + R"(,"text":5})", "invalid type: integer `5`, expected a string"},
      {"latency null", head + R"(,"latency":null})", "invalid type: null, expected struct Latency"},
      {"segments null", head + R"(,"segments":null})", "invalid type: null, expected a sequence"},
      {"diagnostics not an object", head + R"(,"diagnostics":"x"})", "invalid type: string \"x\", expected struct Diagnostics"},
      {"measured null", head + R"(,"diagnostics":{"confidence_measured":null}})",
       "invalid type: null, expected a boolean"},
      {"trace null", head + R"(,"diagnostics":{"trace":null}})", "invalid type: null, expected a sequence"},
      {"trace time negative", head + R"(,"diagnostics":{"trace":[{"t":-1,"k":"a"}]}})",
       "invalid value: integer `-1`, expected u32"},
      {"trace time beyond 32 bits", head + R"(,"diagnostics":{"trace":[{"t":4294967296,"k":"a"}]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"trace event without kind", head + R"(,"diagnostics":{"trace":[{"t":1}]}})", "missing field `k`"},
      {"confidence as text", head + R"(,"diagnostics":{"confidence":"high"}})",
       "invalid type: string \"high\", expected f32"},
      {"cut short", head + R"(,"segments":[{"seg_id":1)", "EOF while parsing an object"},
      {"not a record", "null", "invalid type: null, expected struct UtteranceRecord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the start of the message leaves room for anything the reader appends to it.
    EXPECT_TRUE(read_error<UtteranceRecord>(c.text).starts_with(c.error)) << read_error<UtteranceRecord>(c.text);
    // Needed beside the prefix check, because every string starts with "". If the "smallest" case
    // were refused, the line above would still pass, and this one would fail with false against
    // true.
    EXPECT_EQ(read_error<UtteranceRecord>(c.text).empty(), *c.error == '\0');
  }

  // An unknown outcome reads as Other instead of being refused, so a record with a newer outcome
  // still loads. The original word "retried" is not kept in that value. Leaving the key out
  // remains an error.
  auto other = json::from_text<UtteranceRecord>(R"({"utterance_id":"u1","outcome":"retried"})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->outcome, UtteranceOutcome::Other);

  // The smallest accepted record shows the defaults: zero for the numbers, an empty list, an empty
  // latency, and no value for text or diagnostics.
  auto small = json::from_text<UtteranceRecord>(head + "}");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->stream_id, 0U);
  EXPECT_EQ(small->start_ms, 0U);
  EXPECT_TRUE(small->segments.empty());
  EXPECT_EQ(small->latency, UtteranceLatency{});
  EXPECT_FALSE(small->diagnostics);
  EXPECT_FALSE(small->text);
}

// Fills the nested sections with a mix of given, null and missing values, so a default that
// overwrites a given value, or a value that lands in the wrong member, is noticed.
TEST(UtteranceRecords, AFullRecordKeepsEveryValue) {
  auto r = json::from_text<UtteranceRecord>(R"({
    "utterance_id": "u2", "shown_message_id": "m7", "stream_id": 2, "outcome": "untranslated",
    "text": "hola", "language": "es",
    "segments": [{"seg_id": 3, "text": "hola", "translation": null}, {"translation": "hi", "target_language": "en"}],
    "start_ms": 1000, "end_ms": 1800,
    "latency": {"asr_ms": 120, "mt_ms": null, "speech_ms": 800},
    "diagnostics": {"confidence": 1, "asr": {"model_id": "m"}, "filter": null,
                    "trace": [{"t": 5, "k": "vad"}, {"t": 9, "k": "asr", "v": 4294967295}],
                    "trace_t0_ms": 990, "trace_truncated": null}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->outcome, UtteranceOutcome::Untranslated);
  EXPECT_EQ(r->stream_id, 2U);
  ASSERT_EQ(r->segments.size(), 2U);
  // A null translation reads as no value, while the missing target_language reads as an empty
  // string, so the two kinds of absence differ by member.
  EXPECT_EQ(r->segments[0], (RecordSegment{3, "hola", std::nullopt, ""}));
  // The second segment gives neither seg_id nor text and gets 0 and "". An id of 0 can therefore
  // mean that none was written.
  EXPECT_EQ(r->segments[1], (RecordSegment{0, "", "hi", "en"}));
  EXPECT_EQ(r->latency, (UtteranceLatency{120, std::nullopt, 800}));
  ASSERT_TRUE(r->diagnostics);
  const auto& d = *r->diagnostics;
  EXPECT_EQ(d.confidence, 1.0F);  // an integer reads as a float
  EXPECT_FALSE(d.confidence_measured);
  ASSERT_TRUE(d.asr);
  // The asr section is held as a plain JSON value, not as a struct of its own, so it is compared
  // with a parsed document.
  EXPECT_EQ(d.asr->get(), Value::parse(R"({"model_id":"m"})"));
  EXPECT_FALSE(d.filter);  // null is none
  // 4294967295 is the largest 32-bit value and must survive unchanged; the refusal cases above use
  // the next number up for the time. The first event has no "v" and keeps an empty value, not
  // zero.
  EXPECT_EQ(d.trace, (std::vector<TraceEvent>{{5, "vad", std::nullopt}, {9, "asr", 4294967295U}}));
  EXPECT_EQ(d.trace_t0_ms, 990U);
  // Null is accepted for trace_truncated, although the same section refuses it for trace and
  // confidence_measured.
  EXPECT_FALSE(d.trace_truncated);
}

// These segments use camel-case keys, unlike the stored record's "seg_id", and four of the five
// keys are required. An absent boundaryKind and a null one are both accepted.
TEST(UtteranceRecords, TranslationSegmentsAreAListWithOneOptionalKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The case with "seg_id" is reported as a missing segId, not as an unknown field, so a
  // misspelled optional key such as boundaryKind would be skipped without an error.
  const std::vector<Case> cases = {
      {R"([{"segId":1,"originalText":"a","translatedText":"b","isFrozen":true},)"
       R"({"segId":2,"originalText":"c","translatedText":"d","isFrozen":false,"boundaryKind":"comma"}])",
       ""},
      {R"([{"segId":1,"originalText":"a","translatedText":"b","isFrozen":true,"boundaryKind":null}])", ""},
      {R"([{"segId":1,"originalText":"a","translatedText":"b"}])", "missing field `isFrozen`"},
      {R"([{"seg_id":1,"originalText":"a","translatedText":"b","isFrozen":true}])", "missing field `segId`"},
      {R"({"segId":1,"originalText":"a","translatedText":"b","isFrozen":true})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Here the text goes through a Value and from_value, the route a member of a message already
    // parsed would take, instead of from_text.
    auto r = json::from_value<segments_holder::ListOf>(Value::parse(std::string(R"({"segments":)") + c.text + "}"));
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
}

// None of language, confidence and client_sample_ref has a default, and a null confidence is
// refused like a missing one is.
TEST(UtteranceRecords, AudioClipArgumentsAreAllRequired) {
  struct Case {
    Value args;
    const char* error;
  };
  // Value{{"language", "en"}, ...} builds an object because each inner list is a pair that starts
  // with a string. Value("clip") is a bare string and tests a document of the wrong type. A
  // confidence of 1 is accepted as a float.
  const std::vector<Case> cases = {
      {Value{{"language", "en"}, {"confidence", 0.5}, {"client_sample_ref", "r1"}}, ""},
      {Value{{"language", "en"}, {"confidence", 1}, {"client_sample_ref", "r1"}}, ""},
      {Value{{"language", "en"}, {"confidence", 0.5}}, "missing field `client_sample_ref`"},
      {Value::object(), "missing field `language`"},
      {Value{{"language", "en"}, {"confidence", nullptr}, {"client_sample_ref", "r1"}},
       "invalid type: null, expected f32"},
      {Value("clip"), "invalid type: string \"clip\", expected struct AudioSample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = json::from_value<AudioSample>(c.args);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
  auto whole = json::from_value<AudioSample>(Value{{"language", "en"}, {"confidence", 1}, {"client_sample_ref", "r"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->confidence, 1.0F);
  // The three JSON keys do not fill the audio member, so it is still empty after a successful read
  // and has to be supplied separately.
  EXPECT_TRUE(whole->audio.empty());
}

TEST(PendingSampleRecord, ReadsWithItsDefaultsAndNeedsTheSixTexts) {
  // Holds the members without the surrounding braces, so the cases can add keys after it and close
  // the object themselves.
  const std::string six =
      R"("sample_id":"s1","source_text":"hola","translated_text":"hi","source_lang":"es","target_lang":"en",)"
      R"("processing_mode":"cloud")";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The expected text for the unknown metadata key stops after "expected one of ", so adding a
  // metadata field does not break the case. The metadata is strict about its keys, whereas the
  // sample around it skips ones it does not know, as the last check of the next test shows.
  const std::vector<Case> cases = {
      {"six texts", "{" + six + "}", ""},
      {"nulls", "{" + six + R"(,"domain":null,"domain_context":null,"mt_latency_ms":null,"collection_metadata":null})",
       ""},
      {"no processing mode", R"({"sample_id":"s1","source_text":"a","translated_text":"b","source_lang":"es",)"
                             R"("target_lang":"en"})",
       "missing field `processing_mode`"},
      {"attempts negative", "{" + six + R"(,"attempts":-1})", "invalid value: integer `-1`, expected u32"},
      {"attempts beyond 32 bits", "{" + six + R"(,"attempts":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"queued_at a fraction", "{" + six + R"(,"queued_at":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"metadata with an unknown key", "{" + six + R"(,"collection_metadata":{"nope":1}})",
       "unknown field `nope`, expected one of "},
      {"metadata NaN written as null", "{" + six + R"(,"collection_metadata":{"asr_confidence":null}})", ""},
      {"repeated key", "{" + six + R"(,"sample_id":"s2"})", "duplicate field `sample_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = read_error<PendingSample>(c.text);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // Catches a refusal in the cases that expect none, which the prefix check alone lets through
    // because their expected text is empty.
    EXPECT_EQ(error.empty(), *c.error == '\0') << error;
  }
  auto s = json::from_text<PendingSample>("{" + six + "}");
  ASSERT_TRUE(s);
  // Both counters start at 0 when left out, so a queued_at of 0 can mean that no time was
  // recorded.
  EXPECT_EQ(s->queued_at, 0U);
  EXPECT_EQ(s->attempts, 0U);
  EXPECT_FALSE(s->collection_metadata);
}

TEST(PendingSampleRecord, TheQueueElementWritesItsKeysInOrderWithTheOwnerLast) {
  QueuedSample q;
  q.sample_id = "s1";
  q.source_text = "hola";
  q.translated_text = "hi";
  q.source_lang = "es";
  q.target_lang = "en";
  q.processing_mode = "cloud";
  q.queued_at = 1700000000;
  // Optional members that are not set are left out of the text, not written as null, while
  // attempts is written even at its default of 0. The keys follow the record's own order here,
  // unlike the sorted keys of a dumped Value.
  EXPECT_EQ(json::to_text(q).value(),
            R"({"sample_id":"s1","source_text":"hola","translated_text":"hi","source_lang":"es","target_lang":"en",)"
            R"("processing_mode":"cloud","queued_at":1700000000,"attempts":0})");

  // The owner is set before the latency and the metadata but still expected last, so the order of
  // assignment has no effect on the text.
  q.owner = "user-1";
  q.mt_latency_ms = 42;
  // SampleMetadata wraps the actual fields in its value member, and the optional has to be filled
  // before they can be set. They are assigned out of byte order so the sorting shows in the
  // output.
  q.collection_metadata = SampleMetadata{};
  q.collection_metadata->value.segment_kind = "final";
  q.collection_metadata->value.asr_confidence = std::numeric_limits<float>::quiet_NaN();
  q.collection_metadata->value.audio_source = "mic";
  // The metadata is written as a JSON value: its keys in byte order, NaN as null.
  const std::string text = json::to_text(q).value();
  // Two orders meet in one text: the outer keys keep the record's order, with "queued_at" before
  // "attempts", and the metadata inside is sorted, with "asr_confidence" before "audio_source" and
  // "segment_kind".
  EXPECT_EQ(text, R"({"sample_id":"s1","source_text":"hola","translated_text":"hi","source_lang":"es",)"
                  R"("target_lang":"en","processing_mode":"cloud","mt_latency_ms":42,)"
                  R"("collection_metadata":{"asr_confidence":null,"audio_source":"mic","segment_kind":"final"},)"
                  R"("queued_at":1700000000,"attempts":0,"owner":"user-1"})");
  // Reading the written text back checks that the two directions agree. The one value that does
  // not survive is the NaN confidence, which becomes null in the text and then no value.
  auto back = json::from_text<QueuedSample>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->owner, "user-1");
  ASSERT_TRUE(back->collection_metadata);
  EXPECT_FALSE(back->collection_metadata->value.asr_confidence);  // null does not read back as a number
  EXPECT_EQ(back->collection_metadata->value.audio_source, "mic");
  // A sample read as the engine sends it ignores an owner it does not carry.
  EXPECT_TRUE(json::from_text<PendingSample>(text));
}

}  // namespace
}  // namespace kavrel::ops::records
