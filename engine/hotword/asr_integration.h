#pragma once
// The hotwords of one language as the speech recognisers consume them: one
// line per hotword, "TOKENS :SCORE", and the fingerprint with which the
// recognition engine notices that a language's text changed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavrel::hotword {
class HotwordManager;
}

namespace kavrel::hotword::asr_integration {

struct HotwordExport {
  std::shared_ptr<const std::string> text;  // absent when the language has no hotwords
  std::size_t count = 0;
  float score = 0.0f;  // the manager's default export score; 0 without a text
  bool has_text = false;
};

// The language's hotwords of a detached manager. Japanese: every non-space
// character is a token and entries holding an ASCII letter are skipped; other
// languages: the phrase upper-cased (full case mapping). Scores are limited to
// 0.5-4.5 and written with one decimal.
HotwordExport export_hotwords(const HotwordManager& manager, std::string_view language, bool japanese);

// "ja" or "japanese" in any case.
bool is_japanese(std::string_view language);

// SipHash-1-3 (zero key) over the text's bytes and one 0xFF; an absent text counts as empty.
std::uint64_t text_fingerprint(const std::shared_ptr<const std::string>& text);

}  // namespace kavrel::hotword::asr_integration
