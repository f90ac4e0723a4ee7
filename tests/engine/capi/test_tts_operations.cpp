// The speech-synthesis operations through the C interface, on an engine whose synthesis
// worker has not started: the public names reach the same operations as the internal ones,
// and nothing here starts the worker.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;

// Adds one helper to EngineTest, whose host carries out the calls. Tests that expect a refusal use
// host->invoke directly, because ok() records a failure for any status but KAVREL_SDK_OK.
class TtsOperations : public EngineTest {
 protected:
  // A refused call is recorded as a failure but does not stop the test. Without output the answer
  // is a null json, and at() on that throws.
  json ok(const char* op, const char* args = nullptr) {
    auto r = host->invoke(op, args);
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << op << " " << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
};

TEST_F(TtsOperations, RefusalsCarryTheirCodeAndText) {
  const struct {
    const char* op;
    const char* args;
    KavrelSdkStatus status;
    const char* message;
  } cases[] = {
      {"speech.speak_session", R"({"enabled":true,"stream":"desktop"})", KAVREL_SDK_INVALID_ARGUMENT,
       "stream: only \"mic\" (speaking the desktop lane back at the other party is a feedback loop)"},
      {"tts.speak_session", R"({"enabled":true,"speed":"fast"})", KAVREL_SDK_INVALID_ARGUMENT,
       "invalid type: string \"fast\", expected f32"},
      {"speech.synthesize", R"({"id":"a","text":"hi","lang":"EN"})", KAVREL_SDK_INVALID_ARGUMENT,
       "lang: synthesis cannot speak 'EN'"},
      {"speech.check_voice", R"({"path":"voice.wav"})", KAVREL_SDK_INVALID_ARGUMENT,
       "voice.file: an absolute path on a local drive"},
      {"speech.check_voice", R"({"path":"/etc/passwd.wav"})", KAVREL_SDK_INVALID_ARGUMENT,
       "voice.file: only recordings in the application's voice folder"},
  };
  // EXPECT lets the later rows run after a mismatch. last_error is optional, so a refusal without
  // a text fails the comparison too.
  for (const auto& c : cases) {
    auto r = host->invoke(c.op, c.args);
    EXPECT_EQ(r.status, c.status) << c.op;
    EXPECT_EQ(r.last_error, c.message) << c.op;
  }
}

TEST_F(TtsOperations, AnswersBeforeTheWorkerStarts) {
  const json status = ok("tts.status");
  EXPECT_EQ(status.at("state"), "unloaded");
  EXPECT_EQ(status.at("residency"), "on_demand");
  EXPECT_EQ(status.at("engine"), "cosyvoice2");
  EXPECT_EQ(status.at("counters").at("clips"), 0);

  // The summary gives the number of missing components where tts.status gives the list itself, so
  // the two must agree.
  const json summary = ok("speech.status");
  EXPECT_EQ(summary.at("state"), "unloaded");
  EXPECT_EQ(summary.at("components_missing"), status.at("missing").size());

  const json voices = ok("speech.voices");
  // Both assertions guard voices[0]: indexing a const json array past its end is undefined.
  ASSERT_TRUE(voices.is_array());
  ASSERT_FALSE(voices.empty());
  EXPECT_TRUE(voices[0].at("voice").contains("preset")) << voices.dump();

  // A cancel without an id moves the epoch on, one with an id leaves it alone. If the first call
  // answers 5, the second answers 5 and the third 6.
  const auto epoch = ok("speech.cancel", "{}").at("epoch").get<std::uint64_t>();
  EXPECT_EQ(ok("speech.cancel", R"({"id":"one"})").at("epoch"), epoch);
  EXPECT_EQ(ok("tts.cancel", "{}").at("epoch"), epoch + 1);

  // With residency off, an explicit synthesis is refused as an engine error, while a presynthesis
  // succeeds and says it was not accepted. Comparing dump() is stable because json keeps object
  // keys sorted.
  EXPECT_EQ(ok("tts.set_residency", R"({"mode":"off"})").dump(), R"({"mode":"off","state":"unloaded"})");
  auto refused = host->invoke("speech.synthesize", R"({"id":"a","text":"hello","lang":"en"})");
  EXPECT_EQ(refused.status, KAVREL_SDK_ENGINE) << refused.last_error.value_or("");
  EXPECT_EQ(refused.last_error, "synthesis residency is off");
  EXPECT_EQ(ok("tts.presynth", R"({"text":"hello","lang":"en"})").dump(), R"({"accepted":false})");
  EXPECT_EQ(ok("tts.status").at("state"), "unloaded");
}

}  // namespace
}  // namespace kavrel::testing
