// The resource state record: its display texts, its JSON form (tag first,
// fields in order, date-times in UTC) and the refusals of its reader.

#include <gtest/gtest.h>

#include "core/contract/resource_records.h"

namespace kavrel::ops::records {
namespace {

json::Timestamp at(std::string_view text) { return *json::parse_rfc3339(text); }

TEST(ResourceState, DisplayTexts) {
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

TEST(ResourceState, WrittenWithTagFirstAndDatesInUtc) {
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
    auto back = json::from_text<ResourceState>(text);
    if (std::holds_alternative<StateVerifying>(state)) continue;  // null progress does not read back
    ASSERT_TRUE(back) << text << ": " << back.error().text();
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
  for (auto text : bad) EXPECT_FALSE(json::from_text<ResourceState>(text)) << text;
  // Unknown members are ignored; a field-less variant needs only its tag.
  EXPECT_TRUE(json::from_text<ResourceState>(R"({"extra":1,"state":"available"})"));
}

}  // namespace
}  // namespace kavrel::ops::records
