/*
 * Checks the counters, running figures and log lines kept for a recognition pipeline, and the
 * parser for token timestamps. Results and events are fed into a PipelineDiagnostics, whose
 * counts, mean and windows are then read back. The constructor argument decides whether a result
 * is also logged: 3 logs it, while 2 only counts it. The parser is separate and keeps no state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/asr/stream/pipeline_diagnostics.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::asr::stream {
namespace {

TEST(PipelineDiagnostics, ResultLinesCarryOnlyTheCharacterCount) {
  struct Case {
    std::string text;
    const char* shown;
  };
  // Characters are counted, not bytes: the Chinese text has nine bytes and is shown as 3.
  for (const auto& c : {Case{"hello", "text=<redacted 5 chars>"}, Case{"\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97", "text=<redacted 3 chars>"},
                        Case{"", "text=<redacted 0 chars>"}}) {
    // A new capture for each case, so exactly one line is expected.
    testing::CapturedLog log(log::Level::info);
    PipelineDiagnostics d(3);
    d.log_result(2, c.text, true, 40);
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.shown), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("ASR result stream=2"), std::string::npos) << lines[0];
    // An empty text would be found in any line, so the check that the text is absent makes sense
    // only for the others.
    if (!c.text.empty()) {
      EXPECT_EQ(lines[0].find(c.text), std::string::npos);
    }
    EXPECT_EQ(d.empty_results(), c.text.empty() ? 1u : 0u);
  }

  testing::CapturedLog log(log::Level::info);
  PipelineDiagnostics quiet(2);
  quiet.log_result(0, "hello", false, 1);
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(quiet.result_count(), 1u);
}

TEST(PipelineDiagnostics, LatencyIsARunningMean) {
  PipelineDiagnostics d(0);
  // The mean is (10 + 20 + 60) / 3 = 30.
  for (std::uint64_t ms : {10u, 20u, 60u}) d.log_result(0, "x", false, ms);
  EXPECT_FLOAT_EQ(d.latency_mean_ms(), 30.0F);
  EXPECT_EQ(d.result_count(), 3u);
}

TEST(PipelineDiagnostics, EventsFillCountersAndWindows) {
  SpeechAccumulator acc(PipelineProfile::mic());
  acc.utterance_ms = 1200;
  acc.silence_ms = 300;
  PipelineDiagnostics d(3);
  // The codes are fed in as raw numbers, including 9. All share the one accumulator, so the two
  // silence entries of 300 add up to the total of 600 checked below.
  for (std::uint8_t e : {0, 1, 1, 2, 3, 4, 9}) d.record_event(e, acc);
  EXPECT_EQ(d.interim_count(), 2u);
  EXPECT_EQ(d.segment_or_final_count(), 2u);
  EXPECT_EQ(d.closed_count(), 4u);
  EXPECT_EQ(d.utterance_ms().values.size(), 4u);
  EXPECT_EQ(d.silence_ms().values.size(), 2u);  // the flushes only
  EXPECT_EQ(d.silence_ms().total, 600u);
}

TEST(PipelineDiagnostics, WindowKeepsTheLastFiftyAndTotalsAll) {
  PipelineDiagnostics d(3);
  // The values run from 10 to 600. The first ten fall out of the window, so it starts at 110 and
  // its mean is (110 + 600) / 2 = 355, while the total still includes the dropped ones.
  for (std::uint32_t i = 1; i <= 60; ++i) d.record_utterance_ms(i * 10);
  const auto& w = d.utterance_ms();
  ASSERT_EQ(w.values.size(), 50u);
  EXPECT_EQ(w.values.front(), 110u);
  EXPECT_EQ(w.total, 18300u);               // 10 + 20 + ... + 600
  EXPECT_FLOAT_EQ(w.mean, (110.0F + 600.0F) / 2);
}

TEST(TokenTimestamps, ParsesMatchingListsAndRefusesTheRest) {
  // Entries of the wrong type are dropped before the lengths are compared. Three tokens and four
  // timestamps come in, the number 3, "no" and true go, and two of each remain.
  auto ok = parse_token_timestamps(R"({"text":"x","tokens":["a", 3, "b"],"timestamps":[0, 0.5, "no", true]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok->times, (std::vector<float>{0.0F, 0.5F}));

  // Refused in turn: unequal lengths, a missing list, empty lists, a string in place of a list, an
  // array at the top level, JSON cut short, and empty input.
  for (const char* bad : {R"({"tokens":["a","b","c"],"timestamps":[0,1]})", R"({"tokens":["a"]})",
                          R"({"tokens":[],"timestamps":[]})", R"({"tokens":"a","timestamps":[1]})",
                          R"([{"tokens":["a"],"timestamps":[1]}])", "{\"tokens\":[\"a\"],", ""}) {
    EXPECT_FALSE(parse_token_timestamps(bad)) << bad;
  }
}

}  // namespace
}  // namespace kavrel::asr::stream
