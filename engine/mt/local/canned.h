#pragma once
// The mock translator: canned answers from a built-in phrase table per
// language pair, and the placeholder shown for any other text. It stands in
// for an on-device model where none can serve a pair, and the developer
// operations use it to fabricate sample translations.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::mt {

struct MockPhrase {
  std::string source;
  std::string translation;
};

// (source code, target code) -> phrases, searched in order.
using PhraseTable = std::map<std::pair<std::string, std::string>, std::vector<MockPhrase>, std::less<>>;

// The translation of the first phrase of `pair` whose source equals `text`,
// exactly or after Unicode lower-casing of both; otherwise the placeholder
// of `text` for `target`.
std::string lookup_canned(const PhraseTable& table, const std::pair<std::string, std::string>& pair,
                          std::string_view target, std::string_view text);

// `text` behind the pending prefix of `language`: "[翻译中] " for "zh",
// "[翻訳中] " for "ja", "[번역 중] " for "ko" (exact codes only), else
// "[Translating] ".
std::string translating_placeholder(std::string_view text, std::string_view language);

struct MockTranslation {
  std::string source_text;
  std::string translated;
  std::string source_lang;
  std::string target_lang;
  // Whole milliseconds from the start of the call, its delay included.
  std::uint64_t time_ms = 0;
  float confidence = 0.95F;
};

// One language pair's mock translator. Each user builds one for a pair,
// translates and drops it; it holds no lock.
class MockTranslator {
 public:
  static constexpr std::chrono::milliseconds kDelay{50};

  MockTranslator(std::string source_lang, std::string target_lang);

  // Waits the fixed delay on the calling thread, then answers lookup(text).
  MockTranslation translate(std::string_view text) const;
  // The canned answer for `text` in this translator's pair, or the placeholder.
  std::string lookup(std::string_view text) const;

  // The built-in table: streamer, gaming, meeting, film, music, lecture,
  // cooking and greeting sentences for eight pairs among en, zh, ja and ko.
  // Built anew on each call.
  static PhraseTable phrase_table();

  const std::string& source_lang() const noexcept { return source_lang_; }
  const std::string& target_lang() const noexcept { return target_lang_; }
  std::chrono::milliseconds delay() const noexcept { return delay_; }

 private:
  std::string source_lang_;
  std::string target_lang_;
  PhraseTable phrase_table_;
  std::chrono::milliseconds delay_ = kDelay;
};

}  // namespace kavrel::mt
