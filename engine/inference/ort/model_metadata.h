#pragma once
// Reads an ONNX model's custom metadata and its inputs and outputs with ONNX
// Runtime, and checks them against what a consumer needs. sherpa-onnx ends the
// whole process on a model whose metadata it cannot use; every model goes
// through check_model_metadata before it is handed to sherpa-onnx.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::inference {

// One input or output. Dimensions that the file leaves open are -1.
struct TensorSignature {
  std::string name;
  std::string element_type;  // "float", "float16", "int64", "int32", ... ("other" for the rest)
  std::vector<std::int64_t> shape;
};

struct ModelMetadata {
  std::map<std::string, std::string> custom;  // custom metadata key -> value
  std::vector<TensorSignature> inputs;
  std::vector<TensorSignature> outputs;
};

// Opens the model in an ONNX Runtime session (one thread, no graph
// optimisation) and reads its metadata. Errors: the runtime is unavailable, or
// the file cannot be opened as a model ("<path>: <runtime's error>").
std::expected<ModelMetadata, std::string> read_model_metadata(const std::filesystem::path& model);

// What a consumer needs of a model file.
struct MetadataRequirements {
  std::vector<std::string_view> keys;         // custom metadata that must be present and non-empty
  std::vector<std::string_view> integer_keys;  // of those, the ones that must hold integers (lists:
                                               // comma-separated) and be positive
  std::size_t min_inputs = 0;
  std::size_t min_outputs = 1;
};

// The requirements sherpa-onnx places on each file of a family, learned from
// what it reads on load.
enum class SherpaModelFile {
  streaming_zipformer2_encoder,
  transducer_decoder,
  transducer_joiner,
  offline_transducer_encoder,
  nemo_ctc,
  ct_transformer_punctuation,
};
const MetadataRequirements& sherpa_requirements(SherpaModelFile file);

// None when `metadata` meets `needs`, else the first problem, e.g.
// "missing metadata `vocab_size`", "metadata `T` is not a positive integer: x".
std::expected<void, std::string> check_requirements(const ModelMetadata& metadata,
                                                    const MetadataRequirements& needs);

// A streaming Paraformer's encoder and decoder as sherpa-onnx uses them. It
// ends the process on each of these, mostly only once the first token fires:
// a missing, non-numeric or non-positive geometry key (vocab_size,
// lfr_window_size, lfr_window_shift, encoder_output_size, decoder_num_blocks,
// decoder_kernel_size), normalisation vectors (neg_mean, inv_stddev) not
// `feature_dim * lfr_window_size` numbers long, encoder inputs other than
// features [N,T,feature_dim*lfr] and int32 lengths, an encoder without its
// three outputs (encoder_out [N,T,encoder_output_size], int32 lengths, alphas
// [N,T]), a decoder whose inputs are not encoder_out, int32 lengths, acoustic
// embeddings, int32 lengths and decoder_num_blocks caches [N,D,kernel-1], or
// whose outputs are not logits, token ids and those caches, and a token id the
// tokens file lacks. `token_ids` is how many ids from 0 on the tokens file
// names without a gap; the decoder's vocabulary (its logits' last dimension,
// else vocab_size) must not exceed it.
std::expected<void, std::string> check_streaming_paraformer(const ModelMetadata& encoder,
                                                            const ModelMetadata& decoder, std::int64_t feature_dim,
                                                            std::int64_t token_ids);

// A Whisper encoder and decoder (sherpa-onnx's export) as its Whisper
// recognizer uses them. It ends the process on each of these, some only at the
// first decode: an encoder metadata key n_mels, n_text_layer, n_text_ctx,
// n_text_state or n_vocab that is missing or not a positive integer; sot, eot,
// blank_id, translate, transcribe, is_multilingual, no_timestamps or no_speech
// missing or not a non-negative integer; `sot_sequence` not a list of
// integers, and shorter than the three tokens (start, language, task) a
// multilingual model rewrites; a multilingual model (is_multilingual not 0)
// without `all_language_tokens` (integers) and as many `all_language_codes`;
// and a `language` that such a model does not name (empty lets it detect the
// language; an English-only model ignores it). It reads past the end of its
// lists, so the encoder must take one float [N, n_mels, T] input and give at
// least two outputs (the cross-attention keys and values), and the decoder
// must take four inputs more than the encoder gives outputs (int64 tokens
// [N, n], the self-attention caches, an input named as each of the encoder's
// outputs, an int64 offset [N]) and give at least three outputs, float logits
// [N, n, vocabulary] first.
std::expected<void, std::string> check_whisper(const ModelMetadata& encoder, const ModelMetadata& decoder,
                                               std::string_view language);

// read_model_metadata, then check_requirements; the error names the file.
std::expected<ModelMetadata, std::string> check_model_metadata(const std::filesystem::path& model,
                                                               const MetadataRequirements& needs);

// A CT-Transformer punctuation model as sherpa-onnx reads it: the requirements
// above, then what it looks up without checking - "tokens" ("|"-separated) as
// many as `vocab_size` and holding `unk_symbol`, "punctuations" holding "_",
// "\uFF0C", "\u3002", "\uFF1F" and "\u3001", two int32 inputs and a float
// [N, T, punctuations] output. Error: the file and the first problem.
std::expected<void, std::string> check_punctuation_model(const std::filesystem::path& model);
std::expected<void, std::string> check_punctuation_metadata(const ModelMetadata& metadata);

}  // namespace kavrel::inference
