#pragma once
// One recognizer model as the factory builds it: files, family and settings.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/asr/recognizers/sherpa_types.h"
#include "engine/models/model_families.h"

namespace kavrel::asr {

struct ParaformerParams {};
struct StreamingParaformerParams {
  std::string encoder, decoder;
};
struct SenseVoiceParams {
  std::string model, language = "auto";
  std::int32_t num_threads = 4;
  bool use_itn = true;
};
struct StreamingZipformerParams {
  std::string encoder, decoder, joiner;
  std::string decoding_method = "modified_beam_search";
  std::string bpe_vocab, modeling_unit;
  std::shared_ptr<const std::string> hotwords;
  std::int32_t num_threads = 4;
  float hotwords_score = 10.0f;
  bool flag = true;
};
struct TransducerParams {
  std::string encoder, decoder, joiner;
  std::string decoding_method = "modified_beam_search";
  std::string bpe_vocab, modeling_unit;
  std::optional<std::string> lm, lodr_fst;
  std::shared_ptr<const std::string> hotwords;
  std::int32_t num_threads = 4;
  float hotwords_score = 10.0f, lm_scale = 0.0f, lodr_scale = 0.0f;
  bool flag = true;
};
struct CtcParams {
  std::string model, decoding_method = "greedy_search", modeling_unit;
  std::int32_t num_threads = 4;
};
// An offline Whisper model in sherpa-onnx's export (encoder, decoder, base64
// tokens). `language` is Whisper's code of the spoken language ("en"); empty
// lets a multilingual model detect it. `task` is "transcribe" or "translate".
// `hotwords` (the transducers' hotwords text) become the prompt of previous text.
// `window` is the model's encoder window (the model family table's).
struct WhisperParams {
  std::string encoder, decoder;
  std::string language;
  std::string task = "transcribe";
  std::shared_ptr<const std::string> hotwords;
  std::int32_t num_threads = 4;
  models::WhisperWindow window;
  std::optional<float> confidence_threshold;  // the family table's confidence gate of the model
};
using ModelTypeConfig = std::variant<ParaformerParams, StreamingParaformerParams, SenseVoiceParams,
                                     StreamingZipformerParams, TransducerParams, CtcParams, WhisperParams>;

struct SherpaModelConfig {
  std::string id;
  std::string display_name;
  std::filesystem::path model_path;
  std::filesystem::path tokens_path;
  std::vector<std::string> languages;
  std::optional<std::string> language;
  ModelTypeConfig params;
  std::uint64_t size_mb = 0;
  std::uint32_t sample_rate = 16000;
  bool multilingual = false;
  bool streaming = false;
  SherpaProvider provider = SherpaProvider::Cpu;
  ModelFamily family = ModelFamily::Transducer;
};

// Every file the configuration's variant reads (weights and tokens) can be
// queried on the file system: models::model_files_present of its model_file_set
// (catalogue.h).
bool model_files_present(const SherpaModelConfig& config);
// The configuration's files are not all there, yet something stands at its
// folder (a folder that lacks a file, a link that leads nowhere or to itself):
// the model was installed and is damaged, not absent.
bool model_folder_damaged(const SherpaModelConfig& config);

}  // namespace kavrel::asr

// Setters the engine applies to a catalogue record before the factory sees it;
// each changes only the record it is given.
namespace kavrel::asr::sherpa_config {

// Transducer and StreamingZipformer parameters: replaces the hotword text and
// sets its score. Whisper takes the same phrases for its prompt of previous
// text, re-written as running text ("VALORANT :4.5" → "Valorant :4.5", a
// character-spaced Japanese phrase joined up), lowest score first so that a
// prompt cut to the model's limit keeps the best words; the score is not used.
// Any other family drops the text and keeps the record.
void set_hotwords(SherpaModelConfig& config, std::shared_ptr<const std::string> hotwords, float score);
// Transducer parameters only: replaces the language-model path and sets its scale.
void set_language_model(SherpaModelConfig& config, std::optional<std::string> path, float scale);
// Transducer parameters only: replaces the LODR FST path and sets its scale.
void set_lodr(SherpaModelConfig& config, std::optional<std::string> fst_path, float scale);

}  // namespace kavrel::asr
