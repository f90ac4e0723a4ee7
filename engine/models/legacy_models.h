#pragma once
// Look-ups over the model families' table (model_families.h): the recognizer
// download of a language that has a model of its own, and the multilingual
// Whisper models that hear every other language as well: the language Whisper is told for a
// code, which model hears a language and which one a session downloads for it (whisper_default.h
// decides that from this computer), and a lane's id.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/models/model_families.h"
#include "engine/models/whisper_default.h"

namespace kavrel::models {

// The language Whisper is told for `code`: the code's primary subtag (the text before "-" or
// "_"), ASCII case ignored, as Whisper spells it ("zh-TW" and "zh-Hant" give "zh", "fil" "tl",
// "nb" "no"); "auto" gives "", which leaves Whisper to detect the language. None for a code
// Whisper does not know.
constexpr std::optional<std::string_view> whisper_language(std::string_view code) noexcept {
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  constexpr auto same = [lower](std::string_view a, std::string_view lowered) {
    if (a.size() != lowered.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (lower(a[i]) != lowered[i]) return false;
    }
    return true;
  };
  const std::size_t cut = code.find_first_of("-_");
  const std::string_view primary = code.substr(0, cut);
  if (cut == std::string_view::npos && same(primary, "auto")) return std::string_view{};
  for (const WhisperAlias& a : kWhisperAliases) {
    if (same(primary, a.ours)) return a.whisper;
  }
  for (std::string_view w : kWhisperLanguageCodes) {
    if (same(primary, w)) return w;
  }
  return std::nullopt;
}

// The row whose language equals `code` ignoring ASCII case; the whole code must match ("en-US"
// finds nothing).
constexpr const LegacyModel* find_legacy_model(std::string_view code) noexcept {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const LegacyModel& row : kLegacyModels) {
    if (row.language.size() != code.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < code.size() && same; ++i) same = lower(code[i]) == row.language[i];
    if (same) return &row;
  }
  return nullptr;
}

// Whether a Whisper model hears `code` as a language it is told ("auto" is not one).
constexpr bool whisper_serves(std::string_view code) noexcept {
  const auto language = whisper_language(code);
  return language && !language->empty();
}

// The Whisper model a session downloads for `code` where it has none, on `computer`: the decision of
// whisper_default.h for the language Whisper is told ("" for "auto"); the table's plain default
// (kDefaultWhisperSize) for a code Whisper does not know.
constexpr const WhisperModel& default_whisper_model(std::string_view code, const Computer& computer) noexcept {
  const auto language = whisper_language(code);
  if (!language) return whisper_model_of_size(kDefaultWhisperSize);
  return whisper_default(*language, computer);
}
// The same on this computer.
inline const WhisperModel& default_whisper_model(std::string_view code) noexcept {
  return default_whisper_model(code, this_computer());
}

// The Whisper model for `code` (a code Whisper is told, or "auto") on `computer`; none for any
// other code. In this order:
// - an installed model larger than the language's default (default_whisper_model) that this
//   processor runs in time (whisper_pace says it keeps a line's times) and whose row of
//   kWhisperAfforded does not leave the language out, the largest first: a larger model the
//   player has serves the languages it may (English keeps base);
// - the language's default where `installed` or `offered` answers true for it;
// - else the best there is, so that a start always has a model to take: the largest installed
//   model whose pace this processor allows (pace_allows), which serves at once, else the largest
//   offered one it allows, fetched at the start; else the largest installed one, else the largest
//   offered one;
// - else none.
// The one place that decides which Whisper model hears a language: the session's downloads ask it
// with the store's installed resources as installed and its listed ones as offered (so that they
// fetch the default where another model serves), the recognition lanes with the model folders on
// disk as both (so that a lane runs what is there, and the default once it is).
template <class Installed, class Offered>
constexpr const WhisperModel* whisper_model_for(std::string_view code, const Computer& computer, Installed&& installed,
                                                Offered&& offered) {
  const auto language = whisper_language(code);
  if (!language) return nullptr;
  const WhisperModel& preferred = default_whisper_model(code, computer);
  for (const WhisperModel& m : kWhisperModels) {  // the largest first
    if (&m == &preferred) break;
    if (installed(m) && whisper_pace(m, computer) == Pace::keeps && !afforded_row_excepts(m, *language)) return &m;
  }
  if (installed(preferred) || offered(preferred)) return &preferred;
  for (const WhisperModel& m : kWhisperModels) {
    if (installed(m) && pace_allows(m, computer)) return &m;
  }
  for (const WhisperModel& m : kWhisperModels) {
    if (offered(m) && pace_allows(m, computer)) return &m;
  }
  for (const WhisperModel& m : kWhisperModels) {
    if (installed(m)) return &m;
  }
  for (const WhisperModel& m : kWhisperModels) {
    if (offered(m)) return &m;
  }
  return nullptr;
}
// The same on this computer.
template <class Installed, class Offered>
const WhisperModel* whisper_model_for(std::string_view code, Installed&& installed, Offered&& offered) {
  return whisper_model_for(code, this_computer(), std::forward<Installed>(installed), std::forward<Offered>(offered));
}

// The id of the lane that runs `language`'s default Whisper model on this computer (a code Whisper
// hears, or "auto"), named by the code's primary subtag in lower case: "whisper_base_pt" for
// "pt-BR" where base is its default. The recognizer catalogue resolves it, and runs the installed
// Whisper model that hears the language in its place.
inline std::string whisper_lane_id(std::string_view language) {
  std::string id(default_whisper_model(language).entry_id);
  id += '_';
  for (char c : language.substr(0, language.find_first_of("-_"))) {
    id += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return id;
}

}  // namespace kavrel::models
