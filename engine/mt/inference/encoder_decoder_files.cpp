// Model folder recognition, session creation and loading of the on-device translator.
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/inference/ort/execution_provider.h"
#include "engine/mt/inference/encoder_decoder.h"
#include "engine/mt/inference/encoder_decoder_log.h"

namespace kavrel::mt {

// Turns a model folder into a ready translation engine. A metadata.json, or else the file names,
// settles the precision; the precision settles which ONNX files to open; config.json and the
// tokenizer settle the token ids, the cached layers and whether a language pair goes in as a tag
// or as a task prefix. load runs these steps in order, the tokenizer before the spec that is
// checked against it, and puts the engine in the translator's shared slot last. Detection keeps no
// state and looks at the disk again on each call, so the folder must stay unchanged during a load.
std::string_view display_name(ModelKind kind) noexcept {
  return kind == ModelKind::T5 ? "T5" : "MADLAD-400";
}

// With no default case, a compiler that checks enum switches can point out a precision added
// later. FP32 leaves the switch for the shared return, which also serves a value outside the enum.
std::string_view display_name(ModelPrecision type) noexcept {
  switch (type) {
    case ModelPrecision::FP16: return "FP16 (half precision)";
    case ModelPrecision::INT4: return "INT4 quantized";
    case ModelPrecision::INT8: return "INT8 quantized";
    case ModelPrecision::FP32: break;
  }
  return "FP32 (full precision)";
}

namespace encdec {

namespace fs = std::filesystem;

// Works from config.json alone, without opening a model. For example, vocab_size 32128, model_type
// "t5", feed_forward_proj "gated-gelu" and d_model 768 give "FLAN-T5 base".
std::string folder_model_name(const fs::path& folder) {
  std::ifstream in(folder / "config.json");
  // The false turns parse exceptions off: a missing, empty or broken file comes back as a
  // discarded value and ends in the generic name.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "On-device translator";
  // An absent or non-integer key reads as 0, which is below the vocabulary bound and matches no
  // d_model case, so the name is then given without a size.
  const auto number = [&doc](const char* key) -> std::int64_t {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  const auto text = [&doc](const char* key) -> std::string {
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  constexpr std::int64_t kMadladVocabulary = 256000;
  // This test has to come before the one on model_type: MADLAD-400 is built on T5, so its config
  // can say "t5" too and would otherwise be named as a T5.
  if (number("vocab_size") >= kMadladVocabulary) return "MADLAD-400 3B";
  if (text("model_type") != "t5") return "On-device translator";
  std::string name = text("feed_forward_proj") == "gated-gelu" ? "FLAN-T5" : "T5";
  switch (number("d_model")) {
    case 512: return name + " small";
    case 768: return name + " base";
    case 1024: return name + " large";
    default: return name;
  }
}

namespace {

// Any kind of entry counts; an error of the query counts as absent.
bool has(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  return fs::exists(folder / name, ec) && !ec;
}

// An empty result means that the file settles nothing, and detect_model_type goes on to the file
// names. It is not an error: a missing or malformed file passes silently, and only an unknown
// precision text is logged.
std::optional<ModelPrecision> from_metadata(const fs::path& folder) {
  if (!has(folder, "metadata.json")) return std::nullopt;
  std::ifstream in(folder / "metadata.json", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("precision");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto value = it->get<std::string>();
  static constexpr std::pair<std::string_view, ModelPrecision> kTypes[] = {
      {"INT4", ModelPrecision::INT4},
      {"INT8", ModelPrecision::INT8},
      {"FP16", ModelPrecision::FP16},
      {"FP32", ModelPrecision::FP32},
  };
  // The match is exact and case-sensitive: "INT4" is taken, while "int4" matches no entry and ends
  // in the warning below.
  for (const auto& [name, type] : kTypes) {
    if (value == name) {
      KLOG_INFO(ENCDEC_TAG "Model type detected from metadata.json: {}", name);
      return type;
    }
  }
  KLOG_WARN(ENCDEC_TAG "Unknown precision in metadata.json: {}, falling back to file detection", value);
  return std::nullopt;
}

}  // namespace

// The plain graph with its weights in a separate onnx_data file marks FP16. An INT4 encoder in the
// same folder overrules that, so a folder with all three files is INT4.
bool looks_fp16(const fs::path& folder) {
  return has(folder, "encoder_model.onnx") && has(folder, "encoder_model.onnx_data") &&
         !has(folder, "encoder_model_int4.onnx");
}

// INT4 comes in two layouts: a graph with the suffix in its name, or a plainly named graph beside
// encoder_model_data.bin.
bool looks_int4(const fs::path& folder) {
  return has(folder, "encoder_model_int4.onnx") ||
         (has(folder, "encoder_model.onnx") && has(folder, "encoder_model_data.bin"));
}

bool looks_int8(const fs::path& folder) { return has(folder, "encoder_model_quantized.onnx"); }

// The first match wins, so the order matters: a folder with both encoder_model_int4.onnx and
// encoder_model_quantized.onnx is INT4. FP32 is what remains, even for an empty folder, so this
// answer does not show that a model is there; model_files_present does that.
ModelPrecision detect_model_type(const fs::path& folder) {
  if (auto from_file = from_metadata(folder)) return *from_file;
  if (looks_fp16(folder)) return ModelPrecision::FP16;
  if (looks_int4(folder)) return ModelPrecision::INT4;
  if (looks_int8(folder)) return ModelPrecision::INT8;
  return ModelPrecision::FP32;
}

namespace {

// "{stem}.onnx" for FP16 and FP32; with INT4 that file when present, else
// "{stem}_int4.onnx"; "{stem}_quantized.onnx" for INT8.
std::string model_file(const fs::path& folder, const std::string& stem) {
  switch (detect_model_type(folder)) {
    // Presence is tested for each stem by itself, so a folder with encoder_model_int4.onnx and
    // decoder_model.onnx yields exactly those two names.
    case ModelPrecision::INT4: return has(folder, stem + ".onnx") ? stem + ".onnx" : stem + "_int4.onnx";
    case ModelPrecision::INT8: return stem + "_quantized.onnx";
    case ModelPrecision::FP16:
    case ModelPrecision::FP32: break;
  }
  return stem + ".onnx";
}

}  // namespace

std::string encoder_file(const fs::path& folder) { return model_file(folder, "encoder_model"); }
std::string decoder_file(const fs::path& folder) { return model_file(folder, "decoder_model"); }

// Gives a name to try, not a promise that the file exists: for FP16 and INT4 the named file can be
// absent, so the caller has to check.
std::optional<std::string> decoder_with_past_file(const fs::path& folder) {
  switch (detect_model_type(folder)) {
    case ModelPrecision::FP16: return "decoder_with_past_model.onnx";
    case ModelPrecision::INT4:
      return has(folder, "decoder_with_past_model.onnx") ? "decoder_with_past_model.onnx"
                                                         : "decoder_with_past_model_int4.onnx";
    // A quantised folder of the T5 family brings its quantised decoder with past.
    case ModelPrecision::INT8:
      if (has(folder, "decoder_with_past_model_quantized.onnx")) return "decoder_with_past_model_quantized.onnx";
      break;
    // The spec is not known here, so FP32 gives no name; load adds one for task-prefix models.
    case ModelPrecision::FP32: break;
  }
  return std::nullopt;
}

// The names depend on the detected precision: when metadata.json says INT8, plain
// encoder_model.onnx and decoder_model.onnx do not count. Neither config.json nor the decoder with
// past is required at this point.
bool model_files_present(const fs::path& folder) {
  return has(folder, encoder_file(folder)) && has(folder, decoder_file(folder)) && has(folder, "tokenizer.json");
}

namespace {

InferenceError bad_config(const fs::path& folder, std::string_view what) {
  return InferenceError::model_load_failed(fmt::format("Invalid config.json at {}: {}", folder.string(), what));
}

// The non-negative integer `key` of `doc`, or `fallback` when the key is absent or null.
std::expected<std::int64_t, InferenceError> id_value(const nlohmann::json& doc, const char* key, std::int64_t fallback,
                                                     const fs::path& folder) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return fallback;
  // A number written as 1.0 is a float to the parser and is refused. An unsigned value beyond the
  // signed range turns negative in the conversion, so 18446744073709551615 reads as -1 and is
  // refused as well.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return std::unexpected(bad_config(folder, fmt::format("{} is not a non-negative integer", key)));
  }
  return it->get<std::int64_t>();
}

}  // namespace

std::expected<ModelSpec, InferenceError> read_model_spec(const fs::path& folder,
                                                         const asr::tokenizer::Tokenizer& tokenizer) {
  ModelSpec spec;
  if (!has(folder, "config.json")) {
    // Only a model told the pair by language tags runs on the built-in defaults.
    if (!tokenizer.token_to_id("<2en>")) {
      return std::unexpected(bad_config(folder, "missing, and the model has no language tags to run without it"));
    }
    return spec;
  }
  std::ifstream in(folder / "config.json", std::ios::binary);
  if (!in) return std::unexpected(bad_config(folder, "cannot be read"));
  const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(bad_config(folder, "not a JSON object"));

  auto eos = id_value(doc, "eos_token_id", spec.eos_token, folder);
  if (!eos) return std::unexpected(eos.error());
  auto start = id_value(doc, "decoder_start_token_id", spec.decoder_start_token, folder);
  if (!start) return std::unexpected(start.error());
  auto layers = id_value(doc, "num_layers", static_cast<std::int64_t>(spec.cache_layers), folder);
  if (!layers) return std::unexpected(layers.error());
  // The fallbacks are chained: num_decoder_layers, else num_layers, else the built-in count.
  // num_layers 24 with num_decoder_layers 6 gives 6, and num_layers 12 alone gives 12.
  auto decoder_layers = id_value(doc, "num_decoder_layers", *layers, folder);
  if (!decoder_layers) return std::unexpected(decoder_layers.error());
  // A token id the file names that the tokenizer does not know would never end a decode, or start
  // it wrongly.
  for (const auto& [key, id] : {std::pair{"eos_token_id", *eos}, std::pair{"decoder_start_token_id", *start}}) {
    const auto named = doc.find(key);
    // Built-in defaults are not checked against the tokenizer, only ids written in the file. Null
    // counts as absent, just as in id_value.
    if (named == doc.end() || named->is_null()) continue;
    const std::array<std::int64_t, 1> ids{id};
    if (!tokenizer.decode(ids)) {
      return std::unexpected(bad_config(folder, fmt::format("{} {} is not a token of tokenizer.json", key, id)));
    }
  }
  static constexpr std::int64_t kMostLayers = 256;
  // id_value lets 0 through, so the lower bound is enforced here, before the cast to an unsigned
  // type. Only the resulting count is tested: num_layers 300 alone fails, but passes beside
  // num_decoder_layers 24.
  if (*decoder_layers < 1 || *decoder_layers > kMostLayers) {
    return std::unexpected(bad_config(folder, fmt::format("num_decoder_layers is not within 1..{}", kMostLayers)));
  }
  spec.eos_token = *eos;
  spec.decoder_start_token = *start;
  spec.cache_layers = static_cast<std::size_t>(*decoder_layers);

  // A T5 model without MADLAD-400's language tags is told the pair by a task prefix.
  const auto type = doc.find("model_type");
  const bool t5 = type != doc.end() && type->is_string() && type->get<std::string>() == "t5";
  // The model_type alone does not tell the two input styles apart, so the tokenizer decides: a
  // "t5" model that has the tag keeps tag input.
  if (t5 && !tokenizer.token_to_id("<2en>")) {
    // Without usable task_specific_params the map stays empty, and model_input then refuses every
    // pair.
    spec.task_prefixes = true;
    if (const auto tasks = doc.find("task_specific_params"); tasks != doc.end() && tasks->is_object()) {
      for (const auto& [name, params] : tasks->items()) {
        if (!name.starts_with("translation_") || !params.is_object()) continue;
        const auto prefix = params.find("prefix");
        // One translation entry without a prefix text fails the whole load instead of dropping
        // that pair.
        if (prefix == params.end() || !prefix->is_string()) {
          return std::unexpected(bad_config(folder, fmt::format("{} has no prefix text", name)));
        }
        // The key is kept whole because model_input rebuilds it for its lookup: source "en" and
        // target "de" look for "translation_en_to_de". The prefix goes directly before the text,
        // so any space between them must be part of the configured prefix.
        spec.prefixes.emplace(name, prefix->get<std::string>());
      }
    }
  }
  KLOG_INFO(ENCDEC_TAG "Model config: end token {}, decoder start token {}, {} cached layers, {}", spec.eos_token,
            spec.decoder_start_token, spec.cache_layers,
            spec.task_prefixes ? fmt::format("task prefixes for {} pairs", spec.prefixes.size())
                               : std::string("language tag input"));
  return spec;
}

// Encoder, decoder and decoder with past all open through here, so they share the same device
// choice, optimization level and thread count.
std::expected<std::unique_ptr<inference::Session>, InferenceError> session_for(bool use_cpu, unsigned num_threads,
                                                                               const fs::path& path,
                                                                               std::string_view name) {
  inference::SessionOptions options;
  if (use_cpu) {
    KLOG_INFO(ENCDEC_TAG "Using CPU for {} session", name);
  } else {
    KLOG_INFO(ENCDEC_TAG "Using DirectML for {} session", name);
    options.directml = true;
  }
  KLOG_INFO(ENCDEC_TAG "Using GraphOptimizationLevel::Level3 for maximum op fusion");
  options.optimization = inference::GraphOptimization::all;
  options.intra_op_threads = static_cast<int>(num_threads);
  auto session = inference::Session::open(path, options);
  if (session) return std::move(*session);
  const auto& e = session.error();
  std::string text;
  // The step that failed only chooses the wording; each case ends as model_load_failed.
  switch (e.step) {
    case inference::SessionStep::environment:
    case inference::SessionStep::options:
      text = fmt::format("Failed to create {} session builder: {}", name, e.message);
      break;
    case inference::SessionStep::optimization_level:
      text = fmt::format("Failed to set optimization level for {}: {}", name, e.message);
      break;
    case inference::SessionStep::intra_op_threads:
      text = fmt::format("Failed to set threads for {}: {}", name, e.message);
      break;
    case inference::SessionStep::execution_provider:
      text = fmt::format("Failed to set DirectML execution provider for {}: {}", name, e.message);
      break;
    default: text = fmt::format("Failed to load {}: {}", name, e.message); break;
  }
  return std::unexpected(InferenceError::model_load_failed(std::move(text)));
}

// Builds everything in a local engine, so a failed load returns without touching the engine the
// translator already holds. An encoder or decoder that does not open ends the load; a decoder with
// past that does not open only costs speed and beam search.
boost::asio::awaitable<std::expected<void, InferenceError>> load(const EncoderDecoderTranslator& translator) {
  const fs::path& folder = translator.model_dir;
  if (!model_files_present(folder)) {
    co_return std::unexpected(
        InferenceError::model_load_failed(fmt::format("Model files not found at {}", folder.string())));
  }
  KLOG_INFO(ENCDEC_TAG "Loading encoder-decoder model from {}", folder.string());
  auto tokenizer = asr::tokenizer::Tokenizer::load(folder / "tokenizer.json");
  if (!tokenizer) {
    co_return std::unexpected(
        InferenceError::model_load_failed(fmt::format("Failed to load tokenizer: {}", tokenizer.error())));
  }
  KLOG_INFO(ENCDEC_TAG "Tokenizer loaded successfully");
  auto spec = read_model_spec(folder, *tokenizer);
  if (!spec) co_return std::unexpected(spec.error());
  // Taken before the spec is moved into the engine. The view stays valid up to the last log line
  // because display_name returns string literals.
  const std::string_view kind = display_name(model_kind(*spec));
  KLOG_INFO(ENCDEC_TAG "Model kind: {}", kind);
  const ModelPrecision model_type = detect_model_type(folder);

  bool use_cpu = true;
  if (translator.use_gpu) {
    bool available = false;
    // When the providers cannot be listed, available stays false and the load goes on with the CPU
    // instead of failing.
    if (auto providers = inference::available_execution_providers()) {
      for (const auto& p : *providers) available = available || p == "DmlExecutionProvider";
    }
    // DirectML is named only where the runtime has it: a runtime without it runs on the CPU.
    if (!available) {
      KLOG_INFO(ENCDEC_TAG "No GPU execution provider in this runtime; using CPU");
    } else {
      KLOG_INFO(ENCDEC_TAG "INT4-AWQ model with DirectML - GPU available: {}", available);
      KLOG_INFO(ENCDEC_TAG "Using DirectML GPU acceleration for INT4-AWQ model");
      use_cpu = false;
    }
  } else {
    KLOG_INFO(ENCDEC_TAG "GPU acceleration disabled by configuration, using CPU");
  }
  const auto provider = use_cpu ? inference::ort::ExecutionProvider::Cpu : inference::ort::ExecutionProvider::DirectML;
  KLOG_INFO(ENCDEC_TAG "GPU acceleration: {} (config.use_gpu={})", provider, translator.use_gpu);
  KLOG_INFO(ENCDEC_TAG "Memory optimization level: {} (0=none, 1=balanced, 2=aggressive)",
            static_cast<unsigned>(translator.memory_optimization_level));
  KLOG_INFO(ENCDEC_TAG "Model type: {} (path: {})", display_name(model_type), folder.string());

  EncoderDecoderEngine engine;
  engine.tokenizer = std::move(*tokenizer);
  engine.model_type = model_type;
  // The local tokenizer and spec are moved from after this, so later steps must read engine.spec.
  engine.spec = std::move(*spec);

  const fs::path encoder_path = folder / encoder_file(folder);
  KLOG_INFO(ENCDEC_TAG "Loading encoder from {}", encoder_path.string());
  auto encoder = session_for(use_cpu, translator.num_threads, encoder_path, "encoder");
  if (!encoder) co_return std::unexpected(encoder.error());
  engine.encoder = std::move(*encoder);
  KLOG_INFO(ENCDEC_TAG "Encoder loaded successfully");
  KLOG_INFO(ENCDEC_TAG "Encoder execution provider: {}", provider);
  if (model_type == ModelPrecision::INT4 && !use_cpu) {
    KLOG_INFO(ENCDEC_TAG "DirectML INT4 model loaded - all operations will execute on GPU (no CPU fallback)");
  }

  const fs::path decoder_path = folder / decoder_file(folder);
  KLOG_INFO(ENCDEC_TAG "Loading decoder from {}", decoder_path.string());
  auto decoder = session_for(use_cpu, translator.num_threads, decoder_path, "decoder");
  if (!decoder) co_return std::unexpected(decoder.error());
  engine.decoder = std::move(*decoder);
  KLOG_INFO(ENCDEC_TAG "Decoder loaded successfully");

  // A full-precision task-prefix (T5) folder brings its decoder with past under the plain name.
  auto past_name = decoder_with_past_file(folder);
  // A full-precision model with language tags gets no name here, so a decoder_with_past_model.onnx
  // in its folder is not opened.
  if (!past_name && model_type == ModelPrecision::FP32 && engine.spec.task_prefixes) {
    past_name = "decoder_with_past_model.onnx";
  }
  // If the file is absent or fails to open, engine.decoder_with_past stays unset. translate then
  // uses decode_without_past, and neither num_beams nor the second decoding with fallback_beams
  // takes effect, since both require this session.
  if (past_name) {
    const fs::path past_path = folder / *past_name;
    if (!has(folder, *past_name)) {
      KLOG_INFO(ENCDEC_TAG "decoder_with_past_model.onnx not found, using standard decoding");
    } else {
      KLOG_INFO(ENCDEC_TAG "Loading decoder_with_past from {} for KV-cache optimization", past_path.string());
      auto past = session_for(use_cpu, translator.num_threads, past_path, "decoder_with_past");
      if (!past) {
        KLOG_WARN(ENCDEC_TAG "Failed to load decoder_with_past, falling back to standard decoding: {}",
                  past.error().text());
      } else {
        engine.decoder_with_past = std::move(*past);
        KLOG_INFO(ENCDEC_TAG "Decoder with KV-cache loaded successfully - incremental decoding enabled");
      }
    }
  }

  bool needs_mask = false;
  // The flag comes from the input names of the decoder graph itself, not from precision or model
  // kind, and stays false when the names cannot be read.
  if (auto names = engine.decoder->input_names()) {
    for (const auto& n : *names) needs_mask = needs_mask || n == "decoder_attention_mask";
  }
  engine.needs_decoder_attention_mask = needs_mask;
  if (needs_mask) {
    KLOG_INFO(ENCDEC_TAG "Decoder requires decoder_attention_mask input");
  } else {
    KLOG_INFO(ENCDEC_TAG "Decoder does not require decoder_attention_mask input (3-input model)");
  }

  {
    // The lock is taken only for the assignment, after the slow opening of the sessions. translate
    // keeps its own lock on this slot for its whole run, so it never sees a half-built engine or
    // loses one midway. The braces release the lock before the final log line.
    auto slot = co_await translator.engine->write();
    *slot = std::move(engine);
  }
  KLOG_INFO(ENCDEC_TAG "{} model loaded successfully", kind);
  co_return std::expected<void, InferenceError>{};
}

}  // namespace encdec
}  // namespace kavrel::mt
