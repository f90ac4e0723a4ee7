#include "core/text/ascii.h"
#include "engine/asr/qwen/bias_terms.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>

namespace kavrel::asr::qwen {

namespace {

// Decodes one UTF-8 code point at `i`, advancing it; malformed bytes count as one character each.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    char32_t c = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    i += 2;
    return c;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t c = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    i += 3;
    return c;
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((b0 & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F);
    i += 4;
    return c;
  }
  ++i;
  return 0xFFFD;
}

// Kana, CJK ideographs (with extension A and the compatibility forms) and Hangul syllables.
bool wide_script(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

// One per wide-script character, one per started group of three other characters, plus one.
unsigned entry_cost(std::string_view text) {
  unsigned wide = 0;
  unsigned other = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (wide_script(next_code_point(text, i))) ++wide;
    else ++other;
  }
  return wide + (other + 2) / 3 + 1;
}

bool is_blank(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Commas become blanks; white space is trimmed at both ends.
std::string normalize_term(std::string_view text) {
  std::string s(text);
  std::ranges::replace(s, ',', ' ');
  std::size_t begin = 0;
  std::size_t end = s.size();
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_blank(next_code_point(s, i))) {
      begin = at;
      break;
    }
    begin = i;
  }
  // Scan forward remembering the end of the last non-blank character.
  std::size_t last = begin;
  for (std::size_t i = begin; i < s.size();) {
    if (!is_blank(next_code_point(s, i))) last = i;
  }
  end = last;
  return s.substr(begin, end - begin);
}

bool in_set(std::string_view code, std::initializer_list<std::string_view> set) {
  auto primary = [&] {
    std::size_t end = code.find_first_of("-_");
    std::string_view p = code.substr(0, end);
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.remove_prefix(1);
    while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.remove_suffix(1);
    return p;
  }();
  if (primary.empty()) return false;
  return std::ranges::any_of(set, [&](std::string_view s) {
    return s.size() == primary.size() && std::ranges::equal(s, primary, [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

}  // namespace

namespace context {

std::uint8_t classify_term(std::string_view text, const std::optional<std::string>& context_text,
                           const std::optional<std::string>& qualifier, std::string_view language) {
  const std::optional<std::string>& category = context_text ? context_text : qualifier;
  if (category) {
    static constexpr std::array<std::string_view, 5> kCategories{"game", "tech", "social", "content", "platform"};
    if (std::ranges::find(kCategories, std::string_view(*category)) != kCategories.end()) {
      const std::string lower = text::ascii_lower(text);
      return lower == "vrchat" || lower == "discord" ? 4 : 5;
    }
  }
  const std::string primary = text::ascii_lower(language.substr(0, language.find_first_of("-_")));
  if (primary.empty()) return 3;
  if (primary == "zh" || primary == "ja" || primary == "ko" || primary == "yue") {
    if (std::ranges::any_of(text, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) return 1;
  }
  return 3;
}

std::optional<std::string> select_bias_terms(const std::vector<BiasEntry>& entries, const Budget& budget) {
  const auto [context_tokens, audio_reserve, prompt_reserve, cap, second_pass, first_pass_cap] = budget;
  const unsigned after_audio = context_tokens > audio_reserve ? context_tokens - audio_reserve : 0;
  const unsigned allowance = std::min(cap, after_audio > prompt_reserve ? after_audio - prompt_reserve : 0);

  std::vector<const BiasEntry*> ordered;
  ordered.reserve(entries.size());
  for (const auto& e : entries) ordered.push_back(&e);
  std::ranges::stable_sort(ordered, [](const BiasEntry* a, const BiasEntry* b) {
    if (a->cls != b->cls) return a->cls < b->cls;
    // A weight that is not a number (user dictionaries may hold one) sorts last in its class.
    const bool a_nan = std::isnan(a->weight);
    const bool b_nan = std::isnan(b->weight);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a->weight > b->weight;
  });

  std::vector<std::string> kept;
  unsigned cost = 0;
  auto add_term = [&](std::string_view text, unsigned limit) {
    std::string term = normalize_term(text);
    if (term.empty() || std::ranges::find(kept, term) != kept.end()) return;
    const unsigned next = cost + entry_cost(term);
    if (next > limit) return;
    kept.push_back(std::move(term));
    cost = next;
  };
  for (const auto* e : ordered)
    if (e->cls == 0) add_term(e->text, std::min(allowance, first_pass_cap));
  const unsigned second_limit = std::min(allowance, cost + second_pass);
  for (const auto* e : ordered)
    if (e->cls == 2) add_term(e->text, second_limit);
  for (const auto* e : ordered) add_term(e->text, allowance);
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (const auto& t : kept) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

}  // namespace context

bool language_supported_extended(std::string_view code) {
  return in_set(code, {"vi", "pt", "ko", "id", "th", "tr", "hi", "ms", "sv", "da", "fi", "cs", "tl", "el", "hu",
                       "mk", "ro", "yue"});
}

bool language_supported(std::string_view code) {
  return language_supported_extended(code) || in_set(code, {"ar", "de", "en", "es", "fr", "it", "ja", "ru", "zh"});
}

}  // namespace kavrel::asr::qwen
