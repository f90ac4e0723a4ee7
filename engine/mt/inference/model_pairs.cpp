#include "engine/mt/inference/model_pairs.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

namespace kavrel::mt::pairs {

namespace fs = std::filesystem;

namespace {

// The pairs whose translation through English scored at least the weakest direction the models
// give directly on bench/mt's gamer talk, T5 small translating out of English. With FLAN-T5 base
// into English, the lighter download (the weakest direct direction: Romanian into English, chrF
// 46.4): Spanish into French (51.1) and into German (47.9); the others scored 1.6 to 7.1 below.
constexpr std::array<std::string_view, 2> kThroughEnglishLighter{"es>fr", "es>de"};
// With FLAN-T5 large, the recommended one (the weakest direct direction 47.0): Spanish into French
// (55.0), German (50.9) and Romanian (47.5), German into French (50.0), French into German (49.8)
// and Romanian (47.5); German into Romanian (46.9) and Romanian into German and French stay off.
constexpr std::array<std::string_view, 6> kThroughEnglishLarger{"es>fr", "es>de", "es>ro",
                                                                "de>fr", "fr>de", "fr>ro"};

// FLAN-T5 large's width: a model into English at least this wide translates as large does.
constexpr int kLargerWidth = 1024;

// The folder's config.json as JSON; none where it is absent or no JSON object.
std::optional<nlohmann::json> read_config(const fs::path& folder) {
  std::ifstream in(folder / "config.json", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace

std::string primary_code(std::string_view code) {
  while (!code.empty() && (code.front() == ' ' || code.front() == '\t')) code.remove_prefix(1);
  std::string out(code.substr(0, code.find_first_of("-_ ")));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out == "auto" ? std::string() : out;
}

std::optional<std::vector<Pair>> served_pairs(const fs::path& folder) {
  const auto doc = read_config(folder);
  if (!doc) return std::nullopt;
  const auto tasks = doc->find("task_specific_params");
  if (tasks == doc->end() || !tasks->is_object()) return std::nullopt;
  constexpr std::string_view kHead = "translation_";
  constexpr std::string_view kTo = "_to_";
  std::vector<Pair> out;
  for (const auto& [name, params] : tasks->items()) {
    std::string_view key = name;
    if (!key.starts_with(kHead) || !params.is_object()) continue;
    key.remove_prefix(kHead.size());
    const auto to = key.find(kTo);
    if (to == std::string_view::npos) continue;
    Pair pair{primary_code(key.substr(0, to)), primary_code(key.substr(to + kTo.size()))};
    if (pair.source.empty() || pair.target.empty()) continue;
    if (std::ranges::find(out, pair) == out.end()) out.push_back(std::move(pair));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool serves(const std::vector<Pair>& pairs, std::string_view source, std::string_view target) {
  std::string from = primary_code(source);
  const std::string to = primary_code(target);
  if (from.empty()) {
    for (const Pair& p : pairs) {
      if (!from.empty() && p.source != from) return false;
      from = p.source;
    }
  }
  return std::ranges::any_of(pairs, [&](const Pair& p) { return p.source == from && p.target == to; });
}

IntoEnglish into_english_kind(const fs::path& folder) {
  const auto doc = read_config(folder);
  if (!doc) return IntoEnglish::lighter;
  const auto width = doc->find("d_model");
  const bool larger = width != doc->end() && width->is_number_integer() && width->get<int>() >= kLargerWidth;
  return larger ? IntoEnglish::larger : IntoEnglish::lighter;
}

bool through_english(std::string_view source, std::string_view target, IntoEnglish into_english) {
  const std::string from = primary_code(source);
  const std::string to = primary_code(target);
  if (from.empty() || to.empty() || from == "en" || to == "en" || from == to) return false;
  const std::string key = from + ">" + to;
  const auto listed = [&](const auto& pairs) { return std::ranges::any_of(pairs, [&](std::string_view k) { return k == key; }); };
  return into_english == IntoEnglish::larger ? listed(kThroughEnglishLarger) : listed(kThroughEnglishLighter);
}

bool through_english_by_any(std::string_view source, std::string_view target) {
  return through_english(source, target, IntoEnglish::lighter) || through_english(source, target, IntoEnglish::larger);
}

}  // namespace kavrel::mt::pairs
