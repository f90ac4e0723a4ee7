/*
 * Checks how the service records are read from and written to JSON text or parsed values, with
 * exact error messages as the expected results. A table runs one text per reading rule through a
 * helper that reduces a read to its error message, and the later tests look at the values that
 * come out: defaults, object and array forms, the message tag, and maps and lists of records. The
 * tests share no state, so they can run in any order.
 */
#include "engine/records/service_records.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/platform_info.h"

namespace kavrel::records {
namespace {

// Reads T from text: "" on success, else the error message alone.
template <class T>
std::string refusal(const char* text) {
  auto r = json::from_text<T>(text);
  // Success and an error with an empty message both come out as an empty string, so a row
  // expecting "" shows only that the text was not refused with a message; the values read are
  // checked in the tests further down.
  return r ? std::string() : r.error().message;
}

struct ReadCase {
  const char* name;
  // Points at one instantiation of refusal, which hides the record type from the signature and
  // lets rows for different records share one table.
  std::string (*read)(const char*);
  const char* text;
  const char* error;  // "" when the text reads
};

TEST(ServiceRecords, ReadingRules) {
  // Absent and null are different cases: a null `enc` reads, while a null `is_warning` is refused
  // although `{}` reads. Unknown keys depend on the record too, skipped by ResultMs but refused by
  // PlatformInfo. Numbers are judged by notation before range: 4294967296 is one past the largest
  // u32 and is an invalid value, whereas 1e2 is a whole number yet is refused as floating point
  // `100.0`.
  const std::vector<ReadCase> cases = {
      {"result timing without the optional stages", refusal<ResultMs>,
       R"({"wait":1,"prefill":2,"gen":3,"total":6})", ""},
      {"result timing with null stages", refusal<ResultMs>,
       R"({"wait":1,"prefill":2,"gen":3,"total":6,"enc":null,"enc_wait":null,"extra":[1]})", ""},
      {"result timing without total", refusal<ResultMs>, R"({"wait":1,"prefill":2,"gen":3})",
       "missing field `total`"},
      {"negative wait", refusal<ResultMs>, R"({"wait":-1,"prefill":2,"gen":3,"total":6})",
       "invalid value: integer `-1`, expected u32"},
      {"wait beyond u32", refusal<ResultMs>, R"({"wait":4294967296,"prefill":2,"gen":3,"total":6})",
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional wait", refusal<ResultMs>, R"({"wait":12.5,"prefill":2,"gen":3,"total":6})",
       "invalid type: floating point `12.5`, expected u32"},
      {"exponent wait", refusal<ResultMs>, R"({"wait":1e2,"prefill":2,"gen":3,"total":6})",
       "invalid type: floating point `100.0`, expected u32"},
      {"repeated key", refusal<ResultMs>, R"({"wait":1,"wait":1,"prefill":2,"gen":3,"total":6})",
       "duplicate field `wait`"},
      {"key case matters", refusal<TtsMs>, R"({"Queue":1,"first":2,"total":3})", "missing field `queue`"},
      {"synthesis timing", refusal<TtsMs>, R"({"queue":1,"first":2,"total":3})", ""},
      {"voice timing without synth", refusal<VoiceMs>, R"({"queue":1,"total":3})", "missing field `synth`"},
      {"frame cap takes integers as floats", refusal<FrameCap>, R"({"per_weight":2,"base":0.5,"min":1,"max":9})",
       ""},
      {"frame cap min is unsigned", refusal<FrameCap>, R"({"per_weight":2,"base":0.5,"min":1.5,"max":9})",
       "invalid type: floating point `1.5`, expected u32"},
      {"frame cap without max", refusal<FrameCap>, R"({"per_weight":2,"base":0.5,"min":1})",
       "missing field `max`"},
      {"empty usage", refusal<UsageState>, "{}", ""},
      {"usage with null in a defaulted key", refusal<UsageState>, R"({"is_warning":null})",
       "invalid type: null, expected a boolean"},
      {"verification as text", refusal<WSVerificationInfo>, R"({"required":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"verification tokens are u64", refusal<WSVerificationInfo>, R"({"tokens_if_verified":-3})",
       "invalid value: integer `-3`, expected u64"},
      {"platform with the required keys", refusal<platform::PlatformInfo>, R"({"os_name":"linux","arch":"x86_64"})",
       ""},
      {"platform with another key", refusal<platform::PlatformInfo>,
       R"({"os_name":"linux","arch":"x86_64","cpu":"x"})",
       "unknown field `cpu`, expected one of `os_name`, `os_version`, `arch`, `gpu_info`"},
      {"platform without arch", refusal<platform::PlatformInfo>, R"({"os_name":"linux"})", "missing field `arch`"},
      {"features as an object, unknown keys skipped", refusal<SessionFeatures>, R"({"later":1})", ""},
      {"features as a short array", refusal<SessionFeatures>, "[true]", ""},
      {"features as a long array", refusal<SessionFeatures>, "[true,true,true,true]",
       "invalid length 4, expected fewer elements in array"},
      {"feature as a number", refusal<SessionFeatures>, R"({"batch_enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"feature given twice", refusal<SessionFeatures>, R"({"batch_enabled":true,"batch_enabled":false})",
       "duplicate field `batch_enabled`"},
      {"verification as an array", refusal<WSVerificationInfo>, R"([true,"verify",500])", ""},
      {"verification key given twice", refusal<WSVerificationInfo>, R"({"message":"a","message":"b"})",
       "duplicate field `message`"},
      {"usage as an array", refusal<UsageState>, "[91.5,true]", ""},
      {"usage key given twice", refusal<UsageState>, R"({"is_critical":true,"is_critical":true})",
       "duplicate field `is_critical`"},
      {"language stats", refusal<LanguageStats>,
       R"({"detection_count":3,"audio_duration_secs":12,"last_used":1700000000})", ""},
      {"language stats without last_used", refusal<LanguageStats>,
       R"({"detection_count":3,"audio_duration_secs":1.5})", "missing field `last_used`"},
  };
  for (const auto& c : cases) {
    // All rows fail on the same source line, so the trace is what tells which one it was.
    SCOPED_TRACE(c.name);
    // The left side is a std::string, so the comparison is by content and not by pointer. EXPECT
    // lets the remaining rows run after a mismatch.
    EXPECT_EQ(c.read(c.text), c.error);
  }
}

TEST(ServiceRecords, DefaultsAndAbsentValues) {
  const ResultMs ms = *json::from_text<ResultMs>(R"({"wait":1,"prefill":2,"gen":3,"total":6,"enc":4})");
  // The fifth value is `enc`, read from 4, and the absent `enc_wait` stays nullopt instead of
  // becoming 0. The parentheses are needed because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(ms, (ResultMs{1, 2, 3, 6, 4, std::nullopt}));
  EXPECT_EQ(*json::from_text<UsageState>("{}"), (UsageState{0, false, false}));
  // 81.5 has an exact binary form, so comparing floats for equality is reliable here; a value such
  // as 81.6 would depend on rounding.
  EXPECT_EQ(*json::from_text<UsageState>(R"({"usage_percent":81.5,"is_warning":true})"),
            (UsageState{81.5f, true, false}));
  EXPECT_EQ(*json::from_text<WSVerificationInfo>("{}"), (WSVerificationInfo{false, "", 0}));
}

TEST(ServiceRecords, SessionFeaturesFillFromEitherForm) {
  EXPECT_EQ(*json::from_text<SessionFeatures>("{}"), (SessionFeatures{false, false, false}));
  // Array elements fill the fields by position, so one element sets batch_enabled and the two
  // fields without an element stay false.
  EXPECT_EQ(*json::from_text<SessionFeatures>("[true]"), (SessionFeatures{true, false, false}));
  EXPECT_EQ(*json::from_text<SessionFeatures>(R"({"streaming_translation":true,"x":[1]})"),
            (SessionFeatures{false, false, true}));
  EXPECT_EQ(json::to_value(SessionFeatures{true, false, true}).dump(),
            R"({"batch_enabled":true,"priority_queue":false,"streaming_translation":true})");
  // The flags come only from their own keys and are not derived from the percentage: 91.5 alone
  // leaves both false.
  EXPECT_EQ(*json::from_text<UsageState>(R"({"usage_percent":91.5})"), (UsageState{91.5f, false, false}));
}

TEST(ServiceRecords, ServerMessageTag) {
  struct Case {
    const char* message;
    // Empty when the message must be refused; only then is the error text compared.
    std::optional<ServerMessageType> tag;
    const char* error;
  };
  // The refusal of `ping` lists every accepted tag in order, so adding, renaming or reordering a
  // tag changes this expected text as well.
  const std::vector<Case> cases = {
      {R"({"type":"session_init","session_id":"s"})", ServerMessageType::SessionInit, ""},
      {R"({"type":"usage_warning"})", ServerMessageType::UsageWarning, ""},
      {R"({"type":"error","code":"x"})", ServerMessageType::Error, ""},
      {R"({"type":"ping"})", std::nullopt,
       "unknown variant `ping`, expected one of `session_init`, `translation`, `cancelled`, `notification`, "
       "`usage_update`, `usage_warning`, `quota_exceeded`, `pong`, `error`"},
      {R"({"session_id":"s"})", std::nullopt, "missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Only `type` matters to this reader: `usage_warning` is recognised with no other key present.
    const auto tag = read_server_message_tag(json::Value::parse(c.message));
    if (c.tag) {
      // ASSERT leaves the test at once, which keeps the dereference below from touching a result
      // that holds an error.
      ASSERT_TRUE(tag.has_value()) << tag.error().message;
      EXPECT_EQ(*tag, *c.tag);
    } else {
      ASSERT_FALSE(tag.has_value());
      EXPECT_EQ(tag.error().message, c.error);
    }
  }
}

TEST(ServiceRecords, VerificationMemberOfTheSessionDescription) {
  // No notice is written as an explicit JSON null.
  EXPECT_EQ(verification_member(std::nullopt).dump(), "null");
  const auto notice = json::from_text<WSVerificationInfo>(R"({"required":true,"extra":1})");
  ASSERT_TRUE(notice.has_value());
  // Fields missing from the input are written out with their defaults, and the unknown `extra` is
  // not carried over. The keys come out alphabetically, unlike the array form, where `required`
  // comes before `message`.
  EXPECT_EQ(verification_member(*notice).dump(), R"({"message":"","required":true,"tokens_if_verified":0})");
}

TEST(ServiceRecords, LanguageUsageFile) {
  // A language given twice is accepted, unlike a repeated key inside a record, which is a
  // duplicate field error. Three entries over two languages therefore leave a map of two.
  const auto usage = read_language_usage(
      R"({"en":{"detection_count":1,"audio_duration_secs":2.5,"last_used":10},)"
      R"("ja":{"detection_count":4,"audio_duration_secs":8,"last_used":20},)"
      R"("en":{"detection_count":7,"audio_duration_secs":3,"last_used":30}})");
  ASSERT_TRUE(usage.has_value()) << usage.error().text();
  ASSERT_EQ(usage->size(), 2u);
  EXPECT_EQ(usage->at("en"), (LanguageStats{7, 3.0, 30}));  // the later entry wins
  EXPECT_EQ(usage->at("ja").detection_count, 4u);

  // One incomplete entry refuses the whole text, so the valid `en` entry before it is not
  // returned. The message names the missing field but not the language.
  const auto broken = read_language_usage(
      R"({"en":{"detection_count":1,"audio_duration_secs":2.5,"last_used":10},)"
      R"("ja":{"detection_count":4,"audio_duration_secs":8}})");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "missing field `last_used`");
}

TEST(ServiceRecords, FileRecordListFailsAsAWhole) {
  const json::Value good = json::Value::parse(R"([{"path":"a.onnx","size":12,"sha256":"ab"}])");
  const auto files = read_file_records(good);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<FileRecord>{{"a.onnx", 12, "ab"}}));

  // The first record is valid and the second has a negative size; the result is the second one's
  // error, not a list of one.
  const json::Value bad =
      json::Value::parse(R"([{"path":"a.onnx","size":12,"sha256":"ab"},{"path":"b","size":-1,"sha256":"cd"}])");
  const auto refused = read_file_records(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid value: integer `-1`, expected u64");
  // An object is refused even when it is empty; it does not count as an empty list.
  EXPECT_FALSE(read_file_records(json::Value::object()).has_value());
}

}  // namespace
}  // namespace kavrel::records
