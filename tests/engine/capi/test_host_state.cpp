// The host-state setter seen from the host: what it refuses, and that one state
// serves every engine of the process.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using nlohmann::json;

// Feeds raw JSON texts to the host-state setter of the C interface and reads the result back
// through the testing library. Documents go in by set(), which calls the C function directly;
// stored() then asks "test.host_state" for the values derived from them. Refusals are judged by
// status, error text and an unchanged stored state, accepted documents by the four derived values.
// The state is shared by the engines of the process, so a document given through one engine is
// seen through another.
class HostState : public EngineTest {
 protected:
  void SetUp() override { start(testing_sdk()); }
  json stored() {
    // A failed call is recorded without ending the test; with no reply the result is JSON null,
    // which differs from the objects it is compared with.
    auto r = host->invoke("test.host_state");
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
  // Goes past host->invoke(), so a null pointer or malformed bytes reach the C function as they
  // are. The reason for a refusal has to be fetched separately with last_error_text().
  KavrelSdkStatus set(const char* text) { return host->api().engine_set_host_state(host->engine(), text); }
};

TEST_F(HostState, RefusedDocumentsKeepThePreviousState) {
  // These members are true, the opposite of what an empty document gives, so a refused text that
  // was applied in part would show. The case {"signed_in":false} x holds a complete object ahead
  // of the error, yet signed_in must stay true.
  const char* kept = R"({"signed_in":true,"clip_consent":true,"training_samples":true})";
  ASSERT_EQ(set(kept), KAVREL_SDK_OK);
  const json before = stored();
  EXPECT_EQ(before, json({{"signed_in", true}, {"training_samples", true}, {"collection_allowed", true},
                          {"collector_active", true}}));

  const struct {
    const char* text;
    KavrelSdkStatus status;
    std::string message;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {nullptr, KAVREL_SDK_NULL_ARGUMENT, "state_json is NULL"},
      {" \n", KAVREL_SDK_INVALID_ARGUMENT, "state_json is empty"},
      {"{\"signed_in\":\xFF}", KAVREL_SDK_INVALID_UTF8, "state_json is not UTF-8"},
      {"null", KAVREL_SDK_INVALID_ARGUMENT, "state_json: invalid type: null, expected struct HostState*"},
      {"[true]", KAVREL_SDK_INVALID_ARGUMENT, "state_json: invalid type: sequence, expected struct HostState"},
      {"\"x\"", KAVREL_SDK_INVALID_ARGUMENT, "state_json: invalid type: string \"x\", expected struct HostState*"},
      {R"({"signed_in":"yes"})", KAVREL_SDK_INVALID_ARGUMENT,
       "state_json: invalid type: string \"yes\", expected a boolean*"},
      {R"({"clip_collector":1})", KAVREL_SDK_INVALID_ARGUMENT, "state_json: invalid type: integer `1`*"},
      {R"({"clip_consent":false,"clip_consent":true})", KAVREL_SDK_INVALID_ARGUMENT,
       "state_json: duplicate field `clip_consent`*"},
      {R"({"signed_in":false} x)", KAVREL_SDK_INVALID_ARGUMENT, "state_json: trailing characters*"},
      {R"({"signed_in":false)", KAVREL_SDK_INVALID_ARGUMENT, "state_json: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "NULL");
    EXPECT_EQ(set(c.text), c.status);
    // Read before stored(), which makes a library call of its own and could replace the text.
    auto err = host->api().last_error_text();
    ASSERT_TRUE(err.has_value());
    // The star is cut off before comparing: "state_json: *" accepts whatever parser message
    // follows "state_json: ".
    if (c.message.ends_with("*"))
      EXPECT_TRUE(err->starts_with(c.message.substr(0, c.message.size() - 1))) << *err;
    else
      EXPECT_EQ(*err, c.message);
    EXPECT_EQ(stored(), before);
  }
  EXPECT_EQ(host->api().engine_set_host_state(nullptr, "{}"), KAVREL_SDK_NULL_ARGUMENT);
  EXPECT_EQ(host->api().last_error_text(), "engine is NULL");
}

TEST_F(HostState, MembersDriveTheQueriesAndTheGate) {
  // allowed follows clip_consent alone; active also needs clip_collector not to be false, with
  // absent and null both counting as on. A repeated windows_fallback is accepted, while a repeated
  // clip_consent is refused above.
  const struct {
    const char* text;
    bool signed_in, training, allowed, active;
  } cases[] = {
      {"{}", false, false, false, false},
      {R"({"signed_in":true})", true, false, false, false},
      {R"({"clip_consent":true})", false, false, true, true},
      {R"({"clip_consent":true,"clip_collector":false})", false, false, true, false},
      {R"({"clip_consent":true,"clip_collector":null})", false, false, true, true},
      {R"({"clip_consent":false,"clip_collector":true,"training_samples":true})", false, true, false, false},
      {R"({"windows_fallback":{"a":[1]},"signed_in":true,"windows_fallback":2})", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A document replaces the state instead of merging into it: the third case omits signed_in,
    // which the second had set to true, and expects false.
    ASSERT_EQ(set(c.text), KAVREL_SDK_OK) << host->api().last_error_text().value_or("");
    EXPECT_EQ(stored(), json({{"signed_in", c.signed_in}, {"training_samples", c.training},
                              {"collection_allowed", c.allowed}, {"collector_active", c.active}}));
  }
}

// Every engine gets its clip collector over the host's clip store: the clip operations answer, and
// stopping collection reaches the engine's collector through the gate.
TEST_F(HostState, TheEnginesCollectorAnswersTheClipOperationsAndFollowsTheGate) {
  const struct {
    const char* op;
    const char* args;
    const char* out;
  } cases[] = {
      {"audio.clip_clear", nullptr, "{}"},
      // Nothing is held under this reference: nothing is promoted.
      {"audio.clip_promote", R"({"sample_ref":"not-held"})", R"({"promoted":false})"},
  };
  for (const char* state : {"{}", R"({"clip_consent":true})"}) {
    ASSERT_EQ(set(state), KAVREL_SDK_OK);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(state) + " " + c.op);
      auto r = host->invoke(c.op, c.args);
      ASSERT_EQ(r.status, KAVREL_SDK_OK) << r.last_error.value_or("");
      EXPECT_EQ(json::parse(r.out.value_or("null")), json::parse(c.out));
    }
  }
  // The loop above ended with consent granted, so this document withdraws it, and the clearing is
  // logged.
  ASSERT_EQ(set(R"({"clip_consent":false})"), KAVREL_SDK_OK);
  EXPECT_TRUE(host->wait_for_log("[ENGINE] clip collection stopped: clearing "));
  // The arguments are still checked.
  EXPECT_EQ(host->invoke("audio.clip_promote", "{}").status, KAVREL_SDK_INVALID_ARGUMENT);
}

TEST_F(HostState, OneStateServesEveryEngine) {
  TestHost other(testing_sdk());
  ASSERT_EQ(other.create(), KAVREL_SDK_OK);
  ASSERT_EQ(set(R"({"signed_in":true})"), KAVREL_SDK_OK);
  ASSERT_EQ(other.api().engine_set_host_state(other.engine(), R"({"clip_consent":true})"), KAVREL_SDK_OK);
  // The second engine's call replaced the whole state for the first as well.
  EXPECT_EQ(stored(), json({{"signed_in", false}, {"training_samples", false}, {"collection_allowed", true},
                            {"collector_active", true}}));
  // Also drops the consent set through the second engine, since the state is shared.
  ASSERT_EQ(set("{}"), KAVREL_SDK_OK);
}

}  // namespace
}  // namespace kavrel::testing
