// The checks that catch a decode copying its prior context or its biasing list, with the re-decodes
// they call for run by a scripted decoder.

#include "engine/asr/qwen/prior_context.h"

#include <deque>

#include <gtest/gtest.h>

#include "engine/asr/text/chars.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::asr::qwen::vulkan_backend {
namespace {

using Units = std::vector<std::string>;

// Twelve Japanese characters (hiragana and kanji).
const std::string kJaContext = "\xe4\xbb\x8a\xe6\x97\xa5\xe3\x81\xaf\xe3\x81\x84\xe3\x81\x84\xe5\xa4\xa9"
                               "\xe6\xb0\x97\xe3\x81\xa7\xe3\x81\x99\xe3\x81\xad\xe6\x9c\xac\xe5\xbd\x93";

// Only for failure messages, where it shows everything that was captured.
std::string joined(const kavrel::testing::CapturedLog& log) {
  std::string out;
  for (const auto& line : log.snapshot()) out += line + "\n";
  return out;
}

// Counts code points, not bytes: each character of kJaContext takes three bytes, and a cut by
// bytes could split one. n must not exceed the length, or the unsigned subtraction wraps around.
std::string last_chars(const std::string& s, std::size_t n) {
  const auto u = asr::text::decode(s);
  return asr::text::encode(std::u32string_view(u).substr(u.size() - n));
}

// Words are lower-cased and stripped of punctuation; in character mode each letter is a unit and
// spaces are dropped.
TEST(PriorContextRules, UnitsBigramsAndOverlap) {
  EXPECT_FALSE(is_no_space_script(""));
  EXPECT_FALSE(is_no_space_script("!!"));
  EXPECT_TRUE(is_no_space_script(kJaContext));
  EXPECT_TRUE(is_no_space_script("ok \xe4\xb8\xad!"));  // the last letter decides
  EXPECT_FALSE(is_no_space_script("\xe4\xb8\xad ok"));

  EXPECT_EQ(text_units("See you, TOMORROW!", UnitMode::Word), (Units{"see", "you", "tomorrow"}));
  EXPECT_EQ(text_units("Ab c", UnitMode::Character), (Units{"a", "b", "c"}));
  // A set, so the pair (a, b), which occurs twice in the text, is held once.
  EXPECT_EQ(bigram_set("a b a b", UnitMode::Word), (BigramSet{{"a", "b"}, {"b", "a"}}));
  EXPECT_TRUE(bigram_set("one", UnitMode::Word).empty());

  // An overlap is a run of units that starts the output and also ends the context. "we see you"
  // shares the pair (see, you) but does not begin with the context's end, so its overlap is empty
  // while one bigram is shared.
  const struct {
    const char* output;
    const char* context;
    Units overlap;
    std::size_t shared;
  } rows[] = {
      {"tomorrow we go", "see you tomorrow", {"tomorrow"}, 0},  // one word is enough in word mode
      {"you tomorrow then", "see you tomorrow", {"you", "tomorrow"}, 1},
      {"nothing alike", "see you tomorrow", {}, 0},
      {"we see you", "see you tomorrow", {}, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(leading_overlap(r.output, r.context), r.overlap) << r.output;
    EXPECT_EQ(shared_bigrams(r.output, r.context).size(), r.shared) << r.output;
  }
  // Character mode needs two units: one shared character is no overlap.
  EXPECT_TRUE(leading_overlap("\xe5\xbd\x93x", kJaContext).empty());
  // Two characters reach the minimum, although the text after them is not Japanese.
  EXPECT_EQ(leading_overlap(last_chars(kJaContext, 2) + "x", kJaContext).size(), 2u);

  const Units tomorrow{"tomorrow"};
  // Case and punctuation are ignored, but the position is not: the same word later in the output
  // does not count.
  EXPECT_TRUE(starts_with_units("Tomorrow, yes", tomorrow, "see you tomorrow"));
  EXPECT_FALSE(starts_with_units("yes tomorrow", tomorrow, "see you tomorrow"));
}

// A repeat is the whole context at the start of the output, or a long enough tail of it: 10
// characters for spaced scripts, while 5 suffice after a no-space one. Spaces are not counted, so
// "you tomorrow" is 3 + 8 = 11, and "housenextdoor" matches across the context's word boundary
// with 13.
TEST(PriorContextRules, RepeatedContext) {
  const std::string ja_tail5 = last_chars(kJaContext, 5);
  const struct {
    std::string output;
    std::string context;
    bool repeated;
  } rows[] = {
      {"see you tomorrow and then", "see you tomorrow", true},       // begins with the whole context
      {"you tomorrow", "see you tomorrow", true},                    // a tail of 11 characters
      {"tomorrow", "see you tomorrow", false},                       // a tail of 8 < 10
      {"tomorrow", "tomorrow", true},                                // the whole (short) context
      {ja_tail5 + "\xe3\x81\x8b", kJaContext, true},                 // 5 characters after a no-space context
      {"nextdoor is here", "the house nextdoor", false},             // 8 shared characters in English
      {"housenextdoor is here", "the house nextdoor", true},         // 13 >= 10
      {"", "see you", false},
      {"see you", "...", false},
  };
  for (const auto& r : rows) EXPECT_EQ(repeats_context(r.output, r.context), r.repeated) << r.output;
}

// Covers the small numeric helpers at their edges: a zero rate, no log-probabilities, rounding,
// and values too large for the result type.
TEST(PriorContextRules, NumbersOfTheDecision) {
  EXPECT_DOUBLE_EQ(segment_seconds(64000, 16000), 4.0);
  // A rate of 0 is treated as 1, which avoids a division by zero.
  EXPECT_DOUBLE_EQ(segment_seconds(3, 0), 3.0);
  EXPECT_DOUBLE_EQ(segment_seconds(3, 1), 3.0);
  // Without log-probabilities there is nothing to judge, and the output is not called unsure.
  EXPECT_FALSE(low_confidence({}));
  // The mean is -0.1 and exp(-0.1) = 0.90, above the limit that 0.74 falls below.
  const float sure[] = {-0.1f, -0.1f};
  const float unsure[] = {-0.5f, -0.1f};  // exp(-0.3) = 0.74
  EXPECT_FALSE(low_confidence(sure));
  EXPECT_TRUE(low_confidence(unsure));
  // Hundredths, rounded to the nearest whole number: -1.234 becomes -123.
  EXPECT_EQ(margin_cnats(4.005), 401);
  EXPECT_EQ(margin_cnats(-1.234), -123);
  // Clamped before the conversion, because converting an out-of-range double to an integer is
  // undefined in C++.
  EXPECT_EQ(margin_cnats(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(margin_cnats(-1e12), std::numeric_limits<std::int32_t>::min());
}

// Carries the members that the checks under test use from a pass, so no real decoder is needed.
struct FakePass {
  std::string raw;
  std::vector<float> logprobs;
  std::vector<std::int32_t> tokens;
};

// Wraps the transcript in the header and end mark that parse_asr_output removes again. The default
// log-probability of -0.01 is about 0.99 as a probability, so a pass counts as sure unless a test
// says otherwise.
FakePass pass(std::string transcript, std::vector<float> logprobs = {-0.01f}, std::vector<std::int32_t> tokens = {1}) {
  return {"language English<asr_text>" + transcript + "<|im_end|>", std::move(logprobs), std::move(tokens)};
}

// Answers each re-decode with the next scripted pass, recording the prefix it was asked for.
struct ScriptedDecoder {
  ScriptedDecoder() = default;
  explicit ScriptedDecoder(std::vector<FakePass> script, float s = 0.0f) : passes(script.begin(), script.end()), score(s) {}

  std::deque<FakePass> passes;
  // Every prefix asked for, in order, including a request that then fails.
  std::vector<Prefix> asked;
  std::vector<std::vector<std::int32_t>> scored;
  float score = 0.0f;
  bool fail = false;

  // The callback holds a pointer to this object, so the decoder has to stay in place for as long
  // as the check runs.
  RunPass<FakePass> runner() {
    return [this](Prefix p) -> std::expected<FakePass, QwenError> {
      asked.push_back(p);
      if (fail) return std::unexpected(QwenError::runtime("decode failed"));
      EXPECT_FALSE(passes.empty());
      auto next = passes.front();
      passes.pop_front();
      return next;
    };
  }
  // Gives the same score whatever the tokens are, but records them so a test can see which output
  // was scored.
  ScoreTokens scorer() {
    return [this](std::span<const std::int32_t> tokens) -> std::expected<float, QwenError> {
      scored.emplace_back(tokens.begin(), tokens.end());
      return score;
    };
  }
};

// Each row scripts the first pass, the re-decodes and the score, then names the output kept and
// the outcome recorded. Rows about copying last 6 seconds, which keeps the short-segment test for
// silence out of them; the last row is short and goes through both.
TEST(PriorContextChecks, Outcomes) {
  const std::string ctx = "see you tomorrow";
  const struct {
    const char* name;
    FakePass pass1;
    std::vector<FakePass> script;
    float score;
    double seconds;
    std::string kept;
    PriorOutcome prior;
    int passes;
    std::optional<std::int32_t> cnats;
  } rows[] = {
      {"repeated: decoded again without it", pass("see you tomorrow and then"), {pass("and then")}, 0, 2.0, "and then",
       PriorOutcome::EchoRetried, 2, std::nullopt},
      {"nothing shared: kept at once", pass("good game"), {}, 0, 2.0, "good game", PriorOutcome::Used, 1, std::nullopt},
      {"one-word overlap: second pass agrees", pass("tomorrow we go"), {pass("tomorrow we go")}, 0, 2.0,
       "tomorrow we go", PriorOutcome::Used, 2, std::nullopt},
      // The second pass lacks the overlap: scored. Margin = -1 - (-5.5) = 4.5 > 4: pass 2.
      {"copy rejected", pass("tomorrow we go", {-2.0f}), {pass("we go", {-0.5f, -0.5f})}, -5.5f, 6.0, "we go",
       PriorOutcome::CopyRejected, 3, 450},
      // Margin exactly 4.0 keeps the context output.
      {"copy kept at a margin of 4", pass("tomorrow we go", {-0.01f}), {pass("we go", {-1.0f})}, -5.0f, 6.0,
       "tomorrow we go", PriorOutcome::CopyKept, 3, 400},
      // Unsure output on a short segment, and the output without context is silent.
      {"no speech", pass("good game", {-1.0f}), {pass("")}, 0, 2.0, "", PriorOutcome::NoSpeechRejected, 2,
       std::nullopt},
      {"unsure but heard without context too", pass("good game", {-1.0f}), {pass("good")}, 0, 2.0, "good game",
       PriorOutcome::Used, 2, std::nullopt},
      {"unsure on a 4.2 s segment: no re-decode", pass("good game", {-1.0f}), {}, 0, 4.2, "good game",
       PriorOutcome::Used, 1, std::nullopt},
      // CopyKept reuses its second pass for the low-confidence test.
      {"copy kept, then no speech", pass("tomorrow we go", {-1.0f}), {pass("   ", {-1.0f})}, 0, 2.0, "",
       PriorOutcome::NoSpeechRejected, 3, -100},
  };
  for (const auto& r : rows) {
    // A new decoder per row, so passes left over from one row cannot feed the next.
    ScriptedDecoder d(r.script, r.score);
    DecodeStages stages;
    auto got = check_prior_context(r.pass1, ctx, r.seconds, stages, d.runner(), d.scorer());
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_EQ(text::parse_asr_output(got->raw), r.kept) << r.name;
    EXPECT_EQ(stages.prior, r.prior) << r.name;
    // Scoring counts as a pass: the rejected copy needs the first decode, one re-decode and one
    // scoring run, 3 in all.
    EXPECT_EQ(stages.passes, r.passes) << r.name;
    // A margin is recorded only where scoring ran. In the last row it is -1 - 0 = -1, stored as
    // -100.
    EXPECT_EQ(stages.prior_delta_cnats, r.cnats) << r.name;
    // A script left unfinished means that a re-decode the row expects never happened.
    EXPECT_TRUE(d.passes.empty()) << r.name << ": a scripted pass was not asked for";
    for (const auto p : d.asked) EXPECT_EQ(p, Prefix::Base) << r.name;
    if (r.cnats) {
      // The tokens scored are those of the first pass: the margin compares its text, scored by the
      // decoder, with the re-decoded one.
      EXPECT_EQ(d.scored, std::vector<std::vector<std::int32_t>>{r.pass1.tokens}) << r.name;
    }
  }
}

// Covers two rules: a log line about a repeat must not carry what was said, and a failing
// re-decode makes the whole check fail instead of falling back to the first pass.
TEST(PriorContextChecks, RepeatIsLoggedRedactedAndFailuresEndTheCheck) {
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  ScriptedDecoder d({pass("fresh")});
  DecodeStages stages;
  ASSERT_TRUE(check_prior_context(pass("see you tomorrow"), "see you tomorrow", 1.0, stages, d.runner(), d.scorer()));
  // The length is that of the raw output, wrapper included: 26 for the header, 16 for the
  // transcript and 10 for the end mark make 52.
  EXPECT_TRUE(log.contains("[ASR] Qwen output repeated the prior context; re-decoding without it: <redacted 52 chars>"))
      << joined(log);
  EXPECT_FALSE(log.contains("tomorrow"));

  ScriptedDecoder broken;
  broken.fail = true;
  DecodeStages s2;
  // The shared word "tomorrow" is what makes the check ask for a second pass, which then fails.
  auto failed = check_prior_context(pass("tomorrow we go"), "see you tomorrow", 1.0, s2, broken.runner(), broken.scorer());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fmt(), "Qwen3-ASR runtime error: decode failed");
}

// Two separate cases: an output that recites the term list is decoded again, and on a short
// segment an output naming a term is dropped if the unbiased decode hears nothing. If that decode
// hears any words, as with "the drag on", the biased text is kept.
TEST(BiasingChecks, EchoAndInventedSpeech) {
  const std::string terms = "alpha,beta,gamma,delta,dragon";
  const struct {
    const char* name;
    std::string biasing;
    FakePass chosen;
    std::vector<FakePass> script;
    double seconds;
    std::string kept;
    int passes;
    const char* logged;
  } rows[] = {
      {"no biasing text", "", pass("alpha beta gamma delta"), {}, 1.0, "alpha beta gamma delta", 1, nullptr},
      {"echo decoded again", terms, pass("alpha beta gamma delta dragon"), {pass("dragon")}, 1.0, "dragon", 2,
       "[ASR] Qwen echoed the biasing prompt; re-decoding without it: <redacted"},
      {"invented on silence", terms, pass("the Dragon"), {pass("")}, 1.25, "", 2,
       "[ASR] Qwen biasing invented speech on a 1.2s segment the unbiased decode hears as silence; dropping: <redacted"},
      {"a term really heard", terms, pass("the dragon"), {pass("the drag on")}, 1.0, "the dragon", 2, nullptr},
      {"long segment not rechecked", terms, pass("the dragon"), {}, 4.2, "the dragon", 1, nullptr},
      {"no term named", terms, pass("good game"), {}, 1.0, "good game", 1, nullptr},
  };
  for (const auto& r : rows) {
    kavrel::testing::CapturedLog log(kavrel::log::Level::info);
    ScriptedDecoder d(r.script);
    // Rows with an empty script prove that no re-decode is asked for, since their pass count stays
    // at 1.
    DecodeStages stages;
    auto got = check_biasing(r.chosen, r.biasing, r.seconds, stages, d.runner());
    ASSERT_TRUE(got.has_value()) << r.name;
    EXPECT_EQ(text::parse_asr_output(got->raw), r.kept) << r.name;
    EXPECT_EQ(stages.passes, r.passes) << r.name;
    EXPECT_TRUE(d.passes.empty()) << r.name;
    // These re-decodes use the Unbiased prefix, unlike the prior-context checks, which ask for
    // Base.
    for (const auto p : d.asked) EXPECT_EQ(p, Prefix::Unbiased) << r.name;
    if (r.logged) {
      // The expected text says 1.2s for 1.25: that value is exact in binary, and formatting to one
      // decimal rounds the tie to the even digit.
      EXPECT_TRUE(log.contains(r.logged)) << r.name << ": " << joined(log);
    }
    EXPECT_FALSE(log.contains("dragon")) << r.name;
  }
}

// The re-decode after an echo already ran without the biasing list, so another unbiased decode
// could tell nothing new.
TEST(BiasingChecks, EchoRedecodeSkipsTheInventedSpeechTest) {
  // The new output still names a term and the segment is short, yet no third pass runs.
  ScriptedDecoder d({pass("alpha")});
  DecodeStages stages;
  auto got = check_biasing(pass("alpha beta gamma delta"), "alpha,beta,gamma,delta", 1.0, stages, d.runner());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text::parse_asr_output(got->raw), "alpha");
  EXPECT_EQ(stages.passes, 2);
  // One request only, and the script holds just one pass for it.
  EXPECT_EQ(d.asked.size(), 1u);
}

}  // namespace
}  // namespace kavrel::asr::qwen::vulkan_backend
