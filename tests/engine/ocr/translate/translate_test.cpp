// Screen text on its way to translation: chunking, the script guess, one
// chunk through a scripted cloud client, and the source language of a
// finished "auto" translation.

#include "engine/ocr/translate/translate.h"

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "engine/ocr/state/pipeline_result.h"

namespace kavrel::ocr::translate {

// Checks the steps between recognised screen text and its translation: split_into_chunks cuts the
// text, script_histogram guesses a language, translate_chunk sends one chunk to a cloud client and
// resolve_source_language settles a finished "auto" record. The chunk tests queue replies in
// ScriptedCloud, pass a chunk through run, and then read both the result and the recorded request.
// PrintTo stays outside the unnamed namespace, beside TextChunk, because GoogleTest finds it by
// argument-dependent lookup when it prints a mismatch.
void PrintTo(const TextChunk& c, std::ostream* os) {
  *os << (c.kind == TextChunk::Kind::Break ? "break" : "text '" + c.text + "'");
}

namespace {

using Kind = TextChunk::Kind;

TextChunk text(std::string t) { return {Kind::Text, std::move(t)}; }
TextChunk brk() { return {Kind::Break, {}}; }

TEST(OcrTranslate, SplitIntoChunks) {
  // With a limit of 20 the first window is "aaaa bbbb cccc dddd " and ends in a space. The cut
  // falls after that space and trimming leaves 19 characters. The next window goes the same way,
  // and the 11 characters left over form the last chunk.
  const std::string fifty_spaced = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj k";  // 51 chars
  const std::string fifty_plain(50, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<TextChunk> chunks;
  };
  // Limits count characters, including the newline that joins two lines: 12 + 1 + 12 = 25 exceeds
  // 20 and parts, while 12 + 1 + 4 = 17 just fits 17 although it takes 21 bytes in UTF-8. Each
  // blank line between paragraphs gives its own break, so two blank lines give two. In the
  // full-width case the stop is the 11th character, in the second half of a 16-character window,
  // so the cut comes right after it.
  const std::vector<Case> cases = {
      {"two short lines join", "abc\nde", 20, {text("abc\nde")}},
      {"two long lines part", "abcdefghijkl\nmnopqrstuvwx", 20, {text("abcdefghijkl"), text("mnopqrstuvwx")}},
      {"cut after the last space of the window's second half", fifty_spaced, 20,
       {text("aaaa bbbb cccc dddd"), text("eeee ffff gggg hhhh"), text("iiii jjjj k")}},
      {"hard cuts without break characters", fifty_plain, 20,
       {text(std::string(20, 'x')), text(std::string(20, 'x')), text(std::string(10, 'x'))}},
      {"a limit below 16 counts as 16", "abcdefghijklmnop\nq", 4, {text("abcdefghijklmnop"), text("q")}},
      {"blank lines between paragraphs", "one\n\n\ntwo", 512, {text("one"), brk(), brk(), text("two")}},
      {"leading blank lines give no break", "\n \r\none\r\ntwo", 512, {text("one\ntwo")}},
      {"lines are trimmed", "  hi  \n\tthere\t", 512, {text("hi\nthere")}},
      {"characters, not bytes", std::string(12, 'a') + "\n" + "éééé", 17, {text(std::string(12, 'a') + "\néééé")}},
      {"full-width punctuation breaks", "一二三四五六七八九十。一二三四五六七八九十", 16,
       {text("一二三四五六七八九十。"), text("一二三四五六七八九十")}},
      {"empty", "", 512, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_into_chunks(c.text, c.limit), c.chunks);
  }
}

TEST(OcrTranslate, ScriptHistogram) {
  struct Case {
    const char* text;
    const char* language;
  };
  // Mixed texts show how the scripts are weighed: two Latin letters outweigh one Han character,
  // three Han outweigh two Latin, and two Han outweigh one Hangul. Kana decides for "ja" even with
  // four Han characters against two kana. Text without letters gives "en", while Cyrillic or an
  // accented Latin letter gives "auto".
  const std::vector<Case> cases = {
      {"", "en"},          {"gg wp", "en"},     {"Café", "auto"},      {"漢字かな漢字", "ja"},
      {"ok 한국어", "ko"}, {"你好吗 ok", "zh"},    {"Привет", "auto"},    {"123 !?", "en"},
      {"ab 你", "en"},     {"한 漢字", "zh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(script_histogram(c.text), c.language);
  }
}

// Answers translations in order and keeps what it was asked.
class ScriptedCloud final : public mt::CloudTranslator {
 public:
  // Each text chunk sent through run needs an answer queued first, because translate takes front()
  // without checking for an empty queue.
  std::deque<std::expected<mt::CloudTranslation, mt::CloudMtError>> answers;
  std::vector<mt::CloudArgs> asked;
  boost::asio::awaitable<std::expected<mt::CloudTranslation, mt::CloudMtError>> translate(mt::CloudArgs args) override {
    asked.push_back(std::move(args));
    auto next = std::move(answers.front());
    answers.pop_front();
    co_return next;
  }
  std::uint32_t estimate_tokens(std::string_view) const override { return 1; }
};

runtime::Runtime& test_runtime() {
  // Built on the first call and shared by the later ones. If creation throws, the static stays
  // uninitialised and the next call tries again.
  static const std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions options;
    options.name = "ocr-translate-test";
    options.worker_threads = 1;
    auto made = runtime::Runtime::create(std::move(options));
    if (!made) throw std::runtime_error("no test runtime");
    return std::move(*made);
  }();
  return *rt;
}

ChunkTranslation run(TextChunk chunk, std::string target, std::string fallback, bool auto_source, ScriptedCloud& cloud) {
  // block_on returns only when the coroutine has finished, so passing the caller's local cloud by
  // reference is enough.
  auto done = test_runtime().block_on(translate_chunk(std::move(chunk), std::move(target), std::move(fallback),
                                                      auto_source, cloud, mt::TranslationDomain{"gaming", "chat"},
                                                      mt::CloudModality::ocr(true)));
  // EXPECT is used because GoogleTest's ASSERT macros need a function returning void. On failure
  // the empty ChunkTranslation lets the caller's own checks run on.
  EXPECT_TRUE(done);
  return done ? std::move(*done) : ChunkTranslation{};
}

TEST(OcrTranslate, TranslateChunk) {
  ScriptedCloud cloud;
  // A break asks nothing.
  auto broken = run(brk(), "de", "en", false, cloud);
  // A break counts as translated, so it does not look like a failed chunk to a caller.
  EXPECT_TRUE(broken.translated);
  EXPECT_EQ(broken.text, "");
  EXPECT_TRUE(cloud.asked.empty());

  // The auto-source flag always sends "auto"; domain and modality pass unchanged.
  cloud.answers.push_back(mt::CloudTranslation{"Hallo", "llm", "gaming", std::nullopt, std::nullopt});
  auto hello = run(text("hello everyone, good game"), "de", "fr", true, cloud);
  EXPECT_TRUE(hello.translated);
  EXPECT_EQ(hello.text, "Hallo");
  EXPECT_EQ(hello.processing_mode, "llm");
  EXPECT_EQ(hello.domain_used, "gaming");
  ASSERT_EQ(cloud.asked.size(), 1U);
  // The fallback "fr" passed above must not show up here.
  EXPECT_EQ(cloud.asked[0].source_hint, "auto");
  EXPECT_EQ(cloud.asked[0].target, "de");
  EXPECT_EQ(cloud.asked[0].domain, (mt::TranslationDomain{"gaming", "chat"}));
  EXPECT_EQ(cloud.asked[0].modality, mt::CloudModality::ocr(true));

  // Without the flag a text no guess names goes with the fallback source.
  cloud.answers.push_back(mt::CloudTranslation{"x", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  run(text("1234 5678"), "de", "fr", false, cloud);
  EXPECT_EQ(cloud.asked.back().source_hint, "fr");

  // Failures carry the chunk back and tell a spent allowance from other errors.
  cloud.answers.push_back(std::unexpected(mt::CloudMtError::quota_exceeded(std::nullopt, std::nullopt)));
  auto spent = run(text("gg"), "de", "en", true, cloud);
  EXPECT_FALSE(spent.translated);
  // The text is the untranslated input, so a caller still has something to show for this chunk.
  EXPECT_EQ(spent.text, "gg");
  EXPECT_FALSE(spent.not_quota);
  cloud.answers.push_back(std::unexpected(mt::CloudMtError::request_failed("boom")));
  auto failed = run(text("gg"), "de", "en", true, cloud);
  EXPECT_FALSE(failed.translated);
  EXPECT_TRUE(failed.not_quota);
}

TEST(OcrTranslate, TraditionalTargetsGetTraditionalScript) {
  ScriptedCloud cloud;
  cloud.answers.push_back(mt::CloudTranslation{"开发者", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // The cloud answers in Simplified script both times, so the Traditional form here comes from a
  // conversion made after the reply. It depends on the target: plain "zh" keeps the answer as it
  // came.
  EXPECT_EQ(run(text("developer"), "zh-Hant", "en", true, cloud).text, "開發者");
  cloud.answers.push_back(mt::CloudTranslation{"开发者", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(run(text("developer"), "zh", "en", true, cloud).text, "开发者");
}

auto_ocr::PipelineResult record(std::string ocr, std::string target, std::string detected = "auto",
                                std::string status = "ok") {
  auto_ocr::PipelineResult r;
  r.ocr_text = std::move(ocr);
  r.detected_language = std::move(detected);
  // A placeholder that no conversion would produce, so any rewrite of the translation is visible.
  r.translated_text = "T";
  r.target_language = std::move(target);
  r.translation_status = std::move(status);
  return r;
}

TEST(OcrTranslate, ResolveSourceLanguage) {
  // Simplified text read for a Traditional target becomes its Traditional form.
  auto simplified = record("开发者", "zh-Hant");
  EXPECT_FALSE(resolve_source_language(simplified, "zh", {}, ""));
  EXPECT_EQ(simplified.detected_language, "zh");
  // The new text is built from the OCR text, not from the "T" already in the record.
  EXPECT_EQ(simplified.translated_text, "開發者");
  EXPECT_EQ(simplified.translation_status, "ok");
  // Already Traditional: the text stands as it is.
  auto traditional = record("開發者", "zh-Hant");
  resolve_source_language(traditional, "zh", {}, "");
  EXPECT_EQ(traditional.translated_text, "開發者");
  EXPECT_EQ(traditional.translation_status, "same_language");

  // Left alone: no detection, a record not translated from "auto", or not "ok".
  for (auto r : {record("hi", "de", "en"), record("hi", "de", "auto", "failed")}) {
    // These arguments would report a foreign language for an "auto" record with status "ok", so
    // false here comes from the record's own state.
    EXPECT_FALSE(resolve_source_language(r, "en", {"ru"}, "en"));
    EXPECT_EQ(r.translated_text, "T");
  }
  auto untouched = record("hi", "de");
  EXPECT_FALSE(resolve_source_language(untouched, "", {"ru"}, "en"));
  EXPECT_EQ(untouched.detected_language, "auto");

  // Foreign: the other players' language, or none of the candidates.
  struct Case {
    const char* detected;
    std::vector<std::string> candidates;
    const char* theirs;
    bool foreign;
  };
  // A detected language equal to theirs is foreign. With theirs empty, it is foreign only if
  // candidates exist and none matches. Matching ignores case ("RU" matches "ru") and the region
  // part ("zh-TW" matches "zh").
  const std::vector<Case> cases = {
      {"ru", {}, "ru", true},           {"ru", {}, "", false},        {"ru", {"EN", "RU"}, "", false},
      {"ru", {"en"}, "", true},         {"zh", {"zh-TW"}, "", false}, {"ja", {"zh"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.detected) + " theirs=" + c.theirs);
    // A new record is needed for each case: resolving replaces "auto", and a record that no longer
    // says "auto" is left alone.
    auto r = record("text", "de");
    EXPECT_EQ(resolve_source_language(r, c.detected, c.candidates, c.theirs), c.foreign);
  }
}

}  // namespace
}  // namespace kavrel::ocr::translate
