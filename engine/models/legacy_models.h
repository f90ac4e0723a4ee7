#pragma once
// The Legacy recognition models: for each of the 18 languages the sherpa-onnx
// recognizers serve, its INT8 model resource and its FP16 add-on resource; and
// the multilingual Whisper models that hear every other language as well.
// Header-only, so the recognition engine and the session tier read the same
// rows without linking each other.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::models {

struct LegacyModel {
  std::string_view language;
  std::string_view int8_resource;
  std::string_view fp16_resource;
};

inline constexpr std::array<LegacyModel, 18> kLegacyModels{{
    {"en", "asr/zipformer-en", "asr/zipformer-en-fp16"},
    {"zh", "asr/zipformer-zh", "asr/zipformer-zh-fp16"},
    {"ja", "asr/zipformer-ja", "asr/zipformer-ja-fp16"},
    {"ru", "asr/zipformer-ru", "asr/zipformer-ru-fp16"},
    {"vi", "asr/zipformer-vi", "asr/zipformer-vi-fp16"},
    {"de", "asr/fast-conformer-de-int8", "asr/fast-conformer-de-fp16"},
    {"es", "asr/fast-conformer-es-int8", "asr/fast-conformer-es-fp16"},
    {"fr", "asr/fast-conformer-fr-int8", "asr/fast-conformer-fr-fp16"},
    {"it", "asr/fast-conformer-it-int8", "asr/fast-conformer-it-fp16"},
    {"pl", "asr/fast-conformer-pl-int8", "asr/fast-conformer-pl-fp16"},
    {"nl", "asr/fast-conformer-nl-int8", "asr/fast-conformer-nl-fp16"},
    {"be", "asr/fast-conformer-be-int8", "asr/fast-conformer-be-fp16"},
    {"uk", "asr/fast-conformer-uk-int8", "asr/fast-conformer-uk-fp16"},
    {"hr", "asr/fast-conformer-hr-int8", "asr/fast-conformer-hr-fp16"},
    {"hy", "asr/fast-conformer-hy-int8", "asr/fast-conformer-hy-fp16"},
    {"ka", "asr/fast-conformer-ka-int8", "asr/fast-conformer-ka-fp16"},
    {"ar", "asr/fast-conformer-ar-int8", "asr/fast-conformer-ar-fp16"},
    {"fa", "asr/fast-conformer-fa-int8", "asr/fast-conformer-fa-fp16"},
}};

// The multilingual Whisper models, the larger first. Every language Whisper knows is heard by
// them where its own model above is not offered (the session fetches a Whisper model then) or has
// no files installed (the recognizer catalogue runs an installed Whisper model in its place).
struct WhisperModel {
  std::string_view size;      // "tiny", "base", "small"
  std::string_view resource;  // the download of the resource catalogue
  std::string_view entry_id;  // the recognizer catalogue's entry
};

inline constexpr std::array<WhisperModel, 3> kWhisperModels{{
    {"small", "asr/whisper-small", "whisper_small"},
    {"base", "asr/whisper-base", "whisper_base"},
    {"tiny", "asr/whisper-tiny", "whisper_tiny"},
}};

// The Whisper model a session downloads where it has none: one line to change.
inline constexpr std::string_view kDefaultWhisperSize = "tiny";

constexpr const WhisperModel& default_whisper_model() noexcept {
  for (const WhisperModel& m : kWhisperModels) {
    if (m.size == kDefaultWhisperSize) return m;
  }
  return kWhisperModels.back();
}

// Whisper's own language codes: the 99 languages its multilingual models transcribe.
inline constexpr std::array<std::string_view, 99> kWhisperLanguageCodes{
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};

// Codes of ours that Whisper spells differently, or that it hears as a neighbour: Cantonese is
// not one of these models' languages, their Chinese is the nearest.
struct WhisperAlias {
  std::string_view ours, whisper;
};
inline constexpr std::array<WhisperAlias, 9> kWhisperAliases{{
    {"yue", "zh"}, {"cmn", "zh"}, {"fil", "tl"}, {"iw", "he"}, {"nb", "no"},
    {"jv", "jw"},  {"in", "id"},  {"ji", "yi"},  {"mo", "ro"},
}};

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

// The id of the lane that runs the default Whisper model in `language` (a code Whisper hears, or
// "auto"), named by the code's primary subtag in lower case: "whisper_tiny_pt" for "pt-BR". The
// recognizer catalogue resolves it, and runs a larger installed Whisper model in its place.
inline std::string whisper_lane_id(std::string_view language) {
  std::string id(default_whisper_model().entry_id);
  id += '_';
  for (char c : language.substr(0, language.find_first_of("-_"))) {
    id += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return id;
}

}  // namespace kavrel::models
