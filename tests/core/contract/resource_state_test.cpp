// The resource state record: its display texts, its JSON form (tag first,
// fields in order, date-times in UTC) and the refusals of its reader.

#include <gtest/gtest.h>

#include "core/contract/resource_records.h"

namespace kavrel::ops::records {
namespace {

// Dereferences the parse result unchecked, so it is meant for literals in this file that are known
// to be valid RFC 3339 date-times with an offset or `Z`.
json::Timestamp at(std::string_view text) { return *json::parse_rfc3339(text); }

// Display texts are separate from the JSON tags: the pending state shows as "Queued" and the
// outdated one as "Update available". A default-constructed `ResourceState` has to show as
// "Unknown", because a variant starts out holding its first alternative.
TEST(ResourceState, DisplayTexts) {
  // The percentage is rounded to the nearest whole number, not cut off: 0.424 gives 42, 0.426
  // gives 43, and 0.999 already shows 100% before progress reaches 1. The recoverable flag of an
  // error leaves no mark in the text, and an empty message still keeps the "Error: " prefix.
  const std::pair<ResourceState, std::string> cases[] = {
      {StateUnknown{}, "Unknown"},
      {ResourceState{}, "Unknown"},
      {StateAvailable{}, "Available"},
      {StatePending{}, "Queued"},
      {StateDownloading{0.0f}, "Downloading 0%"},
      {StateDownloading{0.424f}, "Downloading 42%"},
      {StateDownloading{0.426f}, "Downloading 43%"},
      {StateDownloading{0.999f}, "Downloading 100%"},
      {StateVerifying{1.0f}, "Verifying 100%"},
      {StateVerifying{0.07f}, "Verifying 7%"},
      {StateReady{}, "Ready"},
      {StateOutdated{}, "Update available"},
      {StateError{"disk full", true}, "Error: disk full"},
      {StateError{"", false}, "Error: "},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(to_string(state), text);
}

// Compares whole texts, so key order, spacing and number format all count. The same texts are then
// read back to show that the reader accepts what the writer produces.
TEST(ResourceState, WrittenWithTagFirstAndDatesInUtc) {
  // An offset is converted on writing: 12:00 at +02:00 becomes 10:00Z. Milliseconds are kept when
  // they are not zero, as in `.120Z`. JSON has no NaN, so a NaN progress is written as null.
  const std::pair<ResourceState, std::string> cases[] = {
      {StateUnknown{}, R"({"state":"unknown"})"},
      {StatePending{at("2026-03-01T12:00:00+02:00")}, R"({"state":"pending","queued_at":"2026-03-01T10:00:00Z"})"},
      {StateDownloading{0.5f, 10, 20, 40},
       R"({"state":"downloading","progress":0.5,"speed_bps":10,"downloaded_bytes":20,"total_bytes":40})"},
      {StateVerifying{std::numeric_limits<float>::quiet_NaN()}, R"({"state":"verifying","progress":null})"},
      {StateReady{at("2026-03-01T10:00:00.120Z")}, R"({"state":"ready","verified_at":"2026-03-01T10:00:00.120Z"})"},
      {StateOutdated{"1", "2"}, R"({"state":"outdated","local_version":"1","server_version":"2"})"},
      {StateError{"x", true}, R"({"state":"error","message":"x","recoverable":true})"},
  };
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(json::to_text(state).value(), text);
    // Reads the expected text rather than the text just written, so a fault in the writer does not
    // also show up as a reader failure.
    auto back = json::from_text<ResourceState>(text);
    if (std::holds_alternative<StateVerifying>(state)) continue;  // null progress does not read back
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    // Only the variant's index is compared here, which proves the tag picks the right alternative.
    // The field values are covered by `ReadThenWritten`, which compares the rewritten text.
    EXPECT_EQ(back->index(), state.index()) << text;
  }
}

TEST(ResourceState, ReaderRefusals) {
  const std::string_view bad[] = {
      R"({"state":"queued"})",                                  // not one of the eight tags
      R"({"state":"ready"})",                                   // a field missing
      R"({"state":"ready","verified_at":"yesterday"})",         // not a date-time
      R"({"state":"error","message":"x","recoverable":"yes"})", // wrong type
      R"({"message":"x"})",                                     // no tag
  };
  // Checks only that reading fails. The exact messages are pinned in
  // `RefusedWithTheReadersMessage`.
  for (auto text : bad) EXPECT_FALSE(json::from_text<ResourceState>(text)) << text;
  // Unknown members are ignored; a field-less variant needs only its tag.
  EXPECT_TRUE(json::from_text<ResourceState>(R"({"extra":1,"state":"available"})"));
}

// The forms the engine sends and what the webview gets back: a reading
// followed by a writing keeps the variant and its values and only normalises
// (tag first, UTC with "Z", 32-bit progress, keys outside the variant dropped).
TEST(ResourceState, ReadThenWritten) {
  // The first text of a pair is the input, the second the normalised output. 10:00:00.250 at
  // -02:30 becomes 12:30:00.250Z, while a fraction of `.000` is dropped. Progress passes through a
  // 32-bit float and is written with the fewest digits that identify it, so 0.1234567891 becomes
  // 0.12345679 and 0.95 stays 0.95. The byte count 18446744073709551615 is the largest 64-bit
  // unsigned value and must survive exactly, which it would not do as a double.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"state":"available"})", R"({"state":"available"})"},
      {R"({"state":"unknown","progress":1})", R"({"state":"unknown"})"},
      {R"({"queued_at":"2025-03-01T10:00:00+01:00","state":"pending"})",
       R"({"state":"pending","queued_at":"2025-03-01T09:00:00Z"})"},
      {R"({"state":"ready","verified_at":"2025-03-01T10:00:00.250-02:30","progress":1})",
       R"({"state":"ready","verified_at":"2025-03-01T12:30:00.250Z"})"},
      {R"({"state":"ready","verified_at":"2025-03-01T10:00:00.000Z"})",
       R"({"state":"ready","verified_at":"2025-03-01T10:00:00Z"})"},
      {R"({"state":"error","message":"Checksum mismatch for asr/x","recoverable":false})",
       R"({"state":"error","message":"Checksum mismatch for asr/x","recoverable":false})"},
      {R"({"state":"verifying","progress":1})", R"({"state":"verifying","progress":1.0})"},
      {R"({"state":"verifying","progress":0.95})", R"({"state":"verifying","progress":0.95})"},
      {R"({"state":"downloading","progress":0.1234567891,"speed_bps":0,"downloaded_bytes":18446744073709551615,"total_bytes":0})",
       R"({"state":"downloading","progress":0.12345679,"speed_bps":0,"downloaded_bytes":18446744073709551615,"total_bytes":0})"},
      {R"({"state":"outdated","local_version":"1.0","server_version":"1.1"})",
       R"({"state":"outdated","local_version":"1.0","server_version":"1.1"})"},
  };
  for (const auto& [given, written] : cases) {
    SCOPED_TRACE(given);
    // Goes through an already parsed `json::Value`, whereas the refusal tests of this record start
    // from text, so both ways into the reader are exercised.
    const auto read = json::from_value<ResourceState>(json::Value::parse(given));
    // Must be an ASSERT, since the next line dereferences `read`.
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(json::to_text(*read).value(), written);
  }
}

TEST(ResourceState, RefusedWithTheReadersMessage) {
  // The tail shared by the unknown-tag messages. It lists the tags in a fixed order and is
  // compared literally, so adding, renaming or reordering a variant changes this string too.
  const std::string eight =
      "expected one of `unknown`, `available`, `pending`, `downloading`, `verifying`, `ready`, `outdated`, `error`";
  // "Invalid value" means the right kind of number outside the range, "invalid type" the wrong
  // kind. So -1 for a u64 is an invalid value and 1.5 an invalid type. 18446744073709551616 is one
  // above the u64 maximum, is parsed as floating point and therefore counts as a wrong type. 1e39
  // is a valid double but exceeds the largest 32-bit float, about 3.4e38. Tags are case-sensitive,
  // so `Downloading` is unknown even with all its fields present.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"state":"downloading","progress":0.5,"speed_bps":1000,"downloaded_bytes":10})",
       "missing field `total_bytes`"},
      {R"({"state":"Downloading","progress":0.5,"speed_bps":1,"downloaded_bytes":1,"total_bytes":1})",
       "unknown variant `Downloading`, " + eight},
      {R"({"state":"paused"})", "unknown variant `paused`, " + eight},
      {R"({"state":null})", "invalid type: null, expected variant identifier"},
      {R"({"state":"verifying","progress":null})", "invalid type: null, expected f32"},
      {R"({"state":"verifying","progress":"0.5"})", "invalid type: string \"0.5\", expected f32"},
      {R"({"state":"verifying","progress":1e39})", "invalid value: floating point `1e+39`, expected f32"},
      {R"({"state":"downloading","progress":0.5,"speed_bps":1,"downloaded_bytes":-1,"total_bytes":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"state":"downloading","progress":0.5,"speed_bps":1.5,"downloaded_bytes":1,"total_bytes":1})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"state":"downloading","progress":0.5,"speed_bps":1,"downloaded_bytes":1,"total_bytes":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"state":"pending","queued_at":"2025-03-01 10:00:00"})",
       "invalid RFC 3339 date-time \"2025-03-01 10:00:00\""},
      {R"({"state":"error","message":"x"})", "missing field `recoverable`"},
      {R"({"state":"error","message":"x","recoverable":0})", "invalid type: integer `0`, expected a boolean"},
      // Not JSON: a NaN, and a text cut short.
      {R"({"state":"verifying","progress":NaN})", "expected value"},
      {R"({"state":"ready","verified_at":"2025-03)", "EOF while parsing a string"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto read = json::from_text<ResourceState>(text);
    // Stops the test when a text is accepted by mistake, because `error()` is meaningful only on a
    // failed read.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, error);
  }
}

// Serves both as the expected output and as the valid base that the refusal cases alter. It must
// stay compact and in the record's key order, because it is compared character by character.
constexpr const char* kInfo =
    R"({"id":"asr/zipformer-en","display_name":"English","category":"asr","size":"12.5 MB","version":"1.0.0",)"
    R"("state":{"state":"ready","verified_at":"2025-03-01T10:00:00Z"},"required":true,"update_available":false})";

// The nested state is normalised along with the outer record: its tag moves to the front and 11:00
// at +01:00 becomes 10:00Z.
TEST(ResourceInfo, AllEightKeysInTheirOrder) {
  // Keys in another order, one unknown key: written back in the record's order, the unknown key gone.
  const auto read = json::from_value<ResourceInfo>(json::Value::parse(
      R"({"update_available":false,"required":true,"state":{"verified_at":"2025-03-01T11:00:00+01:00","state":"ready"},)"
      R"("version":"1.0.0","size":"12.5 MB","category":"asr","display_name":"English","id":"asr/zipformer-en","sha256":"ab"})"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(json::to_text(*read).value(), kInfo);
  // A default record still writes all its keys, with empty strings, the unknown state and false
  // flags, so a reader can rely on each key being there.
  EXPECT_EQ(json::to_text(ResourceInfo{}).value(),
            R"({"id":"","display_name":"","category":"","size":"","version":"","state":{"state":"unknown"},)"
            R"("required":false,"update_available":false})");
}

// Each row of the table changes a single key of a valid record, so the message can come only from
// that key.
TEST(ResourceInfo, Refusals) {
  // `value` is JSON text, not a plain string: "1024" sets a number, "null" sets a JSON null, and a
  // string needs its own quotes inside the literal. A null pointer removes the key instead, which
  // is how the missing-field rows are built.
  auto with = [](const char* key, const char* value) {
    // Parsed anew on each call, so a change made for one row does not carry over into the next.
    json::Value v = json::Value::parse(kInfo);
    if (value)
      v[key] = json::Value::parse(value);
    else
      v.erase(key);
    return v;
  };
  // An error inside the nested state comes out with its plain message, without naming the outer
  // `state` key. Null does not stand in for an empty string, nor "true" for a boolean.
  const std::pair<json::Value, std::string> cases[] = {
      {with("size", "1024"), "invalid type: integer `1024`, expected a string"},
      {with("state", R"("ready")"), "invalid type: string \"ready\", expected internally tagged enum ResourceState"},
      {with("state", R"({"state":"ready"})"), "missing field `verified_at`"},
      {with("required", nullptr), "missing field `required`"},
      {with("update_available", nullptr), "missing field `update_available`"},
      {with("display_name", "null"), "invalid type: null, expected a string"},
      {with("required", R"("true")"), "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& [value, error] : cases) {
    SCOPED_TRACE(value.dump());
    const auto read = json::from_value<ResourceInfo>(value);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, error);
  }
  // Inserting at index 1 puts a second `size` right after the opening brace. The test has to read
  // from text, because a `json::Value` object holds a key once and the duplicate would be gone
  // before the reader saw it.
  const auto twice = json::from_text<ResourceInfo>(std::string(kInfo).insert(1, R"("size":"1 B",)"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `size`");
}

// `N` is deduced from the array, but `T` appears in no parameter and must be named by the caller.
// The function returns void because ASSERT macros need that. A failed ASSERT ends only this
// helper, and the calling test carries on.
template <class T, std::size_t N>
void expect_refused(const std::pair<const char*, std::string> (&cases)[N]) {
  for (const auto& [text, error] : cases) {
    const auto read = json::from_text<T>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, error) << text;
  }
}

TEST(ResourceManagerReplies, SummaryAndStorageRecords) {
  // The keys are given in the reverse of the record's order, so the comparison below fails if the
  // writer followed the input instead.
  const auto summary = json::from_value<ManifestSyncSummary>(
      json::Value::parse(R"({"removed_count":3,"updated_count":2,"added_count":1,"has_changes":true})"));
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(json::to_text(*summary).value(), R"({"has_changes":true,"added_count":1,"updated_count":2,"removed_count":3})");
  const std::pair<const char*, std::string> bad_summaries[] = {
      {R"({"has_changes":true,"added_count":1,"updated_count":2})", "missing field `removed_count`"},
      {R"({"has_changes":1,"added_count":1,"updated_count":2,"removed_count":3})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"has_changes":true,"added_count":-1,"updated_count":2,"removed_count":3})",
       "invalid value: integer `-1`, expected u64"},
  };
  expect_refused<ManifestSyncSummary>(bad_summaries);

  // The category map is written in key order, `asr` before `other`, although the input has them
  // the other way round. A category with zero bytes is kept.
  const auto stats = json::from_value<StorageStats>(json::Value::parse(
      R"({"partial_bytes":7,"resource_count":2,"by_category":{"other":0,"asr":900},"total_bytes":900})"));
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(json::to_text(*stats).value(),
            R"({"total_bytes":900,"by_category":{"asr":900,"other":0},"resource_count":2,"partial_bytes":7})");
  // An empty object is a valid category map, but an empty array is not. The values in the map
  // follow the same u64 rule as the plain counters, so -5 is refused with the same kind of
  // message.
  const std::pair<const char*, std::string> bad_stats[] = {
      {R"({"total_bytes":1,"by_category":{},"resource_count":1})", "missing field `partial_bytes`"},
      {R"({"total_bytes":1,"by_category":[],"resource_count":1,"partial_bytes":0})",
       "invalid type: sequence, expected a map"},
      {R"({"total_bytes":1,"by_category":{"asr":-5},"resource_count":1,"partial_bytes":0})",
       "invalid value: integer `-5`, expected u64"},
      {R"({"total_bytes":1.5,"by_category":{},"resource_count":1,"partial_bytes":0})",
       "invalid type: floating point `1.5`, expected u64"},
  };
  expect_refused<StorageStats>(bad_stats);
}

}  // namespace
}  // namespace kavrel::ops::records
