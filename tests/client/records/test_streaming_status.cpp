// The OBS bridge status as the streaming commands answer it.

#include <gtest/gtest.h>

#include "client/records/streaming_status.h"

namespace kavrel::client {
namespace {

TEST(StreamingStatusRecord, AbsentValuesAreWrittenAsNullNeverLeftOut) {
  struct Case {
    StreamingStatus status;
    const char* text;
  };
  const Case cases[] = {
      {{}, R"({"running":false,"url":null,"address":null,"token":null})"},
      {{true, "http://127.0.0.1:4455/obs?token=ab\"c", "http://127.0.0.1:4455", "ab\"c", std::nullopt},
       R"({"running":true,"url":"http://127.0.0.1:4455/obs?token=ab\"c","address":"http://127.0.0.1:4455","token":"ab\"c"})"},
      // Settings replaced in this run: said after the four, only then.
      {{false, std::nullopt, std::nullopt, std::nullopt, "Your streaming settings could not be read."},
       R"({"running":false,"url":null,"address":null,"token":null,"replaced":"Your streaming settings could not be read."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.serialize(), c.text);
  // The token never reaches a log line.
  EXPECT_EQ(json::debug_string(cases[1].status).find("ab"), std::string::npos) << json::debug_string(cases[1].status);
}

}  // namespace
}  // namespace kavrel::client
