#include "engine/asr/runtime/model_metadata.h"

#include <algorithm>
#include <charconv>

#include <onnxruntime_cxx_api.h>

#include "engine/asr/ort_loader.h"

namespace kavrel::asr {
namespace {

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
    const std::string_view item = text.substr(0, comma);
    long long value = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (ec != std::errc{} || end != item.data() + item.size() || value <= 0) {
      return false;
    }
    if (comma == std::string_view::npos) {
      return true;
    }
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::expected<ModelMetadata, std::string> read_model_metadata(const std::filesystem::path& model) {
  auto env = shared_onnxruntime_env();
  if (!env) {
    return std::unexpected(env.error().message);
  }
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(ORT_DISABLE_ALL);
    Ort::Session session{**env, model.c_str(), options};
    Ort::AllocatorWithDefaultOptions allocator;
    ModelMetadata out;
    Ort::ModelMetadata meta = session.GetModelMetadata();
    for (const auto& key : meta.GetCustomMetadataMapKeysAllocated(allocator)) {
      auto value = meta.LookupCustomMetadataMapAllocated(key.get(), allocator);
      out.custom.emplace(key.get(), value ? value.get() : "");
    }
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
      out.inputs.push_back(signature_of(session.GetInputNameAllocated(i, allocator).get(), session.GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
      out.outputs.push_back(
          signature_of(session.GetOutputNameAllocated(i, allocator).get(), session.GetOutputTypeInfo(i)));
    }
    return out;
  } catch (const Ort::Exception& e) {
    return std::unexpected(model.string() + ": " + e.what());
  }
}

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
  return joiner;
}

std::expected<void, std::string> check_requirements(const ModelMetadata& metadata, const MetadataRequirements& needs) {
  for (const auto key : needs.keys) {
    auto it = metadata.custom.find(std::string{key});
    if (it == metadata.custom.end() || it->second.empty()) {
      return std::unexpected("missing metadata `" + std::string{key} + "`");
    }
  }
  for (const auto key : needs.integer_keys) {
    auto it = metadata.custom.find(std::string{key});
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

std::expected<ModelMetadata, std::string> check_model_metadata(const std::filesystem::path& model,
                                                               const MetadataRequirements& needs) {
  auto metadata = read_model_metadata(model);
  if (!metadata) {
    return metadata;
  }
  if (auto ok = check_requirements(*metadata, needs); !ok) {
    return std::unexpected(model.string() + ": " + ok.error());
  }
  return metadata;
}

namespace {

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
  if (auto ok = check_requirements(metadata, sherpa_requirements(SherpaModelFile::ct_transformer_punctuation)); !ok) {
    return ok;
  }
  const auto tokens = split_bars(metadata.custom.at("tokens"));
  const std::string& vocab_size = metadata.custom.at("vocab_size");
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
  if (classes >= 0 && static_cast<std::size_t>(classes) != punctuations.size()) {
    return std::unexpected("output " + logits.name + " has " + std::to_string(classes) + " classes, metadata lists " +
                           std::to_string(punctuations.size()) + " punctuations");
  }
  return {};
}

std::expected<void, std::string> check_punctuation_model(const std::filesystem::path& model) {
  auto metadata = read_model_metadata(model);
  if (!metadata) return std::unexpected(metadata.error());
  if (auto ok = check_punctuation_metadata(*metadata); !ok) {
    return std::unexpected(model.string() + ": " + ok.error());
  }
  return {};
}

}  // namespace kavrel::asr
