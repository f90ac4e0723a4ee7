// The refusal builders and the small text helpers of the handlers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/ops/handler_text.h"
#include "engine/ops/refusals.h"

namespace kavrel::ops {
namespace {

// One row of the refusal table. `got` is optional so that a call that wrongly succeeds shows up as
// an empty value and fails its row.
struct Refused {
  const char* what;
  std::optional<OpError> got;
  OpErrorCode code;
  std::string message;
};

// Drops the success type, so that results of differing types fit into one table. A success becomes
// `nullopt`.
template <class T>
std::optional<OpError> error_of(const std::expected<T, OpError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(Refusals, AbsentComponentsAndFailedChecksGiveTheirErrors) {
  const std::shared_ptr<int> none;
  json::Error positioned{"expected value", 3, 14};
  const std::vector<Refused> cases = {
      {"ws client", error_of(missing_ws_client(none)), OpErrorCode::Engine, "WebSocket client not available"},
      {"hotword host", error_of(missing_hotword_host(none)), OpErrorCode::NotReady, "host not installed"},
      {"clip store", error_of(missing_clip_store(none)), OpErrorCode::NotReady,
       "no clip store installed (EngineBuilder::clip_store)"},
      {"integration mode", unknown_integration_mode("Loud mode"), OpErrorCode::InvalidArgs,
       "Unknown integration mode: Loud mode"},
      {"desktop source", error_of(desktop_source_is_host(true)), OpErrorCode::Engine,
       "the desktop source provider is the host's own (EngineBuilder::desktop_source_provider), not ext-app-sources"},
      {"game id", error_of(game_id_error("Bad!")), OpErrorCode::InvalidArgs,
       "id: ID must start with a lowercase or non-Latin alphabetic character"},
      {"json with position", error_of(json_to_reply(std::unexpected(positioned))), OpErrorCode::Engine,
       "expected value at line 3 column 14"},
      {"json without position", error_of(json_to_reply(std::unexpected(json::Error{"number out of range"}))),
       OpErrorCode::Engine, "number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.got.has_value());
    EXPECT_EQ(c.got->code(), c.code);
    EXPECT_EQ(c.got->message(), c.message);
    // None of these refusals carries a detail; code and message are all the caller gets.
    EXPECT_EQ(c.got->detail(), nullptr);
  }
}

TEST(Refusals, PresentComponentsAndSuccessesPassThrough) {
  auto client = std::make_shared<int>(5);
  auto passed = missing_ws_client(client);
  ASSERT_TRUE(passed);
  // The same object must come back, not a copy of it, hence the comparison of addresses.
  EXPECT_EQ(passed->get(), client.get());
  // The optional holds 0 on purpose: presence is what counts, so a check on the contained value
  // would wrongly refuse it.
  EXPECT_TRUE(missing_clip_store(std::optional<int>(0)));
  EXPECT_TRUE(missing_hotword_host(client));
  EXPECT_TRUE(desktop_source_is_host(false));
  EXPECT_TRUE(game_id_error("arena_2"));
  auto value = json_to_reply(json::Value::parse(R"({"b": 1, "a": [true]})"));
  ASSERT_TRUE(value);
  // The reply's keys come out sorted, "a" before "b", although the input has them the other way
  // round.
  EXPECT_EQ(value->dump(), R"({"a":[true],"b":1})");
}

TEST(HandlerText, Helpers) {
  using O = std::optional<std::string>;
  struct Case {
    O in;
    O bracketed;
    O lowered;
    O non_empty;
  };
  // Absent stays absent in all three helpers. An empty string still gets its brackets but counts
  // as no text, whereas a single space is kept as text because nothing is trimmed. Lowering
  // touches ASCII letters only, so "Ä" survives in "gpu busy-Ä".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", " []", "", std::nullopt},
      {" ", " [ ]", " ", " "},
      {"GPU Busy-Ä", " [GPU Busy-Ä]", "gpu busy-Ä", "GPU Busy-Ä"},
  };
  for (const auto& c : cases) {
    // A trace needs some text, so the absent input gets a visible label that differs from the
    // empty one.
    SCOPED_TRACE(c.in.value_or("<absent>"));
    EXPECT_EQ(bracketed_detail(c.in), c.bracketed);
    EXPECT_EQ(lower_ascii_copy(c.in), c.lowered);
    EXPECT_EQ(non_empty_text(c.in), c.non_empty);
  }
}

// No platform condition guards these checks: the text depends on the backend passed in, not on the
// system the test runs on.
TEST(BlockingWork, AnswersOfOtherPlatformsWork) {
  EXPECT_EQ(own_capture_refusal(CaptureBackend::Dxgi), "DXGI capture requires Windows");
  EXPECT_EQ(own_capture_refusal(CaptureBackend::Gdi), "Automatic screen OCR is currently available on Windows");
}

}  // namespace
}  // namespace kavrel::ops
