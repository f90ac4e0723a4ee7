/*
 * Opens an ONNX model just far enough to copy out its custom metadata and the names, types and
 * shapes of its inputs and outputs, then tests that copy against what a speech or punctuation
 * model needs. The checks work on the copied data alone, so they need no live session. Each one
 * stops at the first mismatch and returns a text that says what was found. Within a check the
 * order matters: keys and tensor counts are verified first, because later steps index into the
 * lists without testing again.
 */
#include "engine/inference/ort/model_metadata.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <onnxruntime_cxx_api.h>

#include "engine/inference/ort/ort_loader.h"

namespace kavrel::inference {
namespace {

// The checks below compare these names as text, so a changed spelling here must be changed there
// too. Types without a case of their own share the name "other".
std::string element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    default:
      return "other";
  }
}

// A sequence, map or other non-tensor value keeps the type "other" and an empty shape, so it fails
// a check that asks for a tensor type. ONNX Runtime gives an open dimension as -1, and the checks
// below read negative sizes that way.
TensorSignature signature_of(std::string name, const Ort::TypeInfo& info) {
  TensorSignature sig{std::move(name), "other", {}};
  if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
    auto tensor = info.GetTensorTypeAndShapeInfo();
    sig.element_type = element_type_name(tensor.GetElementType());
    sig.shape = tensor.GetShape();
  }
  return sig;
}

// Every comma-separated item is a positive integer ("32", "2,2,3").
bool positive_integers(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  while (true) {
    const auto comma = text.find(',');
    // When no comma is left, `comma` is npos and substr takes the whole rest as the last item.
    const std::string_view item = text.substr(0, comma);
    long long value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    // from_chars skips no blanks and accepts no plus sign, and it stops at the first character
    // that does not fit. The comparison with the end therefore refuses "32x" and the second item
    // of "2, 2"; a number too large for long long is refused through ec.
    if (ec != std::errc{} || end != item.data() + item.size() || value <= 0) {
      return false;
    }
    if (comma == std::string_view::npos) {
      return true;
    }
    // A trailing comma leaves an empty text for the next round, where from_chars finds no digits,
    // so "2,2," is refused.
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// ONNX Runtime gives access to the metadata through a session, so the whole model is loaded and
// released again on return. A failure of the shared environment is returned before a session is
// tried.
std::expected<ModelMetadata, std::string> read_model_metadata(const std::filesystem::path& model) {
  auto env = shared_onnxruntime_env();
  if (!env) {
    return std::unexpected(env.error().message);
  }
  try {
    Ort::SessionOptions options;
    // The session is never run. One thread for each pool and no graph optimisation spare it work
    // that reading the signature does not need.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(ORT_DISABLE_ALL);
    Ort::Session session{**env, model.c_str(), options};
    Ort::AllocatorWithDefaultOptions allocator;
    ModelMetadata out;
    Ort::ModelMetadata meta = session.GetModelMetadata();
    for (const auto& key : meta.GetCustomMetadataMapKeysAllocated(allocator)) {
      auto value = meta.LookupCustomMetadataMapAllocated(key.get(), allocator);
      // The key and value are buffers owned by the allocator's smart pointers and freed in each
      // round, so they are copied into strings. A null value becomes an empty one, which
      // check_requirements reports as missing when the key is required.
      out.custom.emplace(key.get(), value ? value.get() : "");
    }
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
      // The allocated name and the type info are temporaries that live until this statement ends;
      // signature_of copies what it needs from them before that.
      out.inputs.push_back(signature_of(session.GetInputNameAllocated(i, allocator).get(), session.GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
      out.outputs.push_back(
          signature_of(session.GetOutputNameAllocated(i, allocator).get(), session.GetOutputTypeInfo(i)));
    }
    return out;
  } catch (const Ort::Exception& e) {
    // Ort::Exception from any step above, such as an unreadable file or a broken graph, becomes an
    // error text led by the model's path. Exceptions of other types pass through to the caller.
    return std::unexpected(model.string() + ": " + e.what());
  }
}

// The tables are function statics, built on the first call and kept until the program ends, so the
// returned reference stays valid. Each lists the required keys, the keys that must hold positive
// integers, and the least number of inputs and outputs.
const MetadataRequirements& sherpa_requirements(SherpaModelFile file) {
  static const MetadataRequirements zipformer2_encoder{
      {"encoder_dims", "query_head_dims", "value_head_dims", "num_heads", "num_encoder_layers",
       "cnn_module_kernels", "left_context_len", "T", "decode_chunk_len"},
      {"encoder_dims", "query_head_dims", "value_head_dims", "num_heads", "num_encoder_layers",
       "cnn_module_kernels", "left_context_len", "T", "decode_chunk_len"},
      1, 1};
  static const MetadataRequirements decoder{{"context_size", "vocab_size"}, {"context_size", "vocab_size"}, 1, 1};
  static const MetadataRequirements joiner{{}, {}, 2, 1};
  static const MetadataRequirements offline_encoder{{}, {}, 2, 2};
  static const MetadataRequirements nemo_ctc{{"vocab_size", "subsampling_factor"},
                                             {"vocab_size", "subsampling_factor"}, 2, 1};
  // Only vocab_size is numeric; the other three keys hold text, which check_punctuation_metadata
  // takes apart. That function also relies on the minimum of two inputs and one output, since it
  // indexes them directly.
  static const MetadataRequirements punctuation{{"vocab_size", "unk_symbol", "tokens", "punctuations"},
                                                {"vocab_size"}, 2, 1};
  switch (file) {
    case SherpaModelFile::streaming_zipformer2_encoder:
      return zipformer2_encoder;
    case SherpaModelFile::transducer_decoder:
      return decoder;
    case SherpaModelFile::transducer_joiner:
      return joiner;
    case SherpaModelFile::offline_transducer_encoder:
      return offline_encoder;
    case SherpaModelFile::nemo_ctc:
      return nemo_ctc;
    case SherpaModelFile::ct_transformer_punctuation:
      return punctuation;
  }
  // Reached only by a value outside the enumeration, which then gets the joiner's rules: no keys,
  // two inputs and one output.
  return joiner;
}

// The counts are lower bounds, so a model with additional inputs or outputs passes. Callers that
// index tensors afterwards may do so only below these minimums.
std::expected<void, std::string> check_requirements(const ModelMetadata& metadata, const MetadataRequirements& needs) {
  for (const auto key : needs.keys) {
    auto it = metadata.custom.find(std::string{key});
    if (it == metadata.custom.end() || it->second.empty()) {
      return std::unexpected("missing metadata `" + std::string{key} + "`");
    }
  }
  for (const auto key : needs.integer_keys) {
    auto it = metadata.custom.find(std::string{key});
    // The key is looked up again because nothing requires integer_keys to be a subset of keys. An
    // empty value is caught by positive_integers.
    if (it == metadata.custom.end()) {
      return std::unexpected("missing metadata `" + std::string{key} + "`");
    }
    if (!positive_integers(it->second)) {
      return std::unexpected("metadata `" + std::string{key} + "` is not a positive integer: " + it->second);
    }
  }
  if (metadata.inputs.size() < needs.min_inputs) {
    return std::unexpected("expected at least " + std::to_string(needs.min_inputs) + " inputs, found " +
                           std::to_string(metadata.inputs.size()));
  }
  if (metadata.outputs.size() < needs.min_outputs) {
    return std::unexpected("expected at least " + std::to_string(needs.min_outputs) + " outputs, found " +
                           std::to_string(metadata.outputs.size()));
  }
  return {};
}

namespace {

// Reads one positive integer and, unlike positive_integers, refuses a list: for "4,5" the parser
// stops at the comma, before the end of the text.
std::expected<std::int64_t, std::string> paraformer_geometry(const ModelMetadata& meta, const std::string& key) {
  auto it = meta.custom.find(key);
  if (it == meta.custom.end()) return std::unexpected("missing metadata `" + key + "`");
  long long value = 0;
  const std::string& text = it->second;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) {
    return std::unexpected("metadata `" + key + "` is not a positive integer: " + text);
  }
  return value;
}

// How many comma-separated numbers `key` holds; an error when one is not a number.
std::expected<std::int64_t, std::string> paraformer_vector_length(const ModelMetadata& meta, const std::string& key) {
  auto it = meta.custom.find(key);
  if (it == meta.custom.end()) return std::unexpected("missing metadata `" + key + "`");
  std::string_view text = it->second;
  std::int64_t count = 0;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    double value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    // The empty-item test also catches an empty value and a trailing comma. Negative numbers and
    // exponents are accepted, so "-8.3,1e-2" counts as two.
    if (item.empty() || ec != std::errc{} || end != item.data() + item.size()) {
      return std::unexpected("metadata `" + key + "` holds a value that is not a number: " + std::string{item});
    }
    ++count;
    if (comma == std::string_view::npos) return count;
    text.remove_prefix(comma + 1);
  }
}

// The tensor has `type`, `rank` dimensions and, where `dims` gives a positive
// size, that size or an open dimension.
std::expected<void, std::string> paraformer_tensor(const std::string& file, const char* role,
                                                   const TensorSignature& sig, std::string_view type, std::size_t rank,
                                                   std::vector<std::pair<std::size_t, std::int64_t>> dims = {}) {
  const std::string where = file + " " + role + " `" + sig.name + "`";
  if (sig.element_type != type) {
    return std::unexpected(where + " is " + sig.element_type + ", expected " + std::string{type});
  }
  // The rank is settled before the sizes, because the loop below indexes the shape without a
  // bounds check. An axis in `dims` must therefore be smaller than `rank`.
  if (sig.shape.size() != rank) {
    return std::unexpected(where + " has " + std::to_string(sig.shape.size()) + " dimensions, expected " +
                           std::to_string(rank));
  }
  for (const auto& [axis, size] : dims) {
    // With the pair {2, 560}, the shape [-1, -1, 560] passes and so does [-1, -1, -1], while [-1,
    // -1, 512] is refused.
    if (sig.shape[axis] >= 0 && sig.shape[axis] != size) {
      return std::unexpected(where + " dimension " + std::to_string(axis) + " is " + std::to_string(sig.shape[axis]) +
                             ", expected " + std::to_string(size));
    }
  }
  return {};
}

}  // namespace

// Checks the encoder and decoder as a pair: the encoder's metadata gives the sizes that the
// tensors of both files must have. The decoder's own metadata is not consulted, only its inputs
// and outputs. `token_ids` is the number of tokens the tokens file names.
std::expected<void, std::string> check_streaming_paraformer(const ModelMetadata& encoder,
                                                            const ModelMetadata& decoder, std::int64_t feature_dim,
                                                            std::int64_t token_ids) {
  std::map<std::string, std::int64_t> geometry;
  for (const char* key : {"vocab_size", "lfr_window_size", "lfr_window_shift", "encoder_output_size",
                          "decoder_num_blocks", "decoder_kernel_size"}) {
    auto value = paraformer_geometry(encoder, key);
    if (!value) return std::unexpected("encoder: " + value.error());
    geometry[key] = *value;
  }
  // With 80 features for a frame and a window of 7 frames, the encoder input is 560 wide, and
  // neg_mean and inv_stddev must hold 560 numbers each.
  const std::int64_t input_dim = feature_dim * geometry["lfr_window_size"];
  const std::int64_t dim = geometry["encoder_output_size"];
  const std::int64_t blocks = geometry["decoder_num_blocks"];
  const std::int64_t kernel = geometry["decoder_kernel_size"];
  // The decoder caches are kernel - 1 long, so a kernel of 1 would leave them empty.
  // paraformer_geometry has already refused values below 1, which is why the text can name 1 as
  // the value found.
  if (kernel < 2) return std::unexpected("encoder: metadata `decoder_kernel_size` must be at least 2, found 1");
  for (const char* key : {"neg_mean", "inv_stddev"}) {
    auto length = paraformer_vector_length(encoder, key);
    if (!length) return std::unexpected("encoder: " + length.error());
    if (*length != input_dim) {
      return std::unexpected("encoder: metadata `" + std::string{key} + "` holds " + std::to_string(*length) +
                             " values, expected " + std::to_string(input_dim));
    }
  }
  using Dims = std::vector<std::pair<std::size_t, std::int64_t>>;
  // Returns the first failure in list order. The arguments are all evaluated before this body
  // runs, so an earlier failure does not protect a later index: the tensor counts must be verified
  // before each use.
  auto check = [](std::initializer_list<std::expected<void, std::string>> results) -> std::expected<void, std::string> {
    for (const auto& r : results) {
      if (!r) return r;
    }
    return {};
  };
  // The counts must be exact here, which also makes the fixed indices in the next check valid.
  if (encoder.inputs.size() != 2) {
    return std::unexpected("encoder has " + std::to_string(encoder.inputs.size()) + " inputs, expected 2");
  }
  if (encoder.outputs.size() != 3) {
    return std::unexpected("encoder has " + std::to_string(encoder.outputs.size()) + " outputs, expected 3");
  }
  // Only the feature axis has a known size. The batch and time axes may be open or fixed, as their
  // sizes are not compared.
  if (auto ok = check({paraformer_tensor("encoder", "input", encoder.inputs[0], "float", 3, Dims{{2, input_dim}}),
                       paraformer_tensor("encoder", "input", encoder.inputs[1], "int32", 1),
                       paraformer_tensor("encoder", "output", encoder.outputs[0], "float", 3, Dims{{2, dim}}),
                       paraformer_tensor("encoder", "output", encoder.outputs[1], "int32", 1),
                       paraformer_tensor("encoder", "output", encoder.outputs[2], "float", 2)});
      !ok) {
    return ok;
  }
  // The decoder has four fixed inputs and two fixed outputs, followed by one cache for each block:
  // 16 blocks make 20 inputs and 18 outputs. `blocks` is at least 1, so the cast never meets a
  // negative number.
  const auto want_inputs = static_cast<std::size_t>(4 + blocks);
  const auto want_outputs = static_cast<std::size_t>(2 + blocks);
  if (decoder.inputs.size() != want_inputs) {
    return std::unexpected("decoder has " + std::to_string(decoder.inputs.size()) + " inputs, expected " +
                           std::to_string(want_inputs) + " (decoder_num_blocks " + std::to_string(blocks) + ")");
  }
  if (decoder.outputs.size() != want_outputs) {
    return std::unexpected("decoder has " + std::to_string(decoder.outputs.size()) + " outputs, expected " +
                           std::to_string(want_outputs) + " (decoder_num_blocks " + std::to_string(blocks) + ")");
  }
  // Inputs 0 and 2 must be as wide as the encoder's first output. An encoder and a decoder of
  // different widths are thus refused here.
  if (auto ok = check({paraformer_tensor("decoder", "input", decoder.inputs[0], "float", 3, Dims{{2, dim}}),
                       paraformer_tensor("decoder", "input", decoder.inputs[1], "int32", 1),
                       paraformer_tensor("decoder", "input", decoder.inputs[2], "float", 3, Dims{{2, dim}}),
                       paraformer_tensor("decoder", "input", decoder.inputs[3], "int32", 1),
                       paraformer_tensor("decoder", "output", decoder.outputs[0], "float", 3)});
      !ok) {
    return ok;
  }
  for (std::size_t b = 0; b < static_cast<std::size_t>(blocks); ++b) {
    // Input cache 4 + b and output cache 2 + b belong to the same block and must agree in shape.
    // With a width of 512 and a kernel of 11, both are [N, 512, 10].
    const Dims cache{{1, dim}, {2, kernel - 1}};
    if (auto ok = check({paraformer_tensor("decoder", "input", decoder.inputs[4 + b], "float", 3, cache),
                         paraformer_tensor("decoder", "output", decoder.outputs[2 + b], "float", 3, cache)});
        !ok) {
      return ok;
    }
  }
  const std::int64_t logits_dim = decoder.outputs[0].shape[2];
  // The rank was checked above, so axis 2 exists. Its size is preferred because it is what the
  // decoder really puts out; vocab_size stands in when the axis is open.
  const std::int64_t vocab = logits_dim > 0 ? logits_dim : geometry["vocab_size"];
  // The tokens file may name more tokens than the decoder can pick, but not fewer, or some ids
  // would have no text.
  if (vocab > token_ids) {
    return std::unexpected("the decoder picks among " + std::to_string(vocab) + " tokens, the tokens file names " +
                           std::to_string(token_ids));
  }
  return {};
}

namespace {

// The comma-separated integers of `key` (at least one); an error names the key and the text.
std::expected<std::vector<std::int64_t>, std::string> whisper_integers(const ModelMetadata& meta, const std::string& key) {
  auto it = meta.custom.find(key);
  // A key with an empty value is reported as missing, so a successful result holds at least one
  // number.
  if (it == meta.custom.end() || it->second.empty()) return std::unexpected("missing metadata `" + key + "`");
  std::vector<std::int64_t> out;
  std::string_view text = it->second;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    long long value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    // Negative integers pass here; whisper_integer applies the lower bound where one is needed. A
    // blank after a comma or a trailing comma is an error.
    if (item.empty() || ec != std::errc{} || end != item.data() + item.size()) {
      return std::unexpected("metadata `" + key + "` is not a list of integers: " + it->second);
    }
    out.push_back(value);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// One integer of `key`, at least `least`.
std::expected<std::int64_t, std::string> whisper_integer(const ModelMetadata& meta, const std::string& key,
                                                         std::int64_t least) {
  auto values = whisper_integers(meta, key);
  if (!values) return std::unexpected(values.error());
  // A list such as "80,80" is refused even if its first number fits. The lookup with at() below
  // cannot throw, because whisper_integers has already found the key.
  if (values->size() != 1 || values->front() < least) {
    return std::unexpected("metadata `" + key + "` is not " + (least > 0 ? "a positive" : "a non-negative") +
                           " integer: " + meta.custom.at(key));
  }
  return values->front();
}

}  // namespace

// Takes all metadata from the encoder and checks the decoder only by its tensors. An empty
// `language` skips the language look-up, and a model that is not multilingual skips all the
// language checks.
std::expected<void, std::string> check_whisper(const ModelMetadata& encoder, const ModelMetadata& decoder,
                                               std::string_view language) {
  std::int64_t mels = 0;
  for (const char* key : {"n_mels", "n_text_layer", "n_text_ctx", "n_text_state", "n_vocab"}) {
    auto value = whisper_integer(encoder, key, 1);
    if (!value) return std::unexpected("encoder: " + value.error());
    // The other sizes only have to be present and positive; n_mels is kept to check the encoder's
    // input further down.
    if (std::string_view{key} == "n_mels") mels = *value;
  }
  std::int64_t multilingual = 0;
  for (const char* key : {"sot", "eot", "blank_id", "translate", "transcribe", "is_multilingual", "no_timestamps",
                          "no_speech"}) {
    // The lower bound is 0 because token ids and the multilingual flag may be zero. Any non-zero
    // flag counts as multilingual.
    auto value = whisper_integer(encoder, key, 0);
    if (!value) return std::unexpected("encoder: " + value.error());
    if (std::string_view{key} == "is_multilingual") multilingual = *value;
  }
  auto sot_sequence = whisper_integers(encoder, "sot_sequence");
  if (!sot_sequence) return std::unexpected("encoder: " + sot_sequence.error());
  // A multilingual Whisper prompt begins with the start, language and task tokens, hence three.
  // Without languages the start token alone is enough.
  const std::size_t least = multilingual != 0 ? 3 : 1;
  if (sot_sequence->size() < least) {
    return std::unexpected("encoder: metadata `sot_sequence` holds " + std::to_string(sot_sequence->size()) +
                           " tokens, expected at least " + std::to_string(least));
  }
  if (multilingual != 0) {
    auto tokens = whisper_integers(encoder, "all_language_tokens");
    if (!tokens) return std::unexpected("encoder: " + tokens.error());
    auto it = encoder.custom.find("all_language_codes");
    if (it == encoder.custom.end() || it->second.empty()) {
      return std::unexpected("encoder: missing metadata `all_language_codes`");
    }
    std::vector<std::string_view> codes;
    // The codes are views into the encoder's metadata, which outlives them. Empty items are
    // counted too: "en,de," gives three codes, so it does not match two tokens.
    for (std::string_view text = it->second;;) {
      const auto comma = text.find(',');
      codes.push_back(text.substr(0, comma));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    // The two lists run in parallel, the code at one position naming the token at the same
    // position, so their lengths must agree.
    if (codes.size() != tokens->size()) {
      return std::unexpected("encoder: metadata `all_language_codes` names " + std::to_string(codes.size()) +
                             " languages but `all_language_tokens` holds " + std::to_string(tokens->size()));
    }
    if (!language.empty() && std::ranges::find(codes, language) == codes.end()) {
      return std::unexpected("the model does not know the language `" + std::string{language} + "`");
    }
  }
  if (encoder.inputs.size() != 1) {
    return std::unexpected("encoder has " + std::to_string(encoder.inputs.size()) + " inputs, expected 1");
  }
  // With at least two outputs here, the decoder's expected input count below is at least 6.
  if (encoder.outputs.size() < 2) {
    return std::unexpected("encoder has " + std::to_string(encoder.outputs.size()) + " outputs, expected 2");
  }
  using Dims = std::vector<std::pair<std::size_t, std::int64_t>>;
  if (auto ok = paraformer_tensor("encoder", "input", encoder.inputs[0], "float", 3, Dims{{1, mels}}); !ok) return ok;
  // Tokens, the two self-attention caches, one input per encoder output (the
  // cross-attention keys and values, named as the encoder names them), the offset.
  const std::size_t inputs = 4 + encoder.outputs.size();
  // The guard keeps begin + 3 from passing end - 1. With two encoder outputs and six decoder
  // inputs, the names at positions 3 and 4 are searched. This runs before the count check, so
  // files from different conversions get the message about names, which tells more than a wrong
  // number.
  if (decoder.inputs.size() >= 6) {
    for (const auto& output : encoder.outputs) {
      if (std::ranges::none_of(decoder.inputs.begin() + 3, decoder.inputs.end() - 1,
                               [&](const TensorSignature& input) { return input.name == output.name; })) {
        return std::unexpected("the decoder takes no input `" + output.name +
                               "` of the encoder's outputs: the two files come from different conversions");
      }
    }
  }
  if (decoder.inputs.size() != inputs) {
    return std::unexpected("decoder has " + std::to_string(decoder.inputs.size()) + " inputs, expected " +
                           std::to_string(inputs));
  }
  if (decoder.outputs.size() < 3) {
    return std::unexpected("decoder has " + std::to_string(decoder.outputs.size()) + " outputs, expected 3");
  }
  // The counts are known by now, so the first and last inputs and the first output exist. The
  // offset is taken with back() because its position depends on the number of encoder outputs.
  for (auto ok : {paraformer_tensor("decoder", "input", decoder.inputs[0], "int64", 2),
                  paraformer_tensor("decoder", "input", decoder.inputs.back(), "int64", 1),
                  paraformer_tensor("decoder", "output", decoder.outputs[0], "float", 3)}) {
    if (!ok) return ok;
  }
  return {};
}

std::expected<ModelMetadata, std::string> check_model_metadata(const std::filesystem::path& model,
                                                               const MetadataRequirements& needs) {
  auto metadata = read_model_metadata(model);
  if (!metadata) {
    return metadata;
  }
  if (auto ok = check_requirements(*metadata, needs); !ok) {
    // check_requirements knows only the copied metadata, so the path is added here. On success the
    // metadata goes back to the caller, who need not open the model a second time.
    return std::unexpected(model.string() + ": " + ok.error());
  }
  return metadata;
}

namespace {

// Keeps empty items, so "a||b" gives three and an empty text gives one empty item. The results are
// views: the text passed in must outlive them.
std::vector<std::string_view> split_bars(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto bar = text.find('|');
    out.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    text.remove_prefix(bar + 1);
  }
}

}  // namespace

std::expected<void, std::string> check_punctuation_metadata(const ModelMetadata& metadata) {
  // Has to run first: it makes sure that the keys read with at() exist and that inputs 0 and 1 and
  // output 0 can be indexed.
  if (auto ok = check_requirements(metadata, sherpa_requirements(SherpaModelFile::ct_transformer_punctuation)); !ok) {
    return ok;
  }
  const auto tokens = split_bars(metadata.custom.at("tokens"));
  const std::string& vocab_size = metadata.custom.at("vocab_size");
  // The count is compared as text: the tokens "a|b|c" need a vocab_size of exactly "3", and "03"
  // is refused.
  if (std::to_string(tokens.size()) != vocab_size) {
    return std::unexpected("metadata `tokens` lists " + std::to_string(tokens.size()) + " tokens, `vocab_size` is " +
                           vocab_size);
  }
  const std::string& unk = metadata.custom.at("unk_symbol");
  if (std::ranges::find(tokens, unk) == tokens.end()) {
    return std::unexpected("metadata `unk_symbol` " + unk + " is not one of the tokens");
  }
  const auto punctuations = split_bars(metadata.custom.at("punctuations"));
  // sherpa-onnx looks these up by name and ends the process when one is missing.
  for (std::string_view mark : {"_", "\uFF0C", "\u3002", "\uFF1F", "\u3001"}) {
    // The escapes are the fullwidth comma, the ideographic full stop, the fullwidth question mark
    // and the ideographic comma. The underscore and these four must each match a whole item of the
    // list.
    if (std::ranges::find(punctuations, mark) == punctuations.end()) {
      return std::unexpected("metadata `punctuations` lacks " + std::string{mark});
    }
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (metadata.inputs[i].element_type != "int32") {
      return std::unexpected("input " + metadata.inputs[i].name + " is " + metadata.inputs[i].element_type +
                             ", expected int32");
    }
  }
  const auto& logits = metadata.outputs[0];
  if (logits.element_type != "float" || logits.shape.size() != 3) {
    return std::unexpected("output " + logits.name + " is not a float tensor [N, T, punctuations]");
  }
  const auto classes = logits.shape[2];
  // The last axis holds one score for each punctuation, so a fixed size must equal the length of
  // the list. An open axis is accepted, as there is nothing to compare.
  if (classes >= 0 && static_cast<std::size_t>(classes) != punctuations.size()) {
    return std::unexpected("output " + logits.name + " has " + std::to_string(classes) + " classes, metadata lists " +
                           std::to_string(punctuations.size()) + " punctuations");
  }
  return {};
}

// Reads the file and runs the metadata check on it, adding the path to errors of that check.
std::expected<void, std::string> check_punctuation_model(const std::filesystem::path& model) {
  auto metadata = read_model_metadata(model);
  if (!metadata) return std::unexpected(metadata.error());
  if (auto ok = check_punctuation_metadata(*metadata); !ok) {
    return std::unexpected(model.string() + ": " + ok.error());
  }
  return {};
}

}  // namespace kavrel::inference
