#include "engine/hotword/asr_integration.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/text/siphash.h"
#include "engine/hotword/hotword_text.h"
#include "engine/hotword/manager.h"

namespace kavrel::hotword::asr_integration {
namespace {



bool has_ascii_letter(std::string_view s) {
  return std::ranges::any_of(s, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

bool is_japanese(std::string_view language) {
  const std::string l = lower_case(language);
  return l == "ja" || l == "japanese";
}

HotwordExport export_hotwords(const HotwordManager& manager, std::string_view language, bool japanese) {
  const auto entries = manager.read_dictionaries(language);
  if (entries.empty()) return {};
  std::string text;
  std::size_t count = 0;
  for (const auto& e : entries) {
    std::string tokens;
    if (japanese) {
      if (has_ascii_letter(e.phrase)) continue;
      for (const auto& c : chars(e.phrase)) {
        if (!tokens.empty()) tokens += ' ';
        tokens += c;
      }
    } else {
      tokens = upper_case(e.phrase);
    }
    const float score = std::clamp(e.score, 0.5f, 4.5f);
    text += fmt::format("{} :{:.1f}\n", tokens, std::isnan(score) ? 0.5f : score);
    ++count;
  }
  return {std::make_shared<const std::string>(std::move(text)), count, manager.export_settings().default_score, true};
}

std::uint64_t text_fingerprint(const std::shared_ptr<const std::string>& text) {
  text::SipHasher<1, 3> h(0, 0);
  if (text) h.write({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
  const std::uint8_t end = 0xFF;
  h.write({&end, 1});
  return h.finish();
}

}  // namespace kavrel::hotword::asr_integration
