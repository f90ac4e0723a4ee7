/*
 * Answers from a phrase table, or with a marked placeholder when no phrase fits. translate waits
 * out the delay, then goes through lookup to lookup_canned with the translator's own pair, and
 * wraps the answer with its timing and a fixed confidence. The methods here only read the table
 * once the constructor has filled it.
 */
#include "engine/mt/local/canned.h"

#include <chrono>
#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kavrel::mt {
namespace {

// Full Unicode lower-casing (root locale).
std::string canned_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps matching the same on every machine; Turkish rules, for one, would lower
  // "I" to a dotless letter.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string lookup_canned(const PhraseTable& table, const std::pair<std::string, std::string>& pair,
                          std::string_view target, std::string_view text) {
  if (const auto it = table.find(pair); it != table.end()) {
    std::string lowered;
    bool have_lowered = false;
    // Each phrase is tried both ways before the next, so an earlier "HELLO" answers "hello" even
    // when a later phrase equals it exactly.
    for (const MockPhrase& entry : it->second) {
      if (entry.source == text) return entry.translation;
      // `text` is lowered at most once, and not at all when the first phrase matches exactly.
      if (!have_lowered) {
        lowered = canned_lower(text);
        have_lowered = true;
      }
      if (canned_lower(entry.source) == lowered) return entry.translation;
    }
  }
  return translating_placeholder(text, target);
}

std::string translating_placeholder(std::string_view text, std::string_view language) {
  std::string_view prefix = "[Translating] ";
  if (language == "zh") {
    prefix = "[翻译中] ";
  } else if (language == "ja") {
    prefix = "[翻訳中] ";
  } else if (language == "ko") {
    prefix = "[번역 중] ";
  }
  std::string out;
  out.reserve(prefix.size() + text.size());
  out.append(prefix).append(text);
  return out;
}

MockTranslator::MockTranslator(std::string source_lang, std::string target_lang)
    : source_lang_(std::move(source_lang)), target_lang_(std::move(target_lang)), phrase_table_(phrase_table()) {}

std::string MockTranslator::lookup(std::string_view text) const {
  return lookup_canned(phrase_table_, {source_lang_, target_lang_}, target_lang_, text);
}

MockTranslation MockTranslator::translate(std::string_view text) const {
  const auto start = std::chrono::steady_clock::now();
  // sleep_for resumes after a signal until the whole delay has passed.
  std::this_thread::sleep_for(delay_);
  MockTranslation out;
  out.translated = lookup(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  out.time_ms = elapsed.count() > 0
                    ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                    : 0;
  out.source_text = std::string(text);
  out.source_lang = source_lang_;
  out.target_lang = target_lang_;
  out.confidence = 0.95F;
  return out;
}

}  // namespace kavrel::mt
