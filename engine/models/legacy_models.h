#pragma once
// The Legacy recognition models: for each of the 18 languages the sherpa-onnx
// recognizers serve, its INT8 model resource and its FP16 add-on resource.
// Header-only, so the recognition engine and the session tier read the same
// rows without linking each other.

#include <array>
#include <cstddef>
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

// The multilingual Whisper models, the larger first: each serves a language of kWhisperLanguages
// whose own model above the catalogue does not list (the session fetches it then), and runs
// where that model has no files installed (the recognizer catalogue).
inline constexpr std::array<std::string_view, 2> kWhisperResources{"asr/whisper-base", "asr/whisper-tiny"};
inline constexpr std::array<std::string_view, 1> kWhisperLanguages{"en"};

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

// Whether a Whisper model serves `code` (ignoring ASCII case, whole code).
constexpr bool whisper_serves(std::string_view code) noexcept {
  const LegacyModel* row = find_legacy_model(code);
  if (!row) return false;
  for (std::string_view language : kWhisperLanguages) {
    if (language == row->language) return true;
  }
  return false;
}

}  // namespace kavrel::models
