// Operation helpers: OpError, argument documents and replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/op_error.h"
#include "core/json/op_reply.h"
#include "tests/core/json/fixtures.h"

namespace json = kavrel::json;
namespace ops = kavrel::ops;
using ops::OpError;
using ops::OpErrorCode;

// Compares operation errors, argument checks and replies with the exact JSON text or message they
// must give. A document of arguments first passes the object check, where null turns into an empty
// object, and is then read into a record; a failure at either step comes back as an InvalidArgs
// error. Results go the other way, into a JSON value, and one that cannot be serialised comes back
// as an Engine error. Whole errors are compared with ==, which covers the detail as well as the
// code and message.
TEST(OpErrorTest, BuildersAndJsonForms) {
  struct Case {
    OpError error;
    OpErrorCode code;
    const char* text;
  };
  const Case cases[] = {
      {OpError::unknown_op("dev.x"), OpErrorCode::UnknownOp,
       R"({"code":"unknown_op","message":"unknown operation 'dev.x'"})"},
      {OpError::invalid_args("bad \"x\""), OpErrorCode::InvalidArgs,
       R"({"code":"invalid_args","message":"bad \"x\""})"},
      {OpError::not_ready("MT router not initialized"), OpErrorCode::NotReady,
       R"({"code":"not_ready","message":"MT router not initialized"})"},
      {OpError::engine("boom"), OpErrorCode::Engine, R"({"code":"engine","message":"boom"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    // With no detail set, the text form leaves the key out instead of writing null.
    EXPECT_EQ(c.error.detail(), nullptr);
    EXPECT_EQ(c.error.to_json_text(), c.text);
  }
  // Detail: last in text, sorted among the value's members; replaced, not merged.
  const OpError e = OpError::invalid_args("refused").with_detail(json::Value{{"reason", "a"}});
  // with_detail returns a new error and leaves its source alone, so e must still show "reason"
  // after e2 is built from it.
  const OpError e2 = e.with_detail(json::Value{{"other", 1}});
  EXPECT_EQ(e.to_json_text(), R"({"code":"invalid_args","message":"refused","detail":{"reason":"a"}})");
  EXPECT_EQ(e2.to_json_text(), R"({"code":"invalid_args","message":"refused","detail":{"other":1}})");
  // The value form sorts its keys, so "detail" comes before "message" here, while the text form
  // has a fixed order of its own.
  EXPECT_EQ(e.to_value().dump(), R"({"code":"invalid_args","detail":{"reason":"a"},"message":"refused"})");
  OpError copy = e;
  EXPECT_EQ(copy, e);
  // The two errors share code and message and differ in detail alone, so equality has to look at
  // the detail.
  EXPECT_NE(copy, e2);
  // A message that is not UTF-8 still gives valid JSON text.
  EXPECT_EQ(OpError::engine("x\xFF").to_json_text(), "{\"code\":\"engine\",\"message\":\"x\xEF\xBF\xBD\"}");
  EXPECT_EQ(ops::to_word(OpErrorCode::NotReady), "not_ready");
}

TEST(OpErrorTest, CodeReadsAsItsWord) {
  EXPECT_EQ(*json::from_text<OpErrorCode>(R"("invalid_args")"), OpErrorCode::InvalidArgs);
  // An unlisted word is refused, not mapped to some default code, and the message lists the
  // accepted words.
  EXPECT_EQ(json::from_text<OpErrorCode>(R"("panic")").error().message,
            "unknown variant `panic`, expected one of `unknown_op`, `invalid_args`, `not_ready`, `engine`");
}

TEST(OpsArgs, ArgsObjectKinds) {
  struct Case {
    const char* args;
    const char* message;  // "" when accepted
  };
  // Unsigned, negative and fractional numbers are separate kinds inside the JSON library, so 5, -5
  // and 1.5 each need a row to show that they share one wording.
  const Case cases[] = {
      {"null", ""},
      {R"({"a": 1})", ""},
      {"true", "arguments must be a JSON object, not a boolean"},
      {"5", "arguments must be a JSON object, not a number"},
      {"-5", "arguments must be a JSON object, not a number"},
      {"1.5", "arguments must be a JSON object, not a number"},
      {R"("s")", "arguments must be a JSON object, not a string"},
      {"[1]", "arguments must be a JSON object, not an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto args = json::Value::parse(c.args);
    auto r = ops::args_object(args);
    if (*c.message == '\0') {
      ASSERT_TRUE(r);
      // Null is replaced by an empty object, so later steps see an object in either case; a real
      // object comes through unchanged.
      EXPECT_EQ(*r, args.is_null() ? json::Value::object() : args);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), OpError::invalid_args(c.message));
    }
  }
}

TEST(OpsArgs, ReadArgsGivesInvalidArgsWithTheMessageAlone) {
  // null is read as {}: required keys are missing, optional ones are none.
  EXPECT_EQ(ops::read_args<fx::Mixed>(json::Value()).error(), OpError::invalid_args("missing field `a`"));
  // The same null that fails for Mixed succeeds here, because no key of Strict2 is required.
  auto empty = ops::read_args<fx::Strict2>(json::Value());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->a);
  EXPECT_EQ(ops::read_args<fx::Strict1>(json::Value{{"language", "en"}, {"extra", 1}}).error(),
            OpError::invalid_args("unknown field `extra`, expected `language`"));
  // The object check runs before the record is read. A plain record read would take an array as
  // positional fields and complain about its length instead.
  EXPECT_EQ(ops::read_args<fx::Mixed>(json::Value::array()).error(),
            OpError::invalid_args("arguments must be a JSON object, not an array"));
  EXPECT_EQ(ops::read_args<fx::Mixed>(json::Value{{"a", 1}, {"b", 2}}).error(),
            OpError::invalid_args("invalid type: integer `2`, expected a string"));
}

TEST(OpsReply, ValuesRecordsAndTheirFailures) {
  // Keys sort by byte value, so upper-case "C" (0x43) comes before "a" (0x61).
  auto sorted = ops::reply(json::Value{{"b", 1}, {"a", 2}, {"C", 3}});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->dump(), R"({"C":3,"a":2,"b":1})");

  fx::Kinds k;
  k.f64 = std::numeric_limits<double>::quiet_NaN();
  auto record = ops::reply(k);
  ASSERT_TRUE(record);
  EXPECT_TRUE((*record)["f64"].is_null());

  struct Bad {
    json::Value value;
    const char* message;
  };
  // The offset counts within the faulty string or key, not within the whole document: the 0xC3
  // nested in an array under "k" is still at offset 0. That byte starts a two-byte sequence, so it
  // is invalid standing alone.
  const Bad bad[] = {
      {json::Value(std::string("a\xFF")),
       "serialising reply: string is not valid UTF-8 (byte 0xFF at offset 1)"},
      {json::Value{{"k", json::Value::array({1, std::string("\xC3")})}},
       "serialising reply: string is not valid UTF-8 (byte 0xC3 at offset 0)"},
      {json::Value{{std::string("\xFE"), 1}},
       "serialising reply: object key is not valid UTF-8 (byte 0xFE at offset 0)"},
      {json::Value::binary({1, 2}), "serialising reply: binary data has no JSON form"},
  };
  for (const auto& b : bad) EXPECT_EQ(ops::reply(b.value).error(), OpError::engine(b.message));

  fx::Kinds bad_record;
  // A record's own string fields go through the same UTF-8 check as the strings of a plain value.
  bad_record.s = "\xFF";
  EXPECT_EQ(ops::reply(bad_record).error().code(), OpErrorCode::Engine);
}

TEST(OpsReply, ListsAndStrings) {
  const std::vector<std::string> items{"b", "a", ""};
  EXPECT_EQ(ops::reply_list(items)->dump(), R"(["b","a",""])");
  // One bad item fails the whole list, and the offset counts within that item: 0, although "ok"
  // comes before it.
  const std::vector<std::string> bad{"ok", "\xFF"};
  EXPECT_EQ(ops::reply_list(bad).error().message(),
            "serialising reply: string is not valid UTF-8 (byte 0xFF at offset 0)");
  EXPECT_EQ(ops::reply_string("x")->dump(), R"("x")");
  EXPECT_EQ(ops::reply_str("y")->dump(), R"("y")");
  // These cannot fail: stray bytes become U+FFFD.
  EXPECT_EQ(ops::reply_str("a\xFF" "b")->get<std::string>(), "a\xEF\xBF\xBD" "b");
}
