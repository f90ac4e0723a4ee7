// Engine call errors, the delivery of asynchronous replies and command errors.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_client.h"
#include "client/engine_client/op_errors.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::engine_client {
namespace {

using json::Value;
using kavrel::ops::OpError;
using kavrel::ops::OpErrorCode;

// Checks the error path of engine calls from both ends: how an error document or a binding error
// becomes an OpError, how that becomes the text of a command error, and how reply documents
// complete the calls waiting in Pending. The conversion tests share no state. The reply tests use
// a fixture whose slots map a request id to the sending half of a oneshot: a test keeps the
// receiving half, resolves a reply and then reads the outcome with try_recv.
TEST(ReadOpError, ReadsTheDocumentOrSaysItIsUnreadable) {
  struct Case {
    Value value;
    OpErrorCode code;
    std::string message;
    // Compared as dumped text; nullopt means the error has no detail at all, which is also what a
    // JSON null detail in the input must give.
    std::optional<std::string> detail;
  };
  // An extra field is ignored, but a missing message or an unknown code makes the whole document
  // unreadable: the code falls back to Engine and the message quotes the dumped input.
  const Case cases[] = {
      {Value{{"code", "not_ready"}, {"message", "later"}}, OpErrorCode::NotReady, "later", std::nullopt},
      {Value{{"code", "engine"}, {"message", "m"}, {"detail", {{"k", 1}}}, {"extra", 2}}, OpErrorCode::Engine, "m",
       R"({"k":1})"},
      {Value{{"code", "engine"}, {"message", "m"}, {"detail", nullptr}}, OpErrorCode::Engine, "m", std::nullopt},
      {Value(), OpErrorCode::Engine, "unreadable error: null", std::nullopt},
      {Value{{"code", "weird"}, {"message", "m"}}, OpErrorCode::Engine,
       R"(unreadable error: {"code":"weird","message":"m"})", std::nullopt},
      {Value{{"code", "engine"}}, OpErrorCode::Engine, R"(unreadable error: {"code":"engine"})", std::nullopt},
  };
  for (const Case& c : cases) {
    OpError e = read_op_error(c.value);
    EXPECT_EQ(e.code(), c.code) << c.value.dump();
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.detail() ? std::optional(e.detail()->dump()) : std::nullopt, c.detail) << c.value.dump();
  }
}

TEST(CallError, KeepsTheEnginesBodyAndNamesTheOperationOtherwise) {
  using engine_binding::Error;
  using engine_binding::ErrorKind;
  // The body wins over the kind it is wrapped with: code, message and detail come out as given,
  // without the operation name in front.
  auto body = Error::op({"not_ready", "models still loading", std::make_shared<Value>(Value{{"eta", 3}})},
                        ErrorKind::from_status(9));
  OpError a = call_error("mt.init", body);
  EXPECT_EQ(a.code(), OpErrorCode::NotReady);
  EXPECT_EQ(a.message(), "models still loading");
  ASSERT_TRUE(a.detail());
  EXPECT_EQ(a.detail()->dump(), R"({"eta":3})");

  // Without a body the text is put together from the operation, the kind and the message, and
  // there is no detail.
  OpError b = call_error("mt.init", Error::status(ErrorKind::from_status(5), "boom"));
  EXPECT_EQ(b.code(), OpErrorCode::Engine);
  EXPECT_EQ(b.message(), "mt.init: Engine: boom");
  EXPECT_EQ(b.detail(), nullptr);
  EXPECT_EQ(call_error("x", Error::nul_byte("a", 0)).message(), "x: argument contains a NUL byte");
}

TEST(ToCmdError, GivesTheMessageOrTheFixedDownloadText) {
  const std::string fixed = "MT model downloads are not available in this build. Please use cloud translation.";
  ASSERT_EQ(fixed.size(), 81u);
  struct Case {
    std::optional<Value> detail;
    std::string expected;
  };
  // Only an object whose ui_token is exactly this string selects the fixed text. The bare string
  // and the numeric token show that details of another shape fall back to the message instead of
  // throwing.
  const Case cases[] = {
      {std::nullopt, "the message"},
      {Value{{"ui_token", "mt_not_allowed"}}, fixed},
      {Value{{"ui_token", "other"}}, "the message"},
      {Value("mt_not_allowed"), "the message"},
      {Value{{"ui_token", 1}}, "the message"},
  };
  for (const Case& c : cases) {
    OpError e = OpError::engine("the message");
    if (c.detail) e = std::move(e).with_detail(*c.detail);
    EXPECT_EQ(kavrel::ops::to_cmd_error(e), c.expected);
  }
}

struct ResolveTest : ::testing::Test {
  Pending pending;
  // Registers a waiting call under the id and hands back its receiving half. The explicit move is
  // needed because rx is a structured binding, which a return statement does not move by itself.
  runtime::OneshotReceiver<OpResult> waiting(std::uint64_t id) {
    auto [tx, rx] = runtime::oneshot<OpResult>();
    pending.slots.emplace(id, std::move(tx));
    return std::move(rx);
  }
};

TEST_F(ResolveTest, CompletesExactlyTheMatchingCall) {
  auto r0 = waiting(0);
  auto r1 = waiting(1);
  // Answered in the reverse order of registration, so the id must pick the slot, not the position.
  resolve_op_result(pending, Value{{"request_id", 1}, {"ok", true}, {"value", "one"}});
  // A successful reply without a value field yields JSON null.
  resolve_op_result(pending, Value{{"request_id", 0}, {"ok", true}});
  EXPECT_EQ(r1.try_recv().value().value(), "one");
  EXPECT_TRUE(r0.try_recv().value().value().is_null());
  EXPECT_TRUE(pending.slots.empty());
}

TEST_F(ResolveTest, AFailedCallCarriesTheEnginesError) {
  auto r = waiting(3);
  auto r2 = waiting(4);
  resolve_op_result(pending, Value{{"request_id", 3}, {"ok", false},
                                   {"error", {{"code", "not_ready"}, {"message", "later"}}}});
  // A failure without an error field is read like a null error document.
  resolve_op_result(pending, Value{{"request_id", 4}, {"ok", false}});
  auto got = r.try_recv().value();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), OpErrorCode::NotReady);
  EXPECT_EQ(got.error().message(), "later");
  EXPECT_EQ(r2.try_recv().value().error().message(), "unreadable error: null");
}

TEST_F(ResolveTest, UnknownAndUnreadableResults) {
  auto r = waiting(1);
  // Captures from debug up, so the empty log below means that an unknown id is not reported even
  // at that level.
  kavrel::testing::CapturedLog log(log::Level::debug);
  resolve_op_result(pending, Value{{"request_id", 99}, {"ok", true}});
  EXPECT_TRUE(log.snapshot().empty());
  resolve_op_result(pending, Value{{"request_id", 1}});
  ASSERT_EQ(log.snapshot().size(), 1u);
  EXPECT_NE(log.snapshot()[0].find("[ENGINE] sdk-op-result: unreadable: missing field `ok`"), std::string::npos);
  // A request id given as text is not converted to 1: it counts as unreadable, adds a second line
  // and leaves slot 1 alone.
  resolve_op_result(pending, Value{{"request_id", "1"}, {"ok", true}});
  EXPECT_EQ(log.snapshot().size(), 2u);
  EXPECT_EQ(pending.slots.size(), 1u);  // still waiting
}

// The receiver dies at the end of the inner block while its sender stays in the slots. The late
// reply must still remove the entry, or abandoned calls would pile up.
TEST_F(ResolveTest, AReplyForACallerThatGaveUpIsDropped) {
  { auto gone = waiting(7); }
  resolve_op_result(pending, Value{{"request_id", 7}, {"ok", true}});
  EXPECT_TRUE(pending.slots.empty());
}

}  // namespace
}  // namespace kavrel::client::engine_client
