// The speech-token language model on the bundled llama.cpp libraries and the
// synthetic speech-token model (scripts/test_models/cosy_lm.py): loading and
// its refusals, the text table reads, the prefix window, the three behaviours
// of the model (keeps talking, ends once it may, ends at once), the voice
// prompt, seeds, cancellation within one step, and the warm-up.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/tts/synthesis/synthesis_cancel.h"
#include "tests/engine/tts/cosy_lm_fixture.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::cosy {
namespace {

namespace fs = std::filesystem;
using test::CosyLmTest;
using test::Layout;
using test::Mode;
using test::expected;
using test::family;
using test::shared_runtime;
using test::text_row_value;

// Each case damages one thing in an otherwise default layout and expects load to refuse it with
// the right kind. The size checks are exact in both directions: the text table must hold 151936 x
// 896 two-byte values, which is 272269312 bytes, and the rows file 2 x 896 four-byte floats, which
// is 7168.
TEST_F(CosyLmTest, LoadRefusesFilesThatDoNotFit) {
  const fs::path bad = family() / "bad";
  struct Case {
    const char* name;
    Layout layout;
    LmError::Kind kind;
    std::string text;  // a part of the error's text ({dir} stands for the model folder)
  };
  const std::vector<Case> cases = {
      {"table one byte short", {.table_delta = -1}, LmError::Kind::Message,
       "{dir}/embed_tokens.f16.bin is 272269311 bytes, expected 272269312 (151936 x 896 f16)"},
      {"table one byte long", {.table_delta = 1}, LmError::Kind::Message, "is 272269313 bytes, expected 272269312"},
      {"rows one byte short", {.rows_delta = -1}, LmError::Kind::Message,
       "{dir}/llm_embedding.f32.bin is 7167 bytes, expected 7168"},
      {"rows four bytes long", {.rows_delta = 4}, LmError::Kind::Message, "is 7172 bytes, expected 7168"},
      {"no tokenizer", {.tokenizer = false}, LmError::Kind::Tokenizer, "tokenizer: "},
      {"narrow model", {.gguf = bad / "narrow.gguf"}, LmError::Kind::Message, "GGUF n_embd 64 != 896"},
      {"short head", {.gguf = bad / "short_head.gguf"}, LmError::Kind::Message,
       "GGUF n_vocab 300 is not a CosyVoice2 speech head"},
      {"no model file", {.gguf = dir_->path() / "missing.gguf"}, LmError::Kind::Library, "llama.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = lay_out(c.layout);
    auto lm = CosyLm::load(shared_runtime(), paths, 2048, 0);
    ASSERT_FALSE(lm.has_value());
    EXPECT_EQ(lm.error().kind(), c.kind);
    std::string want = c.text;
    // The model folder is known at run time, so the mark is filled in here. The 5 is the length of
    // "{dir}", and a text that lacks the mark is searched for as it stands.
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir_->path().string());
    EXPECT_NE(lm.error().text().find(want), std::string::npos) << lm.error().text();
  }
  // A missing table is an I/O error.
  auto paths = lay_out();
  // The path stays in the struct while the file goes away. A missing table is reported as Io,
  // unlike the missing GGUF above, whose failure comes from the library and is reported as
  // Library.
  fs::remove(paths.embed_tokens);
  auto lm = CosyLm::load(shared_runtime(), paths, 2048, 0);
  ASSERT_FALSE(lm.has_value());
  EXPECT_EQ(lm.error().kind(), LmError::Kind::Io);
  EXPECT_TRUE(lm.error().text().starts_with("io: ")) << lm.error().text();
}

// The prefix is laid out as one sos row, one row for each text id in order, then one task row,
// each kLmWidth floats wide. Three ids therefore give 5 rows, or 4480 floats at width 896.
TEST_F(CosyLmTest, PrefixRowsComeFromTheTablesAndRefuseWhatLiesOutside) {
  CosyLm lm = load({.mode = Mode::ends});
  const std::vector<std::uint32_t> ids = {0, 5, 271};
  auto rows = lm.prefix_embeddings(ids);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), (ids.size() + 2) * kLmWidth);
  EXPECT_EQ((*rows)[0], 1.0F);  // sos
  for (std::size_t r = 0; r < ids.size(); ++r) {
    // The columns take in both ends of a row, so a wrong row width or a shifted start shows up. Id
    // 271 is the third id and its row begins at float 3 x 896 = 2688.
    for (std::size_t d : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{895}}) {
      EXPECT_EQ((*rows)[(r + 1) * kLmWidth + d], text_row_value(ids[r], d)) << "id " << ids[r] << " d " << d;
    }
  }
  // The task row follows the last text row: with 3 ids it is row 4 and starts at float 3584. Its
  // ones sit in columns 1 and 3, while the sos row has a one in column 0, so swapped rows would be
  // noticed.
  const float* task = rows->data() + (ids.size() + 1) * kLmWidth;
  EXPECT_EQ(task[1], 1.0F);
  EXPECT_EQ(task[3], 1.0F);
  EXPECT_EQ(task[0], 0.0F);

  // Past the last row of the table, and rows of a table cut short after load.
  const std::uint32_t past[] = {151935, 151936};
  // The span covers just the first element, 151935, which is the last valid row; the full array
  // adds 151936, the first id outside.
  EXPECT_TRUE(lm.prefix_embeddings(std::span(past, 1)).has_value());
  auto outside = lm.prefix_embeddings(past);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "text id 151936 outside the table");
  // A row takes 896 x 2 = 1792 bytes, so the cut file holds rows 0 to 999 whole and 100 bytes of
  // row 1000. Id 1000 still passes the range check, and the failure comes from the read itself,
  // which shows that rows are fetched from the file at call time and not kept from load.
  fs::resize_file(paths_.embed_tokens, 1000 * 1792 + 100);
  const std::uint32_t cut[] = {999, 1000};
  auto short_read = lm.prefix_embeddings(cut);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().text(), "io: failed to fill whole buffer");
}

// Counting and generating treat bad input differently: text_token_count returns 0 for bytes that
// are not valid UTF-8, while generate reports a Tokenizer error for the same bytes. A caller can't
// tell bad text from empty text by the count.
TEST_F(CosyLmTest, TextIsTokenizedWithoutSpecialTokens) {
  CosyLm lm = load();
  auto ids = lm.encode_text("hello world");
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_EQ(*ids, (expected()["hello_world"].get<std::vector<std::uint32_t>>()));
  EXPECT_EQ(lm.text_token_count("hello world"), 2U);
  EXPECT_EQ(lm.text_token_count(""), 0U);
  EXPECT_EQ(lm.text_token_count("\xff\xfe"), 0U);
  auto bad = run(lm, "\xff\xfe");
  ASSERT_FALSE(bad.result.has_value());
  EXPECT_EQ(bad.result.error().kind(), LmError::Kind::Tokenizer);
  // An empty sentence gives nothing without touching the model.
  auto empty = run(lm, "");
  ASSERT_TRUE(empty.result.has_value());
  EXPECT_EQ(empty.result->token_count, 0U);
  // An exact zero is expected here because no timed work has been done, so this is no rounding
  // question.
  EXPECT_EQ(empty.result->total_ms, 0.0);
  EXPECT_FALSE(empty.result->prompted);
}

TEST_F(CosyLmTest, AModelThatKeepsTalkingStopsAtTheStepLimit) {
  struct Case {
    std::uint32_t context;
    std::size_t tokens;  // min(20n, context - prefix) for "hello world" (n 2, prefix 4)
  };
  // For "hello world" the prefix is sos, 2 text rows and task, 4 positions. With a context of 2048
  // the limit is min(40, 2044) = 40, set by the sentence; with 32 it is min(40, 28) = 28, set by
  // the window.
  for (const Case c : {Case{2048, 40}, Case{32, 28}}) {
    SCOPED_TRACE(c.context);
    CosyLm lm = load({.mode = Mode::talks}, c.context);
    auto out = run(lm, "hello world");
    ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
    EXPECT_EQ(out.result->token_count, c.tokens);
    // The callback must have seen the same tokens in the same order as the result returns.
    EXPECT_EQ(out.result->tokens, out.seen);
    EXPECT_EQ(out.result->text_tokens, 2U);
    for (std::uint32_t t : out.seen) EXPECT_LT(t, kSpeechCodebook);
    EXPECT_GE(out.result->total_ms, out.result->prefill_ms);
    EXPECT_GT(out.result->decode_ms, 0.0);
    // Without a token callback the tokens are only returned.
    ChaChaRng rng = ChaChaRng::from_u64(7);
    auto quiet = lm.generate("hello world", rng, TokenSink{});
    ASSERT_TRUE(quiet.has_value()) << quiet.error().text();
    // This holds only if the seed 7 above matches the one run uses when none is given. It also
    // shows that a second generation on the same model is not affected by the first.
    EXPECT_EQ(quiet->tokens, out.result->tokens);
  }
}

TEST_F(CosyLmTest, SeedsReproduceAndDiffer) {
  CosyLm lm = load({.mode = Mode::talks});
  auto first = run(lm, "hello world", 1234);
  auto again = run(lm, "hello world", 1234);
  auto other = run(lm, "hello world", 1235);
  ASSERT_TRUE(first.result && again.result && other.result);
  // Both runs share one loaded model, so equal tokens also mean that the first run left nothing
  // behind that changes the second.
  EXPECT_EQ(first.result->tokens, again.result->tokens);
  EXPECT_NE(first.result->tokens, other.result->tokens);
  // The repetition rule keeps a token out of the next ten once drawn.
  const auto& t = first.result->tokens;
  // Each token is compared with the ten that follow it: the token at index 0 may come back at
  // index 11 at the earliest.
  for (std::size_t i = 0; i < t.size(); ++i) {
    for (std::size_t j = i + 1; j < t.size() && j <= i + 10; ++j) EXPECT_NE(t[i], t[j]) << i << " " << j;
  }
}

TEST_F(CosyLmTest, TheEndIdWaitsForTheMinimumButTheOtherSpecialIdsEndAtOnce) {
  {
    // The block frees this model before the next one is loaded.
    CosyLm lm = load({.mode = Mode::ends});
    auto out = run(lm, "hello world");
    ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
    EXPECT_EQ(out.result->token_count, 4U);  // 2n, then the end id
    for (std::uint32_t t : out.seen) {
      // The tokens must come from the range that the fixture lists for this behaviour, so the
      // count of 4 can't be reached by tokens of another one.
      EXPECT_GE(t, expected()["mode_1_first"].get<std::uint32_t>());
      EXPECT_LE(t, expected()["mode_1_last"].get<std::uint32_t>());
    }
  }
  CosyLm lm = load({.mode = Mode::stops});
  auto out = run(lm, "hello world");
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  // Ending at once is a success with no tokens, not an error, and the callback is not called.
  EXPECT_EQ(out.result->token_count, 0U);
  EXPECT_TRUE(out.seen.empty());
}

TEST_F(CosyLmTest, ASentenceMustLeaveMoreThanTwiceItsLengthInTheWindow) {
  CosyLm lm = load({.mode = Mode::stops});
  const std::string longest(681, 'a');
  // The numbers below hold only if every "a" becomes its own token, so this is checked first. A
  // sentence of 681 tokens has a 683-position prefix and leaves 1365, which is more than 2 x 681 =
  // 1362. One token more leaves 2048 - 684 = 1364, exactly 2 x 682, and equal is not enough.
  ASSERT_EQ(lm.text_token_count(longest), 681U);
  auto fits = run(lm, longest);
  EXPECT_TRUE(fits.result.has_value()) << fits.result.error().text();
  auto too_long = run(lm, longest + "a");
  ASSERT_FALSE(too_long.result.has_value());
  EXPECT_EQ(too_long.result.error().text(),
            "684 prefix positions leave 1364 of the 2048-position window for a 682-token sentence");
  // 100k characters: refused by the window, never read past it.
  auto huge = run(lm, std::string(100000, 'a'));
  ASSERT_FALSE(huge.result.has_value());
  // The prefix is far longer than the window here, so the remainder has to stop at 0; a plain
  // unsigned subtraction would wrap to a huge number and let the sentence through.
  EXPECT_NE(huge.result.error().text().find("leave 0 of the 2048-position window"), std::string::npos);
}

TEST_F(CosyLmTest, ThePromptConditionsTheSentenceAndABadOneLeavesTheOldInPlace) {
  // The small window of 64 lets the 28-token sentence further down overflow it.
  CosyLm lm = load({.mode = Mode::talks}, 64);
  // The last prompt speech token is a row of the "ends" behaviour.
  ASSERT_TRUE(lm.set_prompt(VoicePrompt{"good game", {5, 1500}, "en"}).has_value());
  EXPECT_EQ(lm.prompt_text_ids().size(), 2U);
  EXPECT_EQ(std::vector<std::uint32_t>(lm.prompt_speech_tokens().begin(), lm.prompt_speech_tokens().end()),
            (std::vector<std::uint32_t>{5, 1500}));
  auto out = run(lm, "hello world");
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  EXPECT_TRUE(out.result->prompted);
  // The prompt's own 2 text ids are not counted here. The minimum length follows the sentence too:
  // 2 x 2 = 4 tokens, where counting the prompt text as well would give 8.
  EXPECT_EQ(out.result->text_tokens, 2U);
  EXPECT_EQ(out.result->token_count, 4U);

  // Codebook ids run from 0 to 6560, so 6561 is the first one outside. The valid 3 before it must
  // not be taken over on its own.
  auto refused = lm.set_prompt(VoicePrompt{"hello", {3, 6561}, "en"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "prompt speech token 6561 outside the codebook");
  EXPECT_EQ(lm.prompt_text_ids().size(), 2U);
  EXPECT_EQ(lm.prompt_speech_tokens().size(), 2U);
  auto bad_text = lm.set_prompt(VoicePrompt{"\xff", {3}, "en"});
  ASSERT_FALSE(bad_text.has_value());
  // The refused prompt has one speech token and the old one two, so a size of 2 shows that the old
  // prompt is still there.
  EXPECT_EQ(lm.prompt_speech_tokens().size(), 2U);

  // The prompt counts in the window: 2 + 2 + 2 rows and 2 prompt tokens of 64 leave 56.
  auto window = run(lm, std::string(28, 'a'));
  ASSERT_FALSE(window.result.has_value());
  // The 34 positions are sos, task, 2 prompt text ids, 2 prompt speech tokens and the 28 sentence
  // tokens. That leaves 64 - 34 = 30, and more than 2 x 28 = 56 would be needed.
  EXPECT_EQ(window.result.error().text(),
            "34 prefix positions leave 30 of the 64-position window for a 28-token sentence");

  ASSERT_TRUE(lm.set_prompt(std::nullopt).has_value());
  EXPECT_TRUE(lm.prompt_text_ids().empty());
  auto plain = run(lm, "hello world");
  ASSERT_TRUE(plain.result.has_value());
  EXPECT_FALSE(plain.result->prompted);
  // With the prompt gone the model keeps talking again and runs to its step limit, min(40, 64 - 4)
  // = 40.
  EXPECT_EQ(plain.result->token_count, 40U);
}

TEST_F(CosyLmTest, CancellationStopsWithinOneStep) {
  CosyLm lm = load({.mode = Mode::talks});
  auto token = std::make_shared<std::atomic<bool>>(false);
  // generate takes no cancel argument; it finds the flag through the scope entered here, which has
  // to happen before the call.
  cancel::enter_scope(token);
  ChaChaRng rng = ChaChaRng::from_u64(3);
  std::vector<std::uint32_t> seen;
  auto out = lm.generate("hello world", rng, [&](std::uint32_t t) {
    seen.push_back(t);
    // The flag is set from inside the callback for the third token. That token has already been
    // delivered and stays in the result; the fourth must not be drawn.
    if (seen.size() == 3) token->store(true);
  });
  // Cancellation is not an error: the caller gets the tokens drawn so far.
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->token_count, 3U);
  EXPECT_EQ(seen.size(), 3U);
  // Already cancelled: the prefix runs, no token is drawn.
  auto none = run(lm, "hello world");
  ASSERT_TRUE(none.result.has_value());
  EXPECT_EQ(none.result->token_count, 0U);
  // A moved-on synthesis epoch cancels as well.
  cancel::enter_scope(nullptr);
  // The token scope has to be left first, because its flag is still true and would end the next
  // run as well. Watching the current epoch value cancels nothing, so that run reaches its full 40
  // tokens.
  cancel::watch_epoch(cancel::synthesis_epoch().load());
  EXPECT_EQ(run(lm, "hello world").result->token_count, 40U);
  // The epoch no longer equals the watched value, which ends the next run before its first token.
  cancel::synthesis_epoch().fetch_add(1);
  EXPECT_EQ(run(lm, "hello world").result->token_count, 0U);
}

TEST_F(CosyLmTest, WarmUpLogsItsTimeOrItsFailureAndNeverTheText) {
  // The capture starts before the load and at trace level, so that the search below also covers
  // the most detailed lines.
  testing::CapturedLog log(log::Level::trace);
  CosyLm lm = load({.mode = Mode::talks});
  lm.warm_up();
  EXPECT_TRUE(log.contains("[TTS] cosy LM kernels warmed in ")) << ::testing::PrintToString(log.snapshot());
  auto out = run(lm, "hello world");
  ASSERT_TRUE(out.result.has_value());
  // The full 40 tokens show that the warm-up leaves no state that shortens the first real
  // sentence.
  EXPECT_EQ(out.result->token_count, 40U);
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find("hello"), std::string::npos) << line;
    EXPECT_EQ(line.find("走"), std::string::npos) << line;
  }
  // The warm-up's rows lie past a table cut after load: logged, not thrown.
  fs::resize_file(paths_.embed_tokens, 100);
  // 100 bytes are less than a single 1792-byte row, so no row can be read in full. warm_up returns
  // nothing, which leaves the log line as the sign of its failure.
  lm.warm_up();
  EXPECT_TRUE(log.contains("[TTS] cosy LM warm-up failed (first sentence pays it): io: failed to fill whole buffer"))
      << ::testing::PrintToString(log.snapshot());
}

}  // namespace
}  // namespace kavrel::tts::cosy
