/*
 * Builds a speech recognizer from a model directory and turns sample buffers into transcripts
 * through a table of C functions. build() runs a chain of checks that stops at the first error:
 * directory entries, provider file, C-ready strings, fitted biasing list, loaded library, graph
 * and tokenizer contents, and then the creation itself. The finished backend owns the recognizer
 * handle and shares ownership of the library that made it. The four decode overrides funnel into
 * decode_utterance, which opens a stream per call, copies the result out and releases it. A
 * mutex-guarded process-wide library pointer is the fallback for a configuration that carries
 * none.
 */
#include "engine/asr/qwen/sherpa_backend.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/file_kind.h"
#include "core/log/log.h"
#include "core/text/white_space.h"
#include "engine/asr/qwen/bias_terms.h"
#include "engine/asr/qwen/qwen_text.h"
#include "engine/asr/recognizers/recognition_result.h"
#include "engine/inference/ort/model_metadata.h"

namespace kavrel::asr::qwen {

namespace {

namespace fs = std::filesystem;
namespace sherpa = inference::sherpa;

// These four names feed the presence checks, the recognizer's paths and the refusal messages, so
// the spellings have to stay in one place.
constexpr std::string_view kConvFrontend = "conv_frontend.onnx";
constexpr std::string_view kEncoder = "encoder.onnx";
constexpr std::string_view kDecoder = "decoder.onnx";
constexpr std::string_view kTokenizer = "tokenizer";
// The rate the recognizer's feature extractor is configured for. An utterance's own rate travels
// separately, with its samples, in decode_utterance.
constexpr std::int32_t kSampleRate = 16000;
// Used twice on purpose: check_conv_frontend tests the graph against it and build() hands it to
// the recognizer, so the verified width and the configured width cannot drift apart.
constexpr std::int32_t kFeatureDim = 128;

// Guards the pointer itself, not calls into the library. Readers take a shared_ptr copy under the
// lock and work with that copy afterwards.
std::mutex g_library_lock;
std::shared_ptr<const inference::SherpaRuntime> g_library;

std::string errno_text(int err) { return std::generic_category().message(err); }

// Gate for text that will be passed on through c_str(). A C reader stops at the first NUL, so an
// embedded one would silently shorten a path or list. The reported position counts from zero: a
// NUL after "ab" is at position 2.
std::expected<std::string, QwenError> c_string(std::string text, std::string_view what_prefix) {
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return std::unexpected(
        QwenError::not_ready(fmt::format("{}nul byte found in provided data at position: {}", what_prefix, nul)));
  }
  return text;
}

// ---- What sherpa-onnx ends the process on ----

using inference::ModelMetadata;
using inference::TensorSignature;

// A negative answer means the width is unknown, either because the shape is empty or because the
// dimension itself is negative. Callers test for >= 0 before comparing, so an unknown width
// passes.
std::int64_t last_dim(const TensorSignature& t) { return t.shape.empty() ? -1 : t.shape.back(); }

// Half precision is accepted for tensors that pass between graphs. The front end's feature input
// does not use this helper and must be plain "float".
bool float_like(const TensorSignature& t) { return t.element_type == "float" || t.element_type == "float16"; }

// Renders a tensor for error messages, with "?" for a dimension that is not fixed: a float input x
// of shape {-1, -1, 128} becomes "x (float [?,?,128])".
std::string describe(const TensorSignature& t) {
  std::string dims;
  for (std::size_t i = 0; i < t.shape.size(); ++i) {
    if (i != 0) dims += ",";
    dims += t.shape[i] < 0 ? std::string("?") : std::to_string(t.shape[i]);
  }
  return fmt::format("{} ({} [{}])", t.name, t.element_type, dims);
}

// The counts are tested first because the code below indexes inputs[0] and outputs[0] directly.
// The same order is kept in the encoder and decoder checks.
std::expected<void, std::string> check_conv_frontend(const ModelMetadata& m) {
  if (m.inputs.size() != 1 || m.outputs.size() != 1) {
    return std::unexpected(fmt::format("must have exactly 1 input and 1 output, has {} and {}", m.inputs.size(),
                                       m.outputs.size()));
  }
  const auto& in = m.inputs[0];
  if (in.element_type != "float" || in.shape.size() != 3) {
    return std::unexpected("input " + describe(in) + " is not float features [N, T, " +
                           std::to_string(kFeatureDim) + "]");
  }
  // A fixed last dimension must equal 128, so [N, T, 80] is refused, while an open one is let
  // through because the graph states nothing to compare.
  if (last_dim(in) >= 0 && last_dim(in) != kFeatureDim) {
    return std::unexpected("input " + describe(in) + " does not take " + std::to_string(kFeatureDim) +
                           " mel bins per frame");
  }
  if (!float_like(m.outputs[0]) || m.outputs[0].shape.size() != 3) {
    return std::unexpected("output " + describe(m.outputs[0]) + " is not a float [N, T, H] tensor");
  }
  return {};
}

// Tensors are recognized by position, not by name: features first, mask second. Names appear in
// the messages but do not influence the verdict.
std::expected<void, std::string> check_encoder(const ModelMetadata& m) {
  if (m.inputs.size() != 2 || m.outputs.size() != 1) {
    return std::unexpected(fmt::format("must have exactly 2 inputs and 1 output, has {} and {}", m.inputs.size(),
                                       m.outputs.size()));
  }
  if (!float_like(m.inputs[0]) || m.inputs[0].shape.size() != 3) {
    return std::unexpected("input " + describe(m.inputs[0]) + " is not a float [N, T, H] tensor");
  }
  if (m.inputs[1].element_type != "bool") {
    return std::unexpected("input " + describe(m.inputs[1]) + " is not a bool attention mask");
  }
  if (!float_like(m.outputs[0]) || m.outputs[0].shape.size() != 3) {
    return std::unexpected("output " + describe(m.outputs[0]) + " is not a float [N, A, H] tensor");
  }
  return {};
}

std::expected<void, std::string> check_decoder(const ModelMetadata& m) {
  const std::size_t outputs = m.outputs.size();
  // One logits output plus two cache outputs per layer makes the total odd, and a single layer
  // already gives 3. An even total would leave half a pair.
  if (outputs < 3 || outputs % 2 == 0) {
    return std::unexpected(fmt::format("must have logits and a key/value pair per layer as outputs, has {}", outputs));
  }
  // The layer count is derived from the outputs and then predicts the inputs: 57 outputs give (57
  // - 1) / 2 = 28 layers, hence 4 + 2 x 28 = 60 inputs.
  const std::size_t layers = (outputs - 1) / 2;
  if (m.inputs.size() != 4 + 2 * layers) {
    return std::unexpected(fmt::format("must have {} inputs (4 + 2 x {} layers), has {}", 4 + 2 * layers, layers,
                                       m.inputs.size()));
  }
  if (m.inputs[0].element_type != "int64") return std::unexpected("input " + describe(m.inputs[0]) + " is not int64 token ids");
  if (!float_like(m.inputs[1]) || m.inputs[1].shape.size() != 3) {
    return std::unexpected("input " + describe(m.inputs[1]) + " is not float audio features [N, A, H]");
  }
  if (m.inputs[2].element_type != "int64") {
    return std::unexpected("input " + describe(m.inputs[2]) + " is not an int64 attention mask");
  }
  if (m.inputs[3].element_type != "int64" || m.inputs[3].shape.size() != 1) {
    return std::unexpected("input " + describe(m.inputs[3]) + " is not 1-D int64 cache positions");
  }
  // The first four inputs were checked one by one above; from index 4 on, what remains are the
  // cache tensors, two per layer.
  for (std::size_t i = 4; i < m.inputs.size(); ++i) {
    if (!float_like(m.inputs[i]) || m.inputs[i].shape.size() < 4) {
      return std::unexpected("cache input " + describe(m.inputs[i]) + " is not a float tensor of 4 or more dimensions");
    }
  }
  if (!float_like(m.outputs[0])) return std::unexpected("output " + describe(m.outputs[0]) + " is not float logits");
  return {};
}

// The returned text is a fragment without a subject, because check_tokenizer puts the file name in
// front of it.
std::expected<void, std::string> check_json_object(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot be read");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions turned off, malformed text comes back as a discarded value instead of a throw,
  // which keeps this path on std::expected.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected("is not a JSON object");
  return {};
}

// Presence of the three files is settled before any is parsed, so a file that is absent is
// reported as missing and not as unreadable. merges.txt is not JSON and is tested for presence
// alone.
std::expected<void, std::string> check_tokenizer(const fs::path& folder) {
  for (std::string_view name : {"vocab.json", "merges.txt", "tokenizer_config.json"}) {
    if (!kavrel::fs::is_file(folder / name)) return std::unexpected(fmt::format("tokenizer/{} is missing", name));
  }
  if (auto ok = check_json_object(folder / "vocab.json"); !ok) return std::unexpected("tokenizer/vocab.json " + ok.error());
  if (auto ok = check_json_object(folder / "tokenizer_config.json"); !ok) {
    return std::unexpected("tokenizer/tokenizer_config.json " + ok.error());
  }
  return {};
}

// sherpa-onnx takes counts and rates as 32-bit integers.
std::int32_t to_i32(std::size_t n) {
  // Clamping replaces the wrap-around of a plain cast: 3,000,000,000 becomes 2,147,483,647 instead
  // of a negative number. For a sample count this means the excess at the end is not announced to
  // the library.
  return static_cast<std::int32_t>(std::min<std::size_t>(n, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

// Replacing or clearing the pointer does not disturb existing backends, since they hold their own
// reference. It affects later builds that bring no library.
void set_sherpa_library(std::shared_ptr<const inference::SherpaRuntime> library) {
  std::lock_guard lock(g_library_lock);
  g_library = std::move(library);
}

std::shared_ptr<const inference::SherpaRuntime> sherpa_library() {
  std::lock_guard lock(g_library_lock);
  return g_library;
}

// ---- Model directory and provider file ----

bool SherpaBackend::model_dir_complete(const SherpaBackendConfig& config) {
  // Has to test the same four entries as missing_model_files. If the two disagreed, build() could
  // fail with an empty list of names.
  const fs::path& dir = config.model_dir;
  return kavrel::fs::is_file(dir / kConvFrontend) && kavrel::fs::is_file(dir / kEncoder) &&
         kavrel::fs::is_file(dir / kDecoder) && kavrel::fs::is_folder(dir / kTokenizer);
}

std::vector<std::string> SherpaBackend::missing_model_files(const SherpaBackendConfig& config) {
  const fs::path& dir = config.model_dir;
  std::vector<std::string> missing;
  for (std::string_view file : {kConvFrontend, kEncoder, kDecoder}) {
    if (!kavrel::fs::is_file(dir / file)) missing.emplace_back(file);
  }
  if (!kavrel::fs::is_folder(dir / kTokenizer)) missing.emplace_back(std::string(kTokenizer) + "/");
  return missing;
}

std::expected<fs::path, QwenError> SherpaBackend::write_provider_config(const SherpaBackendConfig& config,
                                                                        const fs::path& directory) {
  const fs::path path = directory / kProviderConfigName;
  // For level 2 the second line reads "GraphOptimizationLevel=2". The file is truncated and
  // rewritten on each call, so a level left by an earlier build does not survive.
  const std::string content = fmt::format("# Generated by kavrel; see asr::qwen::sherpa_backend.\nGraphOptimizationLevel={}\n",
                                          config.graph_optimization_level);
  {
    // Cleared so that a stale code from an unrelated earlier call is not reported as the cause of
    // a stream failure.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed explicitly because buffered bytes may reach the disk only now. A failed flush sets
    // the stream state tested below, whereas the destructor would drop the error.
    if (out) out.close();
    if (!out) {
      // Streams need not set errno, so a failure without a code is reported as a general I/O error
      // instead of as "success".
      const int err = errno != 0 ? errno : EIO;
      return std::unexpected(QwenError::not_ready(fmt::format("cannot write provider config {}: {}", path.string(), errno_text(err))));
    }
  }
  // Read it back whole: a file sherpa-onnx cannot read makes it end the process.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (in.is_open()) static_cast<void>(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  if (!in.is_open() || in.bad()) {
    const int err = errno != 0 ? errno : EIO;
    return std::unexpected(QwenError::not_ready(
        fmt::format("provider config {} is not readable after writing: {}", path.string(), errno_text(err))));
  }
  return path;
}

// Has a side effect: the file is written into the model directory before the string is formed, so
// that directory must be writable.
std::expected<std::string, QwenError> SherpaBackend::provider_string(const SherpaBackendConfig& config) {
  auto path = write_provider_config(config, config.model_dir);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string text = path->string();
  if (kavrel::text::trim_white_space(text).empty()) {
    return std::unexpected(QwenError::not_ready(
        "provider config path rendered empty; refusing to pass a bare trailing colon, which makes sherpa exit(-1)"));
  }
  // The name and the path share one field, split by a colon: provider "cpu" with the file
  // /m/ort.config gives "cpu:/m/ort.config".
  return config.provider + ":" + text;
}

std::expected<std::string, QwenError> SherpaBackend::model_path_cstring(const fs::path& directory,
                                                                        std::string_view entry) {
  // The path's own bytes: a lossy conversion would name another file.
  std::string path = (directory / entry).string();
  // Composed before the next statement moves the path away; afterwards the text could no longer be
  // quoted.
  const std::string prefix = "path for " + path + " is not a valid C string: ";
  return c_string(std::move(path), prefix);
}

// Goes from single graphs to the joints between them and ends with the tokenizer. Both the
// reader's errors and the checks' fragments pass through refuse, which adds the directory and the
// file concerned.
std::expected<void, QwenError> SherpaBackend::check_model_files(const SherpaBackendConfig& config) {
  const fs::path& dir = config.model_dir;
  auto refuse = [&](std::string_view file, const std::string& problem) {
    return std::unexpected(QwenError::not_ready(
        fmt::format("model directory {} holds a model sherpa-onnx cannot run: {}: {}", dir.string(), file, problem)));
  };
  using Check = std::expected<void, std::string> (*)(const ModelMetadata&);
  struct Graph {
    std::string_view file;
    Check check;
  };
  // The order matters: results are stored under the same index, and the width comparisons below
  // rely on 0 being the front end, 1 the encoder and 2 the decoder.
  const Graph graphs[] = {{kConvFrontend, check_conv_frontend}, {kEncoder, check_encoder}, {kDecoder, check_decoder}};
  ModelMetadata read[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto metadata = inference::read_model_metadata(dir / graphs[i].file);
    if (!metadata) return refuse(graphs[i].file, metadata.error());
    // Passing this check is also what makes the fixed indexes below valid, such as inputs[1] of
    // the decoder.
    if (auto ok = graphs[i].check(*metadata); !ok) return refuse(graphs[i].file, ok.error());
    read[i] = std::move(*metadata);
  }
  // Widths that meet between the graphs, where both sides fix them.
  const std::int64_t conv_out = last_dim(read[0].outputs[0]);
  // The front end's output becomes the encoder's first input, so 896 against 1024 is refused here.
  // If either side is negative, the comparison is skipped.
  const std::int64_t encoder_in = last_dim(read[1].inputs[0]);
  if (conv_out >= 0 && encoder_in >= 0 && conv_out != encoder_in) {
    return refuse(kEncoder, fmt::format("takes rows of width {}, the front end gives {}", encoder_in, conv_out));
  }
  const std::int64_t encoder_out = last_dim(read[1].outputs[0]);
  const std::int64_t decoder_in = last_dim(read[2].inputs[1]);
  if (encoder_out >= 0 && decoder_in >= 0 && encoder_out != decoder_in) {
    return refuse(kDecoder, fmt::format("takes audio features of width {}, the encoder gives {}", decoder_in, encoder_out));
  }
  if (auto ok = check_tokenizer(dir / kTokenizer); !ok) return refuse(kTokenizer, ok.error());
  return {};
}

// ---- Build ----

SherpaBackend::SherpaBackend(SherpaBackendConfig config, std::shared_ptr<const inference::SherpaRuntime> library,
                             const sherpa::SherpaOnnxOfflineRecognizer* recognizer)
    : config_(std::move(config)), library_(std::move(library)), recognizer_(recognizer) {}

// The handle is released in the destructor body, which runs before members are destroyed, so
// library_ still holds the function table at that moment.
SherpaBackend::~SherpaBackend() {
  if (recognizer_ != nullptr && library_ && library_->offline.destroy_recognizer != nullptr) {
    library_->offline.destroy_recognizer(recognizer_);
  }
}

std::expected<std::shared_ptr<QwenBackend>, QwenError> SherpaBackend::build(SherpaBackendConfig config) {
  // 1. The four entries.
  if (!model_dir_complete(config)) {
    return std::unexpected(QwenError::not_ready(fmt::format("model directory {} is missing: {}", config.model_dir.string(),
                                                            fmt::join(missing_model_files(config), ", "))));
  }
  // 2. ort.config and the provider string.
  auto provider = provider_string(config);
  if (!provider) return std::unexpected(std::move(provider.error()));
  // 3. The model paths.
  std::string paths[4];
  // The order is that of the path slots in the recognizer's configuration, filled by index further
  // down. Swapping two names would hand one graph over in another's place.
  const std::string_view entries[4] = {kConvFrontend, kEncoder, kDecoder, kTokenizer};
  for (std::size_t i = 0; i < 4; ++i) {
    auto path = model_path_cstring(config.model_dir, entries[i]);
    if (!path) return std::unexpected(std::move(path.error()));
    paths[i] = std::move(*path);
  }
  // 4. The provider string for C.
  auto provider_c = c_string(std::move(*provider), "provider string is not a valid C string: ");
  if (!provider_c) return std::unexpected(std::move(provider_c.error()));
  // 5. The biasing list within the decoder's budget.
  BiasingBudget budget = context::kSessionBudget;
  // A negative limit becomes 0 here; converted directly to unsigned it would turn into a huge
  // budget.
  budget.context_tokens = static_cast<unsigned>(std::max(config.max_total_len, 0));
  // What follows uses the fitted text, not the configured list. Exceeding the budget is logged and
  // does not fail the build.
  const FittedList fitted = context::fit_to_budget(config.biasing_terms, budget);
  if (fitted.over_budget()) KLOG_WARN("{}", context::over_budget_construction_note(fitted));
  // 6. The hotwords for C.
  auto hotwords = c_string(fitted.text, "hotwords are not a valid C string: ");
  if (!hotwords) return std::unexpected(std::move(hotwords.error()));

  // The configuration's own library takes precedence. The local copy keeps the chosen one alive
  // even if another thread replaces the process-wide pointer during the build.
  std::shared_ptr<const inference::SherpaRuntime> library = config.library ? config.library : sherpa_library();
  if (!library || library->offline.create_recognizer == nullptr) {
    return std::unexpected(QwenError::not_ready("sherpa-onnx is not loaded in this process"));
  }
  // sherpa-onnx ends the process on graphs it cannot use: ONNX Runtime reads them first.
  if (auto checked = check_model_files(config); !checked) return std::unexpected(std::move(checked.error()));

  // 7. The recognizer.
  sherpa::SherpaOnnxOfflineRecognizerConfig c;
  // Fields not assigned below are thereby null or zero instead of indeterminate, which matters for
  // a struct read by C code.
  std::memset(&c, 0, sizeof c);
  c.feat_config.sample_rate = kSampleRate;
  c.feat_config.feature_dim = kFeatureDim;
  c.model_config.num_threads = config.num_threads;
  c.model_config.debug = 0;
  // The pointers stored in this struct borrow from provider_c, paths and hotwords. Those locals
  // must stay alive and unmodified until create_recognizer has returned.
  c.model_config.provider = provider_c->c_str();
  c.model_config.tokens = "";
  c.model_config.model_type = "";
  c.model_config.modeling_unit = "";
  c.model_config.bpe_vocab = "";
  c.model_config.telespeech_ctc = "";
  auto& q = c.model_config.qwen3_asr;
  for (std::size_t i = 0; i < 4; ++i) q.paths[i] = paths[i].c_str();
  q.max_total_len = config.max_total_len;
  q.max_new_tokens = config.max_new_tokens;
  q.temperature = config.temperature;
  q.top_p = config.top_p;
  q.seed = config.seed;
  q.hotwords = hotwords->c_str();
  c.lm_config.model = nullptr;
  c.lm_config.scale = 0.0F;
  c.decoding_method = "";
  c.max_active_paths = 0;
  c.hotwords_file = nullptr;
  c.hotwords_score = 0.0F;
  c.blank_penalty = 0.0F;
  const sherpa::SherpaOnnxOfflineRecognizer* recognizer = library->offline.create_recognizer(&c);
  // The C interface yields a null handle without a reason. Nothing needs releasing here, as the
  // backend that would own the handle does not exist yet.
  if (recognizer == nullptr) {
    return std::unexpected(QwenError::runtime(
        fmt::format("SherpaOnnxCreateOfflineRecognizer returned null for {} (provider={}); sherpa logs the actual reason "
                    "to stderr only",
                    config.model_dir.string(), config.provider)));
  }
  // 8. The backend, configured with the text sherpa-onnx was given.
  config.biasing_terms = fitted.text;
  // Copied before the next line moves the pointer into the constructor. That constructor takes
  // over the recognizer, and the destructor releases it.
  config.library = library;
  return std::shared_ptr<QwenBackend>(new SherpaBackend(std::move(config), std::move(library), recognizer));
}

// ---- Decode ----

DecodeResult SherpaBackend::decode_utterance(std::span<const float> samples, std::uint32_t sample_rate,
                                             std::optional<std::string_view> context) const {
  // The comparison comes first, so a matching context leaves the flag untouched. The atomic
  // exchange lets one thread win, and concurrent decodes log a single warning per backend.
  if (context && *context != config_.biasing_terms && !context_warned_.exchange(true, std::memory_order_acq_rel)) {
    KLOG_WARN(
        "[ASR] Qwen3-ASR biasing is fixed at recognizer construction; ignoring a per-utterance context ({} chars vs {} "
        "configured). Rebuild the recognizer to change it.",
        context->size(), config_.biasing_terms.size());
  }
  const auto start = std::chrono::steady_clock::now();
  const auto& api = library_->offline;
  // Per-utterance state lives in this stream, while the recognizer is shared between calls. The
  // stream must be given back once it has been created.
  const sherpa::SherpaOnnxOfflineStream* stream = api.create_stream(recognizer_);
  if (stream == nullptr) return std::unexpected(QwenError::runtime("SherpaOnnxCreateOfflineStream returned null"));
  api.accept_waveform(stream, to_i32(sample_rate), samples.data(), to_i32(samples.size()));
  api.decode(recognizer_, stream);
  std::string raw;
  std::optional<float> confidence;
  // A null result is not treated as an error: the text stays empty, the confidence stays unset,
  // and a transcript is still returned.
  if (const sherpa::SherpaOnnxOfflineRecognizerResult* result = api.get_result(stream); result != nullptr) {
    // Text and confidence are taken over into local values before destroy_result, because the
    // result's strings belong to the library.
    if (result->text != nullptr) raw = asr::lossy_utf8(result->text);
    if (result->json != nullptr) confidence = asr::result_confidence(asr::lossy_utf8(result->json));
    api.destroy_result(result);
  }
  api.destroy_stream(stream);

  QwenTranscript out;
  out.text = text::parse_asr_output(raw);
  out.confidence = confidence;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The sign is tested before the cast, since a negative duration would become an enormous
  // unsigned value. Fractions are dropped, so 1.9 ms is reported as 1.
  out.total_ms = elapsed.count() < 0
                     ? 0
                     : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return out;
}

DecodeResult SherpaBackend::decode(std::span<const float> samples, std::uint32_t sample_rate,
                                   std::optional<std::string_view> context) {
  return decode_utterance(samples, sample_rate, context);
}

// Passes no context on, so this entry point cannot trigger the one-time warning; candidates and
// stream word are ignored as well.
DecodeResult SherpaBackend::decode_with(std::span<const float> samples, std::uint32_t sample_rate,
                                        std::optional<std::string_view>, std::span<const std::string>, std::uint64_t) {
  return decode_utterance(samples, sample_rate, std::nullopt);
}

// Unlike decode_with, the context is forwarded, so a differing one is reported. The candidates
// have no effect.
DecodeResult SherpaBackend::decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                                   std::optional<std::string_view> context,
                                                   std::span<const std::string>) {
  return decode_utterance(samples, sample_rate, context);
}

// Despite taking a context, it drops it without the warning and decodes exactly as decode_with
// does.
DecodeResult SherpaBackend::decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                                std::optional<std::string_view>, std::span<const std::string>) {
  return decode_utterance(samples, sample_rate, std::nullopt);
}

}  // namespace kavrel::asr::qwen
