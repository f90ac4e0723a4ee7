#include "engine/hotword/builtin_store.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/text/utf8.h"
#include "engine/hotword/sealed.h"

namespace kavrel::hotword::builtin_store {
namespace {

template <std::size_t N>
struct Block {
  std::array<std::uint8_t, N - 1> bytes{};
  consteval explicit Block(const char (&text)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i)
      bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) ^ sealed::keystream_byte(i));
  }
};

constexpr Block kBaseGaming(R"(metadata:
  name: Base Gaming
  version: 1.0.0
  domain: gaming
  languages: [en, zh, ja, ko]
  author: Kavrel
settings:
  default_score: 2.0
  merge_strategy: append
hotwords:
  - {phrase: GG, score: 2.5, variants: [gg], translations: {"*": GG}}
  - {phrase: AFK, score: 2.5, translations: {"*": AFK}}
  - {phrase: headshot, score: 2.0, languages: [en]}
  - {phrase: respawn, score: 2.0, languages: [en]}
  - {phrase: cooldown, score: 2.0, languages: [en]}
  - {phrase: nerf, score: 2.0, languages: [en]}
  - {phrase: buff, score: 2.0, languages: [en]}
  - {phrase: lag, score: 2.0, languages: [en]}
  - {phrase: MVP, score: 2.5, translations: {"*": MVP}}
chinese_specific:
  - {phrase: 开黑, score: 2.5}
  - {phrase: 队友, score: 2.0}
japanese_specific:
  - {phrase: 回復, score: 2.0}
  - {phrase: 味方, score: 2.0}
korean_specific:
  - {phrase: 힐러, score: 2.0}
  - {phrase: 탱커, score: 2.0}
)");

constexpr Block kDeltaForce(R"(metadata:
  name: Delta Force
  version: 1.0.0
  domain: fps
  languages: [en, zh]
settings:
  default_score: 2.5
  merge_strategy: override
hotwords:
  - {phrase: extraction, score: 2.5, languages: [en]}
  - {phrase: operator, score: 2.0, languages: [en]}
  - {phrase: Havoc Warfare, score: 3.0, display_form: Havoc Warfare}
chinese_specific:
  - {phrase: 撤离点, score: 3.0}
  - {phrase: 干员, score: 2.5}
)");

constexpr Block kOverwatch(R"(metadata:
  name: Overwatch
  version: 1.0.0
  domain: fps
  languages: [en, ja, ko, zh]
settings:
  default_score: 2.5
  merge_strategy: override
hotwords:
  - {phrase: Reinhardt, score: 3.0, variants: [Rein], translations: {"*": Reinhardt}}
  - {phrase: Mercy, score: 3.0, translations: {"*": Mercy}}
  - {phrase: Ana, score: 3.0, translations: {"*": Ana}}
  - {phrase: payload, score: 2.5, languages: [en]}
  - {phrase: ult, score: 2.5, languages: [en], variants: [ultimate]}
japanese_specific:
  - {phrase: ラインハルト, score: 3.0}
korean_specific:
  - {phrase: 라인하르트, score: 3.0}
)");

constexpr Block kLeagueOfLegends(R"(metadata:
  name: League of Legends
  version: 1.0.0
  domain: moba
  languages: [en, ko, zh]
settings:
  default_score: 2.5
  merge_strategy: override
hotwords:
  - {phrase: Baron, score: 3.0, translations: {"*": Baron}}
  - {phrase: Dragon, score: 2.5, languages: [en]}
  - {phrase: jungle, score: 2.5, languages: [en]}
  - {phrase: gank, score: 3.0, languages: [en]}
  - {phrase: Flash, score: 2.5, languages: [en]}
korean_specific:
  - {phrase: 바론, score: 3.0}
  - {phrase: 정글, score: 2.5}
chinese_specific:
  - {phrase: 打野, score: 3.0}
)");

constexpr Block kFastConformerLanguages(R"(metadata:
  name: Fast Conformer Languages
  version: 1.0.0
  domain: languages
  languages: [en]
settings:
  default_score: 2.0
  merge_strategy: override
hotwords:
  - {phrase: English, score: 2.0, languages: [en]}
  - {phrase: Japanese, score: 2.0, languages: [en]}
  - {phrase: Korean, score: 2.0, languages: [en]}
  - {phrase: Chinese, score: 2.0, languages: [en]}
)");

std::optional<std::span<const std::uint8_t>> block_of(std::string_view name) {
  if (name == kNames[0]) return kBaseGaming.bytes;
  if (name == kNames[1]) return kDeltaForce.bytes;
  if (name == kNames[2]) return kOverwatch.bytes;
  if (name == kNames[3]) return kLeagueOfLegends.bytes;
  if (name == kNames[4]) return kFastConformerLanguages.bytes;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> text_for_name(std::string_view file_name) {
  auto block = block_of(file_name);
  if (!block) return std::nullopt;
  std::vector<std::uint8_t> bytes(block->begin(), block->end());
  sealed::scramble(bytes);
  std::string text(bytes.begin(), bytes.end());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool answers(const std::filesystem::path& path, const std::filesystem::path& dir, bool use_builtin) {
  if (!use_builtin || !path.has_filename()) return false;
  const std::string name = path.filename().string();
  if (std::ranges::find(kNames, name) == kNames.end()) return false;
  return std::ranges::equal(path.parent_path(), dir);
}

std::optional<std::string> text_for_path(const std::filesystem::path& path, const std::filesystem::path& dir,
                                         bool use_builtin) {
  if (!answers(path, dir, use_builtin)) return std::nullopt;
  return text_for_name(path.filename().string());
}

}  // namespace kavrel::hotword::builtin_store
