#include "engine/hotword/hotword_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "core/text/siphash.h"
#include "engine/hotword/user_entry.h"

namespace kavrel::hotword {
namespace {

constexpr std::string_view kAnyLanguage = "*";

class Fingerprint {
 public:
  void text(std::string_view s) {
    bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    const std::uint8_t end = 0xFF;
    bytes(std::span(&end, 1));
  }
  void little_endian(std::uint64_t v, int width) {
    std::uint8_t buf[8];
    for (int i = 0; i < width; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(std::span(buf, static_cast<std::size_t>(width)));
  }
  std::uint64_t finish() const { return hasher_.finish(); }

 private:
  void bytes(std::span<const std::uint8_t> b) { hasher_.write(b); }
  text::SipHasher<1, 3> hasher_{0, 0};
};

}  // namespace

std::vector<HotwordEntry> HotwordDictionary::collect_entries(std::optional<std::string_view> language) const {
  std::vector<HotwordEntry> out;
  out.reserve(hotwords.size() + chinese_specific.size() + japanese_specific.size() + korean_specific.size());
  for (const auto& e : hotwords) out.push_back(normalize_entry(e, language));
  for (const auto& e : chinese_specific) out.push_back(normalize_entry(e, "zh"));
  for (const auto& e : japanese_specific) out.push_back(normalize_entry(e, "ja"));
  for (const auto& e : korean_specific) out.push_back(normalize_entry(e, "ko"));
  return out;
}

void HotwordSet::merge_dictionary(const HotwordDictionary& dictionary, bool keep_existing) {
  for (auto& e : dictionary.collect_entries()) {
    insert(e, keep_existing);
    for (const auto& v : e.variants) {
      HotwordEntry variant;
      variant.phrase = v;
      variant.score = e.score;
      variant.languages = e.languages;
      variant.context = e.context;
      insert(std::move(variant), keep_existing);
    }
  }
}

void HotwordSet::insert(HotwordEntry entry, bool keep_existing) {
  const auto same = [&](const HotwordEntry& e) { return e.phrase == entry.phrase; };
  if (std::ranges::any_of(entries, same)) {
    if (keep_existing) return;
    std::erase_if(entries, same);
    for (auto& [_, list] : by_language) std::erase_if(list, same);
  }
  if (entry.languages.empty()) {
    by_language[std::string(kAnyLanguage)].push_back(entry);
  } else {
    for (const auto& code : entry.languages) by_language[code].push_back(entry);
  }
  entries.push_back(std::move(entry));
}

std::vector<HotwordEntry> HotwordSet::for_language(std::string_view language) const {
  std::vector<HotwordEntry> out;
  if (by_language.empty()) return out;
  if (auto it = by_language.find(kAnyLanguage); it != by_language.end()) out = it->second;
  if (language != kAnyLanguage)
    if (auto it = by_language.find(language); it != by_language.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

void HotwordSet::update_fingerprint() {
  Fingerprint fp;
  for (const auto& e : entries) {
    fp.text(e.phrase);
    fp.little_endian(std::bit_cast<std::uint32_t>(e.score), 4);
    fp.little_endian(e.display_form ? 1 : 0, 8);
    if (e.display_form) fp.text(*e.display_form);
  }
  for (const auto& s : sources) fp.text(s);
  fingerprint = fp.finish();
}

}  // namespace kavrel::hotword
