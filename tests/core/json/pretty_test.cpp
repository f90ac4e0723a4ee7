// The pretty form of the engine's files: two blanks a level, ": " between key
// and value, empty containers kept on one line, strings untouched.

#include <gtest/gtest.h>

#include "core/json/pretty.h"

namespace kavrel::json {
namespace {

TEST(Pretty, IndentsTwoBlanksPerLevel) {
  EXPECT_EQ(pretty(R"({"a":1,"b":[true,{"c":null}],"d":{},"e":[]})"),
            "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    {\n      \"c\": null\n    }\n  ],\n  \"d\": {},\n  \"e\": []\n}");
  // Brackets, commas, colons and escaped quotes inside strings are copied as they are.
  EXPECT_EQ(pretty(R"({"k,:{":"x\"],{}:"})"), "{\n  \"k,:{\": \"x\\\"],{}:\"\n}");
  EXPECT_EQ(pretty("{}"), "{}");
}

}  // namespace
}  // namespace kavrel::json
