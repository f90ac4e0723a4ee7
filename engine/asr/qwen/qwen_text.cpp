#include "engine/asr/qwen/qwen_text.h"

#include <unicode/uchar.h>

#include "core/text/utf8.h"

namespace kavrel::asr::qwen {
namespace {

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    auto ch = kavrel::text::decode_utf8_at(text, i);
    const std::size_t len = ch ? ch->length : 1;
    if (ch && is_word_char(ch->code_point)) {
      current.append(text.substr(i, len));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
    i += len;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::vector<Ngram> shared_ngrams(const std::set<Ngram>& a, const std::set<Ngram>& b) {
  std::vector<Ngram> out;
  for (const auto& g : a)
    if (b.contains(g)) out.push_back(g);
  return out;
}

}  // namespace kavrel::asr::qwen
