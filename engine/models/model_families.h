#pragma once
// The model families the engine can run: for each, the files of one model folder, the
// languages it serves, the function that loads it, the functions that check its files and
// those that tell an installed but damaged folder from an absent one; the per-language
// recognizer downloads and the Whisper models. Written by
// scripts/model-families from model_families.json: change the table and run the script.
// Header-only, so every floor above the models reads the same rows without linking them.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavrel::models {

enum class ModelTask : std::uint8_t { recognition, translation, speech };

struct ModelFamily {
  std::string_view id;
  std::string_view name;
  ModelTask task;
  std::span<const std::string_view> files;      // the files of one model folder
  std::span<const std::string_view> languages;  // empty where the note says which
  std::string_view languages_note;
  std::string_view loader;
  std::span<const std::string_view> checks;
  std::span<const std::string_view> damage_checks;  // empty: never judged damaged
};

// A recognizer download of one language: its INT8 model resource and its FP16 add-on.
struct LegacyModel {
  std::string_view language;
  std::string_view int8_resource;
  std::string_view fp16_resource;
};

// The encoder window an utterance's log-mel frames (100 a second) are padded to: the
// frames and `tail`, rounded up to a multiple of `step`, at least `floor`, at most
// kWholeWindowFrames. A floor of 0 is the whole window whatever the utterance's length.
inline constexpr std::uint32_t kWholeWindowFrames = 3000;
struct WhisperWindow {
  std::uint32_t floor = 0;
  std::uint32_t tail = 0;
  std::uint32_t step = 0;
  constexpr bool whole() const noexcept { return floor == 0; }
};

// A multilingual Whisper model: its size, its download in the resource catalogue, the
// recognizer catalogue's entry, the folders it is found in, its encoder window, its
// confidence gate and its memory.
// The threads a Whisper recognizer decodes on, whatever the computer, unless its model gives more.
inline constexpr std::uint32_t kWhisperThreads = 4;

struct WhisperModel {
  std::string_view size;      // "tiny", "base", "small"
  std::string_view resource;  // the download of the resource catalogue
  std::string_view entry_id;  // the recognizer catalogue's entry
  std::string_view display;
  std::array<std::string_view, 2> folders;
  std::uint64_t size_mb;
  WhisperWindow window;
  float confidence_threshold;  // a final below it is dropped as noise
  std::uint64_t resident_mb;   // memory it adds while loaded; 0 until measured
  // The recognizer's threads at most: it decodes on as many as the engine's processors,
  // from kWhisperThreads up to these (whisper_threads).
  std::uint32_t threads = kWhisperThreads;
  // The model whose fixed decode foretells this one's on a processor where this one was not
  // measured yet (the same kinds of layers), and how many times as long this one's takes, each
  // on its own threads; empty: none does, and only its own decode tells.
  std::string_view paced_from = {};
  float paced_times = 0.0F;
};

// A language whose default Whisper model is not the one of every other language.
struct WhisperDefault {
  std::string_view language;  // Whisper's own code
  std::string_view size;
};

// A larger Whisper model a session downloads in place of a language's default where the
// computer affords it: where the engine may run on at least `cores` processors (its
// affinity, not the machine's count) and the computer has at least `memory_mb` MiB of
// memory, for every language (and "Auto") but those of `except`.
struct WhisperAfforded {
  std::string_view size;
  std::span<const std::string_view> except;  // Whisper's own codes
  unsigned cores;
  std::uint64_t memory_mb;
};

// A code of ours that Whisper spells differently, or hears as a neighbour.
struct WhisperAlias {
  std::string_view ours, whisper;
};

namespace family_rows {
inline constexpr std::array<std::string_view, 4> kZipformerFiles{
    "encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt",
};
inline constexpr std::array<std::string_view, 1> kZipformerChecks{
    "asr::validate_model_files",
};
inline constexpr std::array<std::string_view, 1> kZipformerDamageChecks{
    "asr::model_folder_damaged",
};
inline constexpr std::array<std::string_view, 5> kZipformerLanguages{
    "en", "zh", "ja", "ru", "vi",
};
inline constexpr std::array<std::string_view, 2> kFastConformerFiles{
    "model.onnx", "tokens.txt",
};
inline constexpr std::array<std::string_view, 1> kFastConformerChecks{
    "asr::validate_model_files",
};
inline constexpr std::array<std::string_view, 1> kFastConformerDamageChecks{
    "asr::model_folder_damaged",
};
inline constexpr std::array<std::string_view, 13> kFastConformerLanguages{
    "de", "es", "fr", "it", "pl", "nl", "be", "uk", "hr", "hy", "ka", "ar", "fa",
};
inline constexpr std::array<std::string_view, 3> kParaformerFiles{
    "encoder.onnx", "decoder.onnx", "tokens.txt",
};
inline constexpr std::array<std::string_view, 1> kParaformerChecks{
    "asr::validate_model_files",
};
inline constexpr std::array<std::string_view, 1> kParaformerDamageChecks{
    "asr::model_folder_damaged",
};
inline constexpr std::array<std::string_view, 1> kParaformerLanguages{
    "zh",
};
inline constexpr std::array<std::string_view, 2> kSensevoiceFiles{
    "model.onnx", "tokens.txt",
};
inline constexpr std::array<std::string_view, 1> kSensevoiceChecks{
    "asr::validate_model_files",
};
inline constexpr std::array<std::string_view, 1> kSensevoiceDamageChecks{
    "asr::model_folder_damaged",
};
inline constexpr std::array<std::string_view, 5> kSensevoiceLanguages{
    "zh", "en", "ja", "ko", "yue",
};
inline constexpr std::array<std::string_view, 2> kQwen3AsrFiles{
    "mmproj.gguf", "vocab.gguf",
};
inline constexpr std::array<std::string_view, 1> kQwen3AsrChecks{
    "asr::qwen::model_select::small_model_files_present",
};
inline constexpr std::array<std::string_view, 3> kWhisperFiles{
    "encoder.onnx", "decoder.onnx", "tokens.txt",
};
inline constexpr std::array<std::string_view, 1> kWhisperChecks{
    "asr::validate_model_files",
};
inline constexpr std::array<std::string_view, 2> kWhisperDamageChecks{
    "asr::model_folder_damaged", "asr::whisper_tokens_cover_text",
};
inline constexpr std::array<std::string_view, 99> kWhisperLanguages{
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su",
};
inline constexpr std::array<std::string_view, 1> kWhisperAfforded0Except{
    "en",
};
inline constexpr std::array<std::string_view, 1> kWhisperAfforded1Except{
    "en",
};
inline constexpr std::array<std::string_view, 4> kMadlad400Files{
    "encoder_model.onnx", "decoder_model.onnx", "decoder_with_past_model.onnx", "tokenizer.json",
};
inline constexpr std::array<std::string_view, 2> kMadlad400Checks{
    "mt::encdec::model_files_present", "mt::encdec::read_model_spec",
};
inline constexpr std::array<std::string_view, 2> kMadlad400DamageChecks{
    "mt::MtModelConfig::missing_files", "mt::LocalMt::model_damaged",
};
inline constexpr std::array<std::string_view, 6> kT5Files{
    "config.json", "decoder_model.onnx", "decoder_with_past_model.onnx", "encoder_model.onnx", "spiece.model",
    "tokenizer.json",
};
inline constexpr std::array<std::string_view, 2> kT5Checks{
    "mt::encdec::model_files_present", "mt::encdec::read_model_spec",
};
inline constexpr std::array<std::string_view, 2> kT5DamageChecks{
    "mt::MtModelConfig::missing_files", "mt::LocalMt::model_damaged",
};
inline constexpr std::array<std::string_view, 6> kFlanT5Files{
    "config.json", "decoder_model_quantized.onnx", "decoder_with_past_model_quantized.onnx", "encoder_model_quantized.onnx",
    "spiece.model", "tokenizer.json",
};
inline constexpr std::array<std::string_view, 2> kFlanT5Checks{
    "mt::encdec::model_files_present", "mt::encdec::read_model_spec",
};
inline constexpr std::array<std::string_view, 2> kFlanT5DamageChecks{
    "mt::MtModelConfig::missing_files", "mt::LocalMt::model_damaged",
};
inline constexpr std::array<std::string_view, 11> kCosyvoice2Files{
    "llm.q4_k_m.gguf", "embed_tokens.f16.bin", "llm_embedding.f32.bin", "tokenizer.json", "flow_front.onnx",
    "flow_estimator.onnx", "hift.onnx", "campplus.onnx", "speech_tokenizer_v2.onnx", "mel_filters_whisper128.f32.bin",
    "mel_filters_matcha80.f32.bin",
};
inline constexpr std::array<std::string_view, 1> kCosyvoice2Checks{
    "tts::cosy::model_file_alias",
};
inline constexpr std::array<std::string_view, 3> kPiperFiles{
    "model.onnx", "tokens.txt", "espeak-ng-data",
};
inline constexpr std::array<std::string_view, 2> kPiperChecks{
    "tts::piper::voice_files_present", "tts::piper::read_voice_info",
};
}  // namespace family_rows

inline constexpr std::array<ModelFamily, 11> kModelFamilies{{
    {"zipformer", "Zipformer", ModelTask::recognition,
     family_rows::kZipformerFiles, family_rows::kZipformerLanguages, "",
     "asr::create_recognizer", family_rows::kZipformerChecks, family_rows::kZipformerDamageChecks},
    {"fast_conformer", "Fast Conformer", ModelTask::recognition,
     family_rows::kFastConformerFiles, family_rows::kFastConformerLanguages, "",
     "asr::create_recognizer", family_rows::kFastConformerChecks, family_rows::kFastConformerDamageChecks},
    {"paraformer", "Paraformer", ModelTask::recognition,
     family_rows::kParaformerFiles, family_rows::kParaformerLanguages, "",
     "asr::create_recognizer", family_rows::kParaformerChecks, family_rows::kParaformerDamageChecks},
    {"sensevoice", "SenseVoice", ModelTask::recognition,
     family_rows::kSensevoiceFiles, family_rows::kSensevoiceLanguages, "",
     "asr::create_recognizer", family_rows::kSensevoiceChecks, family_rows::kSensevoiceDamageChecks},
    {"qwen3_asr", "Qwen3-ASR", ModelTask::recognition,
     family_rows::kQwen3AsrFiles, {}, "the languages its decoder's language header names (qwen::language_supported)",
     "asr::qwen::load_qwen", family_rows::kQwen3AsrChecks, {}},
    {"whisper", "Whisper", ModelTask::recognition,
     family_rows::kWhisperFiles, family_rows::kWhisperLanguages, "",
     "asr::OfflineRecognizer::create_whisper", family_rows::kWhisperChecks, family_rows::kWhisperDamageChecks},
    {"madlad400", "MADLAD-400", ModelTask::translation,
     family_rows::kMadlad400Files, {}, "every language with a tag token (\"<2de>\") in its vocabulary",
     "mt::encdec::load", family_rows::kMadlad400Checks, family_rows::kMadlad400DamageChecks},
    {"t5", "T5", ModelTask::translation,
     family_rows::kT5Files, {}, "the pairs its config.json gives a task prefix; the served T5 small: English into German, French and Romanian",
     "mt::encdec::load", family_rows::kT5Checks, family_rows::kT5DamageChecks},
    {"flan-t5", "FLAN-T5", ModelTask::translation,
     family_rows::kFlanT5Files, {}, "the pairs its config.json gives a task prefix; the served FLAN-T5 base (8-bit weights, the feed-forward output in 4-bit blocks) and large (4-bit weights): German, French, Spanish and Romanian into English",
     "mt::encdec::load", family_rows::kFlanT5Checks, family_rows::kFlanT5DamageChecks},
    {"cosyvoice2", "CosyVoice2", ModelTask::speech,
     family_rows::kCosyvoice2Files, {}, "the languages of its built-in voice prompts",
     "tts::cosy::engine::timed_acoustic_load", family_rows::kCosyvoice2Checks, {}},
    {"piper", "Piper", ModelTask::speech,
     family_rows::kPiperFiles, {}, "the language of its espeak-ng voice; the served voice speaks English",
     "tts::piper::PiperVoice::load", family_rows::kPiperChecks, {}},
}};

// The recognizer download of each language that has a model of its own.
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

// The multilingual Whisper models, the larger first.
inline constexpr std::array<WhisperModel, 4> kWhisperModels{{
    {"large-v3-turbo", "asr/whisper-large-v3-turbo", "whisper_large_v3_turbo", "Whisper Large v3 Turbo (Multilingual)",
     {"whisper-large-v3-turbo"}, 1715, {1000, 300, 250}, 0.31F, 2345, 8, "small", 1.55F},
    {"small", "asr/whisper-small", "whisper_small", "Whisper Small (Multilingual)",
     {"whisper-small", "sherpa-onnx-whisper-small"}, 512, {1000, 300, 250}, 0.31F, 1052, 4},
    {"base", "asr/whisper-base", "whisper_base", "Whisper Base (Multilingual)",
     {"whisper-base", "sherpa-onnx-whisper-base"}, 290, {1000, 300, 250}, 0.22F, 579, 4},
    {"tiny", "asr/whisper-tiny", "whisper_tiny", "Whisper Tiny (Multilingual)",
     {"whisper-tiny", "sherpa-onnx-whisper-tiny"}, 150, {}, 0.2F, 540, 4},
}};

// The Whisper model a session downloads for a language kWhisperDefaults does not name,
// and for "Auto" lanes.
inline constexpr std::string_view kDefaultWhisperSize = "base";

// The languages whose Whisper model is another one.
inline constexpr std::array<WhisperDefault, 0> kWhisperDefaults{{
}};

// The larger models this computer may afford in place of the defaults above, the larger first.
inline constexpr std::array<WhisperAfforded, 2> kWhisperAfforded{{
    {"large-v3-turbo", family_rows::kWhisperAfforded0Except, 8, 15360},
    {"small", family_rows::kWhisperAfforded1Except, 4, 12288},
}};

// Whisper's own language codes: the languages its multilingual models transcribe.
inline constexpr const auto& kWhisperLanguageCodes = family_rows::kWhisperLanguages;

inline constexpr std::array<WhisperAlias, 9> kWhisperAliases{{
    {"yue", "zh"}, {"cmn", "zh"}, {"fil", "tl"}, {"iw", "he"}, {"nb", "no"}, {"jv", "jw"}, {"in", "id"}, {"ji", "yi"}, {"mo", "ro"},
}};

// The family of `id` ("whisper", "t5"); null for an id the table does not hold.
constexpr const ModelFamily* find_family(std::string_view id) noexcept {
  for (const ModelFamily& family : kModelFamilies) {
    if (family.id == id) return &family;
  }
  return nullptr;
}

// The family of `id`, which the table holds.
constexpr const ModelFamily& family(std::string_view id) noexcept { return *find_family(id); }

}  // namespace kavrel::models
