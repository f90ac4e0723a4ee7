/*
 * Transcribes speech on this machine: an encoder, either an mtmd projector or two ONNX sessions,
 * turns samples into prompt segments, and a llama.cpp decoder continues the prompt of prefix,
 * segments and suffix. build() loads and cross-checks the parts and returns a backend only when
 * they fit together. decode() encodes once, then may run several greedy passes over the same
 * segments as the context and biasing checks ask. The passes share one decoder memory, so public
 * entry points that use it take lock_, while prefill and the _locked helpers expect it held.
 * Standalone encoders for cloud-only use are made here too.
 */
#include "engine/asr/qwen/vulkan_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

#include "core/fs/file_kind.h"
#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "core/text/ascii.h"
#include "core/text/white_space.h"
#include "engine/asr/qwen/bias_terms.h"
#include "engine/asr/qwen/context.h"
#include "engine/asr/qwen/prior_context.h"
#include "engine/asr/qwen/prompt.h"
#include "engine/asr/qwen/qwen_text.h"
#include "engine/asr/qwen/slots.h"
#include "engine/asr/tokenizer/tokenizer.h"
#include "engine/inference/ort/session.h"

namespace kavrel::asr::qwen {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

QwenError cancelled() { return QwenError::runtime("decode cancelled"); }

// build and set_biasing fit their lists to this same budget, so a list that is set again comes out
// as the same fitted text and set_biasing can recognise it as unchanged.
constexpr BiasingBudget kBudget{512, 300, 16, 80, 24, 24};

// The 35 codes a language line may name.
constexpr std::string_view kLanguageCodes[] = {"zh", "en", "ja", "ko", "vi", "yue", "es", "fr", "de",
                                               "ru", "pt", "it", "nl", "pl", "be", "uk", "hr", "hy",
                                               "ka", "ar", "fa", "id", "th", "tr", "hi", "ms", "sv",
                                               "da", "fi", "cs", "tl", "el", "hu", "mk", "ro"};

// Separates the language line from the transcript. output_language searches for it in the model's
// output, and build writes it into the suffix when a language is pinned.
constexpr std::string_view kAsrText = "<asr_text>";

// Renders codes for log lines, with quotes and backslashes escaped: zh and en give ["zh", "en"],
// an empty list gives [].
std::string debug_list(std::span<const std::string> codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : codes[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::string spec_id(const VulkanBackendConfig& config) { return std::string(config.spec->id); }

// Second half of the width mismatch messages, for example "qwen3-asr-1.7b is 2048 wide".
std::string width_text(const VulkanBackendConfig& config) {
  return spec_id(config) + " is " + std::to_string(config.spec->n_embd) + " wide";
}

std::expected<std::unique_ptr<inference::Session>, QwenError> open_session(const fs::path& file, bool directml) {
  inference::SessionOptions options;
  options.optimization = inference::GraphOptimization::all;
  options.intra_op_threads = static_cast<int>(vulkan_backend::default_threads());
  options.directml = directml;
  auto session = inference::Session::open(file, options);
  if (session) return std::move(*session);
  const std::string name = file.filename().string();
  // The failed step picks the wording, so a log reader can tell a session option problem from a
  // provider problem or a bad model file.
  switch (session.error().step) {
    case inference::SessionStep::options:
    case inference::SessionStep::optimization_level:
    case inference::SessionStep::intra_op_threads:
      return std::unexpected(QwenError::runtime(name + " threads: " + session.error().message));
    case inference::SessionStep::execution_provider:
      return std::unexpected(QwenError::runtime(name + " DirectML: " + session.error().message));
    default: return std::unexpected(QwenError::runtime(name + ": " + session.error().message));
  }
}

}  // namespace

// The two file paths are built from the member model_dir, because the parameter has already been
// moved from. Members initialise in declaration order, so model_dir has to stay declared before
// them.
VulkanBackendConfig::VulkanBackendConfig(fs::path model, fs::path runtime)
    : model_dir(std::move(model)),
      decoder_path(model_dir / "decoder.gguf"),
      mmproj_path(model_dir / "mmproj.gguf"),
      runtime_dir(std::move(runtime)),
      spec(&QWEN3_ASR_0_6B) {}

namespace vulkan_backend {

// The projector file is of no use without the library that opens it, so both must exist.
bool mtmd_available(const VulkanBackendConfig& config) {
  return kavrel::fs::is_file(config.mmproj_path) && kavrel::fs::is_file(config.runtime_dir / kMtmdLibrary);
}

bool onnx_encoder_present(const VulkanBackendConfig& config) {
  return kavrel::fs::is_file(config.model_dir / "conv_frontend.onnx") &&
         kavrel::fs::is_file(config.model_dir / "encoder.onnx");
}

// A quick look at the disk before anything is loaded: decoder, llama library and at least one kind
// of encoder. The tokenizer is not looked for here; a missing one surfaces later in build as a
// not-ready error.
bool artefacts_present(const VulkanBackendConfig& config) {
  return kavrel::fs::is_file(config.decoder_path) && llama_library_present(config.runtime_dir) &&
         (mtmd_available(config) || onnx_encoder_present(config));
}

std::expected<std::vector<std::int32_t>, QwenError> tokenize(const tokenizer::Tokenizer& tok, std::string_view text) {
  auto ids = tok.encode(text);
  // set_biasing strips this exact "tokenize: " prefix from the message for its log line, so the
  // two must change together.
  if (!ids) return std::unexpected(QwenError::runtime("tokenize: " + ids.error()));
  std::vector<std::int32_t> out;
  out.reserve(ids->size());
  for (const auto& t : *ids) out.push_back(static_cast<std::int32_t>(t.id));
  return out;
}

std::expected<QwenEncoder, QwenError> build_onnx_encoder(const VulkanBackendConfig& config,
                                                         const tokenizer::Tokenizer& tok) {
  // Only the 1024-wide model has an ONNX form. The 1.7B spec is 2048 wide and is turned away here,
  // even if files with the ONNX names lie in its folder.
  if (config.spec->n_embd != 1024) return std::unexpected(QwenError::not_ready(spec_id(config) + " has no ONNX encoder"));
  // The provider is matched without regard to ASCII case, and any value other than "directml"
  // leaves DirectML off.
  const bool directml = kavrel::text::ascii_lower(config.provider) == "directml";
  OnnxEncoder onnx;
  auto frontend = open_session(config.model_dir / "conv_frontend.onnx", directml);
  if (!frontend) return std::unexpected(frontend.error());
  auto encoder = open_session(config.model_dir / "encoder.onnx", directml);
  if (!encoder) return std::unexpected(encoder.error());
  onnx.frontend = std::move(*frontend);
  onnx.encoder = std::move(*encoder);
  KLOG_INFO("[ASR] Qwen3-ASR encoder: onnx (provider={})", config.provider);
  auto start = tokenize(tok, "<|audio_start|>");
  if (!start) return std::unexpected(start.error());
  auto end = tokenize(tok, "<|audio_end|>");
  if (!end) return std::unexpected(end.error());
  onnx.audio_start = std::move(*start);
  onnx.audio_end = std::move(*end);
  return QwenEncoder(std::move(onnx));
}

// Proves that a projector works by encoding faint noise, since one that opens without error may
// still yield no audio tokens. The generator starts from a fixed seed, so each probe hears the
// same samples and a failure can be repeated.
std::expected<void, std::string> mtmd_probe(AudioProjector& projector) {
  std::vector<float> noise(16000);
  std::uint32_t x = 0x9e3779b9u;
  for (float& sample : noise) {
    // Xorshift steps: a non-zero x never becomes zero, so the sequence cannot get stuck.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Scales x from the 32-bit range to between -0.001 and 0.001. For x = 0x80000000 the product x
    // * 2^-32 is 0.5, then 0.5 * 2 - 1 = 0, so the sample is 0.
    sample = static_cast<float>((static_cast<double>(x) * 0x1p-32 * 2.0 - 1.0) * 0.001);
  }
  auto out = projector.encode_audio(noise);
  if (!out) return std::unexpected(out.error());
  // Token segments alone do not count: at least one embeddings segment must carry rows.
  for (const PromptSegment& segment : out->segments) {
    if (segment.kind == PromptSegment::Kind::embeddings && segment.rows > 0) return {};
  }
  return std::unexpected("mtmd encoder produced no audio tokens for a 1 s probe");
}

namespace {

// A projector over a vocabulary-only text model: the projector goes first, then the model, then
// the runtime they came from.
class VocabProjector final : public AudioProjector {
 public:
  VocabProjector(std::shared_ptr<DecoderRuntime> runtime, std::unique_ptr<VocabOnlyModel> vocab,
                 std::unique_ptr<AudioProjector> projector)
      : runtime_(std::move(runtime)), vocab_(std::move(vocab)), projector_(std::move(projector)) {}
  std::expected<EncoderOutput, std::string> encode_audio(std::span<const float> samples) override {
    return projector_->encode_audio(samples);
  }

 private:
  // Members are destroyed in reverse order of declaration. The projector was opened on the
  // vocabulary model's native handle, so reordering these three would free the model or the
  // runtime while something still depends on it.
  std::shared_ptr<DecoderRuntime> runtime_;
  std::unique_ptr<VocabOnlyModel> vocab_;
  std::unique_ptr<AudioProjector> projector_;
};

}  // namespace

// Opens the projector without a full decoder: a vocabulary-only load supplies the native model
// that open_projector needs. The result has to pass the noise probe before it is wrapped, and an
// early return frees whatever was opened so far.
std::expected<std::shared_ptr<StandaloneEncoder>, QwenError> cloud_only_mtmd_encoder(
    const VulkanBackendConfig& config, const DecoderRuntimeFactory& runtimes) {
  if (!mtmd_available(config)) return std::unexpected(QwenError::not_ready("no mtmd projector or library"));
  const auto start = Clock::now();
  auto runtime = runtimes(config.runtime_dir);
  if (!runtime) return std::unexpected(QwenError::not_ready(runtime.error()));
  // A separate vocabulary file is used when the configuration names one; otherwise the vocabulary
  // is read from the decoder file.
  auto vocab = (*runtime)->load_vocab_only(config.vocab_path.value_or(config.decoder_path));
  if (!vocab) return std::unexpected(QwenError::runtime("vocab model: " + vocab.error()));
  const std::int32_t n_embd = (*vocab)->n_embd();
  // A width of 0 is let through as not reported; only a non-zero width that differs from the spec
  // is an error. That is also why the projector below is given the spec's width and not the
  // model's.
  if (n_embd != 0 && n_embd != static_cast<std::int64_t>(config.spec->n_embd)) {
    return std::unexpected(QwenError::runtime("decoder n_embd is " + std::to_string(n_embd) + ", but " +
                                              width_text(config)));
  }
  auto projector = (*runtime)->open_projector(config.runtime_dir, config.mmproj_path, (*vocab)->native_model(),
                                              static_cast<std::int32_t>(config.spec->n_embd), !config.cpu_only);
  if (!projector) return std::unexpected(QwenError::runtime("mtmd encoder: " + projector.error()));
  if (auto probe = mtmd_probe(**projector); !probe) {
    return std::unexpected(QwenError::runtime("mtmd encoder: " + probe.error()));
  }
  // Logged before the three objects are moved into the projector wrapper, because the line still
  // reads from the vocabulary model.
  KLOG_INFO("[ASR] Qwen3-ASR encoder for cloud-only mode: mtmd in {} ms (vocab_only={}{})", whole_ms_since(start),
            (*vocab)->vocab_only_honoured(), config.cpu_only ? ", on CPU" : "");
  MtmdEncoder mtmd;
  mtmd.projector = std::make_unique<VocabProjector>(std::move(*runtime), std::move(*vocab), std::move(*projector));
  return std::make_shared<StandaloneEncoder>(QwenEncoder(std::move(mtmd)), static_cast<std::uint32_t>(config.spec->n_embd),
                                             false);
}

// Prefers mtmd and falls back to ONNX. When mtmd fails and there are no ONNX files, the mtmd error
// is returned, as it says more than a plain "no encoder on disk".
std::expected<std::shared_ptr<StandaloneEncoder>, QwenError> cloud_only_encoder(const VulkanBackendConfig& config,
                                                                               const DecoderRuntimeFactory& runtimes) {
  if (mtmd_available(config)) {
    auto mtmd = cloud_only_mtmd_encoder(config, runtimes);
    if (mtmd) return mtmd;
    if (!onnx_encoder_present(config)) return std::unexpected(mtmd.error());
    KLOG_WARN("[ASR] cloud-only mtmd encoder unavailable ({}); using the ONNX encoder", mtmd.error().message());
  }
  if (!onnx_encoder_present(config)) return std::unexpected(QwenError::not_ready("no Qwen3-ASR encoder on disk"));
  const fs::path tokenizer_path = config.model_dir / "tokenizer" / "tokenizer.json";
  // Needed only on the ONNX path, where the audio marker tokens come from tokenizer.json.
  auto tok = tokenizer::Tokenizer::load(tokenizer_path);
  if (!tok) return std::unexpected(QwenError::not_ready(tokenizer_path.string() + ": " + tok.error()));
  auto encoder = build_onnx_encoder(config, *tok);
  if (!encoder) return std::unexpected(encoder.error());
  return std::make_shared<StandaloneEncoder>(std::move(*encoder), static_cast<std::uint32_t>(config.spec->n_embd), true);
}

// Reads the language from the line the model writes before the transcript. "language
// English<asr_text>hello" yields the name "English", which is normalised and returned as a code if
// it is in the list above. Output that does not start with "language ", or that names nothing or
// "none", gives no language.
std::optional<std::string> output_language(std::string_view raw) {
  // Leading white space only: the trailing side belongs to the name.
  const std::string_view both = kavrel::text::trim_white_space(raw);
  // The trimmed view is used only to find where the text starts: with two leading spaces the
  // offset is 2, and rest runs from there to the end of raw.
  std::string_view rest = both.empty() ? std::string_view{} : raw.substr(static_cast<std::size_t>(both.data() - raw.data()));
  constexpr std::string_view kLanguage = "language ";
  if (!rest.starts_with(kLanguage)) return std::nullopt;
  rest.remove_prefix(kLanguage.size());
  const std::size_t marker = rest.find(kAsrText);
  // Without a marker the position is npos, and substr then takes all of the remaining text as the
  // name.
  const std::string_view name = kavrel::text::trim_white_space(rest.substr(0, marker));
  if (name.empty() || kavrel::text::ascii_lower(name) == "none") return std::nullopt;
  const std::string_view code = lang::normalize_language_code(name);
  for (std::string_view known : kLanguageCodes) {
    if (code == known) return std::string(known);
  }
  // A name outside the list is believed only when the marker follows it. "language
  // Foo<asr_text>hi" returns "Foo", while "language lessons start today" is ordinary speech and
  // returns none.
  if (marker != std::string_view::npos) return std::string(name);
  return std::nullopt;
}

}  // namespace vulkan_backend

// What a backend owns besides its configuration. build fills it before the backend is handed out;
// after that, the biasing and candidate setters change it under lock_, so a running decode sees a
// consistent set.
struct VulkanBackend::Parts {
  std::shared_ptr<DecoderRuntime> runtime;
  std::unique_ptr<DecoderContext> decoder;
  std::optional<QwenEncoder> encoder;
  std::unique_ptr<tokenizer::Tokenizer> tok;
  std::vector<std::int32_t> base_prefix;
  // The same prompt opening with an empty system turn, kept ready for the re-decode that drops the
  // biasing text.
  std::vector<std::int32_t> unbiased_prefix;
  // Closes the user turn and opens the assistant's, followed by a fixed language line when one is
  // pinned.
  std::vector<std::int32_t> suffix;
  std::string biasing_text;
  bool pinned = false;
  // One token sequence for each language header the output may begin with; empty means that
  // decoding is unconstrained.
  std::vector<prompt::TokenSequence> candidate_sequences;
  // The codes as last accepted, kept even when they led to no constraint, so that a repeated list
  // is recognised.
  std::vector<std::string> candidate_codes;
  bool ready = false;  // the build went through
};

VulkanBackend::VulkanBackend(VulkanBackendConfig config)
    : config_(std::move(config)), parts_(std::make_unique<Parts>()) {}

VulkanBackend::~VulkanBackend() {
  if (!parts_) return;
  // Encoder and decoder go before the runtime they were made from.
  parts_->encoder.reset();
  parts_->decoder.reset();
  parts_->runtime.reset();
  // A backend abandoned halfway through build is never ready, so its destruction is not reported
  // as a drop.
  if (parts_->ready) KLOG_INFO("[ASR] Qwen3-ASR local backend dropped (decoder and its buffers freed)");
}

// Loads in order of dependency: runtime, decoder, tokenizer, encoder, then the fixed prompt
// pieces. A failure at any step returns an error, and what was already loaded is released on the
// way out. A retained encoder from an earlier backend replaces the opening of a new one.
std::expected<std::shared_ptr<VulkanBackend>, QwenError> VulkanBackend::build(
    VulkanBackendConfig config, std::shared_ptr<SharedEncoder> retained, const DecoderRuntimeFactory& runtimes) {
  if (!vulkan_backend::artefacts_present(config)) {
    return std::unexpected(QwenError::not_ready("missing artefacts for the Vulkan decoder under " +
                                                config.model_dir.string() + " / " + config.runtime_dir.string()));
  }
  auto runtime = runtimes(config.runtime_dir);
  if (!runtime) return std::unexpected(QwenError::not_ready(runtime.error()));

  DecoderLoad load;
  load.n_ctx = config.n_ctx;
  // With the batch as large as the context, a prompt piece that fits the context also fits one
  // batch.
  load.n_batch = config.n_ctx;
  load.n_seq_max = 1;
  load.quantized_kv = config.quantized_kv;
  load.unified_kv = false;
  if (config.cpu_only) {
    KLOG_WARN(
        "[ASR] Qwen3-ASR decoding on CPU: no usable GPU. Expect noticeably                  higher latency; only the "
        "adopted languages route here.");
    load.n_gpu_layers = 0;
    load.set_threads = true;
    load.threads = vulkan_backend::default_threads();
  } else {
    // Checked before the decoder load, so a Vulkan driver that did not register gives a clear
    // not-ready error in place of a load with no device to offload to.
    if (!(*runtime)->has_gpu_device()) {
      return std::unexpected(QwenError::not_ready("no Vulkan device registered from " + config.runtime_dir.string() +
                                                  " (ggml-vulkan did not load)"));
    }
    load.n_gpu_layers = 99;
  }
  auto decoder = (*runtime)->load(config.decoder_path, load);
  if (!decoder) return std::unexpected(QwenError::runtime(decoder.error()));
  const std::int64_t n_embd = (*decoder)->n_embd();
  // Encoder rows are fed to the decoder as embeddings, so both widths must equal the spec's. A
  // decoder file of the other model size is caught here, and a retained encoder of the wrong width
  // just below.
  if (n_embd != static_cast<std::int64_t>(config.spec->n_embd)) {
    return std::unexpected(QwenError::runtime("decoder n_embd is " + std::to_string(n_embd) + ", but " +
                                              width_text(config)));
  }
  if (retained && retained->width() != config.spec->n_embd) {
    return std::unexpected(QwenError::runtime("the retained encoder emits " + std::to_string(retained->width()) +
                                              ", but " + width_text(config)));
  }
  const fs::path tokenizer_path = config.model_dir / "tokenizer" / "tokenizer.json";
  auto tok = tokenizer::Tokenizer::load(tokenizer_path);
  if (!tok) return std::unexpected(QwenError::not_ready(tokenizer_path.string() + ": " + tok.error()));

  // The configuration is copied, not moved, because the steps below still read it.
  std::shared_ptr<VulkanBackend> backend(new VulkanBackend(config));
  Parts& parts = *backend->parts_;
  // Runtime, decoder and tokenizer move in before any encoder work: marker_runs reads the
  // tokenizer through the backend, and the projector is opened on the stored decoder's native
  // model.
  parts.runtime = std::move(*runtime);
  parts.decoder = std::move(*decoder);
  parts.tok = std::make_unique<tokenizer::Tokenizer>(std::move(*tok));
  backend->width_ = static_cast<std::uint32_t>(config.spec->n_embd);

  if (retained) {
    SharedEncoderRef ref;
    ref.encoder = std::move(retained);
    auto markers = backend->marker_runs(ref);
    if (!markers) return std::unexpected(markers.error());
    // Read before ref is moved into the encoder on the next line.
    backend->is_onnx_ = ref.encoder->is_onnx();
    parts.encoder.emplace(std::move(ref));
  } else {
    if (vulkan_backend::mtmd_available(config)) {
      const auto start = Clock::now();
      std::string error;
      auto projector = parts.runtime->open_projector(config.runtime_dir, config.mmproj_path,
                                                     parts.decoder->native_model(), parts.decoder->n_embd(),
                                                     !config.cpu_only);
      // An open failure and a failed probe are treated alike: the reason is kept and ONNX is tried
      // next. The rejected projector goes out of scope at the end of this block, before any ONNX
      // session is opened.
      if (projector) {
        if (auto probe = vulkan_backend::mtmd_probe(**projector); probe) {
          KLOG_INFO("[ASR] Qwen3-ASR encoder: mtmd ({}) in {} ms{}", config.mmproj_path.string(),
                    whole_ms_since(start), config.cpu_only ? ", on CPU" : "");
          parts.encoder.emplace(MtmdEncoder{std::move(*projector)});
          backend->is_onnx_ = false;
        } else {
          error = probe.error();
        }
      } else {
        error = projector.error();
      }
      if (!parts.encoder) {
        if (!vulkan_backend::onnx_encoder_present(config)) {
          return std::unexpected(QwenError::runtime("mtmd encoder: " + error));
        }
        KLOG_WARN("[ASR] Qwen3-ASR mtmd encoder unavailable ({}); using the ONNX encoder", error);
      }
    }
    // Reached with no encoder either because mtmd failed or because it was not on disk. In both
    // cases the ONNX files were seen by an earlier check.
    if (!parts.encoder) {
      auto onnx = vulkan_backend::build_onnx_encoder(config, *parts.tok);
      if (!onnx) return std::unexpected(onnx.error());
      SharedEncoderRef ref;
      // Held through a shared pointer from the start, so take_shared_encoder can hand out the same
      // encoder without taking it away from this backend.
      ref.encoder = std::make_shared<StandaloneEncoder>(std::move(*onnx), backend->width_, true);
      auto markers = backend->marker_runs(ref);
      if (!markers) return std::unexpected(markers.error());
      backend->is_onnx_ = true;
      parts.encoder.emplace(std::move(ref));
    }
  }

  const FittedList fitted = context::fit_to_budget(config.biasing_terms, kBudget);
  if (fitted.over_budget()) KLOG_WARN("{}", context::over_budget_construction_note(fitted));
  // set_biasing rebuilds this prefix with the same template, so a change to the wording must be
  // made in both places.
  auto base = vulkan_backend::tokenize(*parts.tok, "<|im_start|>system\n" + fitted.text + "<|im_end|>\n<|im_start|>user\n");
  if (!base) return std::unexpected(base.error());
  auto unbiased = vulkan_backend::tokenize(*parts.tok, "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n");
  if (!unbiased) return std::unexpected(unbiased.error());
  parts.base_prefix = std::move(*base);
  parts.unbiased_prefix = std::move(*unbiased);
  parts.biasing_text = fitted.text;
  // The stored configuration keeps the fitted text, not the list as it was given.
  backend->config_.biasing_terms = fitted.text;

  std::string suffix_text = "<|im_end|>\n<|im_start|>assistant\n";
  if (config.pinned_language) {
    const std::string_view name = lang::get_language_display_name(*config.pinned_language);
    if (name != "Unknown") {
      KLOG_WARN(
          "[ASR] Qwen3-ASR language PINNED to {}; the model's no-speech verdict                      is suppressed "
          "for this run (experiment only)",
          name);
      // With the display name English the suffix ends in "language English<asr_text>". The
      // language line is then part of the prompt and not of the generated text, so the model can
      // only go on with the transcript.
      suffix_text += "language " + std::string(name) + std::string(kAsrText);
    }
    // A pinned code never lets the decode constrain, even one whose name is unknown.
    parts.pinned = true;
  }
  auto suffix = vulkan_backend::tokenize(*parts.tok, suffix_text);
  if (!suffix) return std::unexpected(suffix.error());
  parts.suffix = std::move(*suffix);
  // A tokenizer.json of another model names ids past the decoder's vocabulary, and the decoder
  // would refuse every prompt: the fixed pieces (prefixes, suffix, audio markers) must fit it.
  std::vector<const std::vector<std::int32_t>*> runs = {&parts.base_prefix, &parts.unbiased_prefix, &parts.suffix};
  // Marker runs exist here only for a shared encoder; an mtmd projector stored directly has none
  // to check.
  if (const auto* shared = std::get_if<SharedEncoderRef>(&parts.encoder->kind())) {
    runs.push_back(&shared->audio_start);
    runs.push_back(&shared->audio_end);
  }
  const std::int32_t n_vocab = parts.decoder->n_vocab();
  for (const auto* run : runs) {
    for (const std::int32_t id : *run) {
      // Ids count from zero, so with a vocabulary of 100 tokens id 99 passes and id 100 fails the
      // build.
      if (id >= 0 && id < n_vocab) continue;
      return std::unexpected(QwenError::runtime("tokenizer.json does not match decoder.gguf: the prompt's token " +
                                                std::to_string(id) + " is outside the decoder's " +
                                                std::to_string(n_vocab) + "-token vocabulary"));
    }
  }

  KLOG_INFO("[ASR] Qwen3-ASR ready: encoder={}", backend->is_onnx_ ? "onnx" : "mtmd");
  // Set after the last check that can fail; the destructor relies on it.
  parts.ready = true;
  return backend;
}

// Fills in the audio start and end tokens for a shared encoder. It needs parts_->tok to be set,
// and ref stays unchanged unless both markers tokenize.
std::expected<void, QwenError> VulkanBackend::marker_runs(SharedEncoderRef& ref) const {
  auto start = vulkan_backend::tokenize(*parts_->tok, "<|audio_start|>");
  if (!start) return std::unexpected(start.error());
  auto end = vulkan_backend::tokenize(*parts_->tok, "<|audio_end|>");
  if (!end) return std::unexpected(end.error());
  ref.audio_start = std::move(*start);
  ref.audio_end = std::move(*end);
  return {};
}

std::string VulkanBackend::model_id() const { return spec_id(config_); }

// Returns a copy made under the lock, since set_biasing may replace the string at any moment.
std::string VulkanBackend::biasing_text() const {
  std::lock_guard lock(lock_);
  return parts_->biasing_text;
}

// Swaps the biasing text of a live backend without reloading it. The list is fitted before the
// lock is taken; the swap itself waits for a running decode to finish. If tokenizing fails, the
// old prefix and text stay in force.
bool VulkanBackend::set_biasing(std::string_view biasing_text) {
  const FittedList fitted = context::fit_to_budget(biasing_text, kBudget);
  if (fitted.over_budget()) KLOG_WARN("{}", context::over_budget_note(fitted));
  std::lock_guard lock(lock_);
  // Saves a tokenizer run and a log line when the fitted text has not changed.
  if (fitted.text == parts_->biasing_text) return true;
  auto ids = vulkan_backend::tokenize(*parts_->tok, "<|im_start|>system\n" + fitted.text + "<|im_end|>\n<|im_start|>user\n");
  if (!ids) {
    // The tokenizer's own text, without the "tokenize: " of the error's message.
    std::string why = ids.error().message();
    if (why.starts_with("tokenize: ")) why.erase(0, 10);
    KLOG_WARN("[ASR] Qwen3-ASR biasing update failed to tokenize: {}", why);
    return false;
  }
  KLOG_INFO("[ASR] Qwen3-ASR biasing updated live: {} chars, {} prompt tokens", fitted.text.size(), ids->size());
  // Prefix and text change together under one lock, because decode prompts with the first and
  // hands the second to the biasing check.
  parts_->base_prefix = std::move(*ids);
  parts_->biasing_text = fitted.text;
  return true;
}

// Locking wrapper for outside callers; decode already holds lock_ and calls the _locked form
// directly.
bool VulkanBackend::set_language_candidates(std::span<const std::string> codes) {
  std::lock_guard lock(lock_);
  return set_language_candidates_locked(codes);
}

bool VulkanBackend::set_language_candidates_locked(std::span<const std::string> codes) {
  Parts& parts = *parts_;
  if (std::ranges::equal(codes, parts.candidate_codes)) return true;
  std::vector<std::string> names;
  for (const std::string& code : codes) {
    const std::string_view name = lang::get_language_display_name(code);
    // Codes without a known display name are left out and do not fail the whole list.
    if (name != "Unknown") names.emplace_back(name);
  }
  const std::vector<std::string> headers = prompt::language_prefixes(names);
  // A constraint needs at least two headers to choose between; with fewer, the old sequences are
  // cleared and decoding runs free.
  if (headers.size() > 1) {
    std::vector<prompt::TokenSequence> sequences;
    for (const std::string& header : headers) {
      auto ids = parts.tok->encode(header);
      if (!ids) {
        KLOG_WARN("[ASR] Qwen language-candidate header failed to tokenize ({}): {}", header, ids.error());
        // The new sequences were collected in a local list, so the previous constraint is still
        // whole after this return.
        return false;
      }
      prompt::TokenSequence seq;
      for (const auto& t : *ids) seq.push_back(static_cast<std::int32_t>(t.id));
      sequences.push_back(std::move(seq));
    }
    KLOG_INFO("[ASR] Qwen language candidates constrained to {} (+no-speech)", debug_list(codes));
    parts.candidate_sequences = std::move(sequences);
    parts.candidate_codes.assign(codes.begin(), codes.end());
    return true;
  }
  KLOG_WARN("[ASR] Qwen language candidates unavailable for {}; decode left unconstrained", debug_list(codes));
  parts.candidate_sequences.clear();
  // Stored although nothing is constrained, so the same list is not worked out and warned about on
  // each decode.
  parts.candidate_codes.assign(codes.begin(), codes.end());
  return false;
}

// Feeds the whole prompt from position 0. A 10-token prefix takes positions 0 to 9, a segment of
// 13 embedding rows takes 10 to 22, and the suffix starts at 23. Afterwards the decoder is ready
// to pick or score the next token.
std::expected<void, QwenError> VulkanBackend::prefill(std::span<const std::int32_t> prefix,
                                                      std::span<const PromptSegment> segments,
                                                      std::span<const std::int32_t> suffix) {
  DecoderContext& decoder = *parts_->decoder;
  auto fail = [](const std::string& message) { return std::unexpected(QwenError::runtime(message)); };
  // Positions restart at 0, so what an earlier pass left in the decoder's memory has to go first.
  if (auto cleared = decoder.clear_memory(); !cleared) return fail(cleared.error());
  std::int64_t position = 0;
  // The sum is kept in 64 bits and tested against the 32-bit limit before the next cast, so a
  // position cannot wrap around.
  auto advance = [&](std::uint64_t by) -> bool {
    position += static_cast<std::int64_t>(by);
    return position <= std::numeric_limits<std::int32_t>::max();
  };
  if (auto done = decoder.decode_tokens(prefix, 0, false); !done) return fail(done.error());
  if (!advance(prefix.size())) return fail("prompt longer than the decoder's positions");
  for (const PromptSegment& segment : segments) {
    const auto at = static_cast<std::int32_t>(position);
    if (segment.kind == PromptSegment::Kind::tokens) {
      if (auto done = decoder.decode_tokens(segment.tokens, at, false); !done) return fail(done.error());
      if (!advance(segment.tokens.size())) return fail("prompt longer than the decoder's positions");
    } else {
      // An embeddings segment takes one position for each row, whatever the row width.
      if (auto done = decoder.decode_embeddings(segment.embeddings, segment.rows, at, false); !done) {
        return fail(done.error());
      }
      if (!advance(segment.rows)) return fail("prompt longer than the decoder's positions");
    }
  }
  // The flag is true only for the suffix: argmax and token_logprob read the outcome of this last
  // decode, and the earlier pieces need no output.
  if (auto done = decoder.decode_tokens(suffix, static_cast<std::int32_t>(position), true); !done) {
    return fail(done.error());
  }
  return {};
}

std::expected<GenerationPass, QwenError> VulkanBackend::generate(std::span<const std::int32_t> prefix,
                                                                 std::span<const PromptSegment> segments,
                                                                 std::span<const std::int32_t> suffix, bool constrain,
                                                                 std::uint32_t max_new_tokens) {
  std::lock_guard lock(lock_);
  // The empty stop token can never be triggered, so this entry point runs until end-of-sequence or
  // the token limit.
  return generate_locked(prefix, segments, suffix, constrain, max_new_tokens, {});
}

// One greedy pass: prefill, then take the best next token until the end token or max_new_tokens.
// Reaching the limit is not an error; the text so far is returned.
std::expected<GenerationPass, QwenError> VulkanBackend::generate_locked(std::span<const std::int32_t> prefix,
                                                                        std::span<const PromptSegment> segments,
                                                                        std::span<const std::int32_t> suffix,
                                                                        bool constrain, std::uint32_t max_new_tokens,
                                                                        const std::stop_token& stop) {
  GenerationPass pass;
  const auto prefill_start = Clock::now();
  if (auto done = prefill(prefix, segments, suffix); !done) return std::unexpected(done.error());
  const auto generate_start = Clock::now();
  pass.prefill_ms = whole_ms_between(prefill_start, generate_start);

  DecoderContext& decoder = *parts_->decoder;
  std::optional<prompt::CandidateSet> live;
  // Candidate tracking starts afresh for each pass, so a re-decode is constrained from its first
  // token again.
  if (constrain && !parts_->candidate_sequences.empty()) live = prompt::live_candidates(parts_->candidate_sequences);
  // Works out the first free position after the prompt, the same count prefill makes: 10 prefix
  // tokens, 13 rows and 5 suffix tokens put the first generated token at 28.
  std::int64_t position = static_cast<std::int64_t>(prefix.size()) + static_cast<std::int64_t>(suffix.size());
  for (const PromptSegment& segment : segments) {
    position += segment.kind == PromptSegment::Kind::tokens ? static_cast<std::int64_t>(segment.tokens.size())
                                                             : static_cast<std::int64_t>(segment.rows);
  }
  for (std::uint32_t step = 0; step < max_new_tokens; ++step) {
    // Checked once for each token, so a cancel takes effect between tokens but does not interrupt
    // the prefill.
    if (stop.stop_requested()) return std::unexpected(cancelled());
    std::expected<std::int32_t, std::string> next;
    if (live) {
      const std::vector<std::int32_t> choices = prompt::next_token_choices(*live);
      next = decoder.argmax_among(choices);
      // Once choose reports that the headers no longer apply, the constraint is dropped and the
      // rest of the transcript is picked from the full vocabulary.
      if (next && !live->choose(*next)) live.reset();
    } else {
      next = decoder.argmax();
    }
    if (!next) return std::unexpected(QwenError::runtime(next.error()));
    // The end token itself goes into neither tokens nor logprobs.
    if (*next == decoder.eos_token()) break;
    // Read before the token is decoded below, as that decode replaces the output being scored. A
    // value that cannot be had is skipped, so logprobs may be shorter than tokens.
    if (auto logprob = decoder.token_logprob(*next)) pass.logprobs.push_back(*logprob);
    pass.tokens.push_back(*next);
    if (position >= std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(QwenError::runtime("prompt longer than the decoder's positions"));
    }
    const std::int32_t token[] = {*next};
    if (auto done = decoder.decode_tokens(token, static_cast<std::int32_t>(position), true); !done) {
      return std::unexpected(QwenError::runtime(done.error()));
    }
    ++position;
  }
  pass.generate_ms = whole_ms_since(generate_start);
  std::vector<std::int64_t> ids(pass.tokens.begin(), pass.tokens.end());
  auto raw = parts_->tok->decode(ids);
  if (!raw) return std::unexpected(QwenError::runtime("detokenize: " + raw.error()));
  pass.raw = std::move(*raw);
  return pass;
}

std::expected<float, QwenError> VulkanBackend::score_tokens(std::span<const std::int32_t> prefix,
                                                            std::span<const PromptSegment> segments,
                                                            std::span<const std::int32_t> suffix,
                                                            std::span<const std::int32_t> tokens) {
  std::lock_guard lock(lock_);
  return score_tokens_locked(prefix, segments, suffix, tokens);
}

// Scores a given token sequence after the prompt by forcing the tokens one at a time and adding
// their log probabilities: -0.5 and -0.25 give -0.75, and an empty sequence gives 0. It prefills
// anew, so the decoder memory of the pass before is lost.
std::expected<float, QwenError> VulkanBackend::score_tokens_locked(std::span<const std::int32_t> prefix,
                                                                   std::span<const PromptSegment> segments,
                                                                   std::span<const std::int32_t> suffix,
                                                                   std::span<const std::int32_t> tokens) {
  if (auto done = prefill(prefix, segments, suffix); !done) return std::unexpected(done.error());
  DecoderContext& decoder = *parts_->decoder;
  std::int64_t position = static_cast<std::int64_t>(prefix.size()) + static_cast<std::int64_t>(suffix.size());
  for (const PromptSegment& segment : segments) {
    position += segment.kind == PromptSegment::Kind::tokens ? static_cast<std::int64_t>(segment.tokens.size())
                                                             : static_cast<std::int64_t>(segment.rows);
  }
  float sum = 0.0f;
  for (const std::int32_t token : tokens) {
    auto logprob = decoder.token_logprob(token);
    // Unlike in generation, a missing value is an error here, because a sum with gaps could not be
    // compared with another.
    if (!logprob) return std::unexpected(QwenError::runtime(logprob.error()));
    sum += *logprob;
    const std::int32_t one[] = {token};
    if (auto done = decoder.decode_tokens(one, static_cast<std::int32_t>(position), true); !done) {
      return std::unexpected(QwenError::runtime(done.error()));
    }
    ++position;
  }
  return sum;
}

// Holds lock_ from start to end: set candidates, encode once, run the first pass, let the two
// checks re-decode where they see the need, then parse the chosen pass. The encoded segments are
// reused by every pass, so the audio is not encoded again.
DecodeResult VulkanBackend::decode(std::span<const float> samples, std::uint32_t sample_rate,
                                   std::span<const std::string> candidates, std::optional<std::string_view> context,
                                   std::stop_token stop) {
  const auto entry = Clock::now();
  std::lock_guard lock(lock_);
  DecodeStages stages;
  // The clock starts before the lock is requested, so this is the time spent waiting for another
  // user of the backend.
  stages.wait_ms = saturate_ms(whole_ms_since(entry));
  Parts& parts = *parts_;
  // An empty list leaves the constraint of an earlier call in place. The result is ignored because
  // decoding can go on unconstrained.
  if (!candidates.empty()) (void)set_language_candidates_locked(candidates);
  if (auto cleared = parts.decoder->clear_memory(); !cleared) return std::unexpected(QwenError::runtime(cleared.error()));
  auto encoded = parts.encoder->encode(samples);
  if (!encoded) return std::unexpected(encoded.error());
  // A cancel that arrives during encoding takes effect here, before any decoder time is spent.
  if (stop.stop_requested()) return std::unexpected(cancelled());
  stages.mel_ms = saturate_ms(encoded->mel_ms);
  stages.encode_ms = saturate_ms(encoded->encode_ms);

  std::optional<vulkan_backend::ContextPrompt> with_context;
  if (context) with_context = vulkan_backend::build_context_prompt(*parts.tok, *context, parts.biasing_text);
  // The prefix is only a view, so with_context has to live as long as the passes that read its
  // tokens.
  const std::span<const std::int32_t> prefix = with_context ? std::span<const std::int32_t>(with_context->tokens)
                                                            : std::span<const std::int32_t>(parts.base_prefix);
  const bool constrain = !parts.pinned;
  std::uint64_t prefill_ms = 0;
  std::uint64_t generate_ms = 0;
  auto pass = generate_locked(prefix, encoded->segments, parts.suffix, constrain, config_.max_new_tokens, stop);
  if (!pass) return std::unexpected(pass.error());
  prefill_ms += pass->prefill_ms;
  generate_ms += pass->generate_ms;
  stages.passes = 1;
  stages.prior = PriorOutcome::None;

  // The re-decodes the checks ask for: the base prefix keeps the biasing text and drops the
  // context, the unbiased one drops both. Each adds its times.
  const vulkan_backend::RunPass<GenerationPass> run = [&](vulkan_backend::Prefix which)
      -> std::expected<GenerationPass, QwenError> {
    const auto& tokens = which == vulkan_backend::Prefix::Base ? parts.base_prefix : parts.unbiased_prefix;
    // Uses the _locked form because decode already holds lock_. The caller's stop token is passed
    // on, so a re-decode can be cancelled as well.
    auto again = generate_locked(tokens, encoded->segments, parts.suffix, constrain, config_.max_new_tokens, stop);
    if (!again) return std::unexpected(again.error());
    prefill_ms += again->prefill_ms;
    generate_ms += again->generate_ms;
    return again;
  };
  const vulkan_backend::ScoreTokens score = [&](std::span<const std::int32_t> tokens)
      -> std::expected<float, QwenError> {
    const auto start = Clock::now();
    // Scores under the base prefix, so the supplied context has no influence on the result. The
    // time counts as generation, its prefill included.
    auto sum = score_tokens_locked(parts.base_prefix, encoded->segments, parts.suffix, tokens);
    generate_ms += whole_ms_since(start);
    return sum;
  };
  const double seconds = vulkan_backend::segment_seconds(samples.size(), sample_rate);
  GenerationPass chosen = std::move(*pass);
  // The context check goes first and the biasing check judges whatever it kept. Each takes over
  // the current pass and returns the one to use, which may be a re-decode.
  if (with_context) {
    auto kept = vulkan_backend::check_prior_context(std::move(chosen), with_context->context, seconds, stages, run,
                                                    score);
    if (!kept) return std::unexpected(kept.error());
    chosen = std::move(*kept);
  }
  // With no biasing text there is nothing that a re-decode under the unbiased prefix could remove.
  if (!parts.biasing_text.empty()) {
    auto kept = vulkan_backend::check_biasing(std::move(chosen), parts.biasing_text, seconds, stages, run);
    if (!kept) return std::unexpected(kept.error());
    chosen = std::move(*kept);
  }
  const GenerationPass* result = &chosen;

  QwenTranscript out;
  out.text = text::parse_asr_output(result->raw);
  out.language = vulkan_backend::output_language(result->raw);
  // Confidence is the exponential of the mean log probability, that is, the geometric mean of the
  // token probabilities: -0.1 and -0.3 average to -0.2, which gives about 0.82. With no values the
  // field keeps its default, which also avoids a division by zero.
  if (!result->logprobs.empty()) {
    const double sum = std::accumulate(result->logprobs.begin(), result->logprobs.end(), 0.0);
    out.confidence = static_cast<float>(std::exp(sum / static_cast<double>(result->logprobs.size())));
  }
  // Both sums cover the first pass and the re-decodes together.
  stages.prefill_ms = saturate_ms(prefill_ms);
  stages.generate_ms = saturate_ms(generate_ms);
  out.stages = stages;
  out.total_ms = whole_ms_since(entry);
  return out;
}

// The context argument is ignored here; this form decodes with the base prefix and whatever
// candidates were set before.
DecodeResult VulkanBackend::decode(std::span<const float> samples, std::uint32_t sample_rate,
                                   std::optional<std::string_view>) {
  return decode(samples, sample_rate, {}, std::nullopt);
}

// Passes context and candidates on; the trailing integer is not used.
DecodeResult VulkanBackend::decode_with(std::span<const float> samples, std::uint32_t sample_rate,
                                        std::optional<std::string_view> context,
                                        std::span<const std::string> candidates, std::uint64_t) {
  return decode(samples, sample_rate, candidates, context);
}

// Ignores the context it is given and applies only the candidates.
DecodeResult VulkanBackend::decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                                   std::optional<std::string_view>,
                                                   std::span<const std::string> candidates) {
  return decode(samples, sample_rate, candidates, std::nullopt);
}

DecodeResult VulkanBackend::decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                                std::optional<std::string_view> context,
                                                std::span<const std::string> candidates) {
  return decode(samples, sample_rate, candidates, context);
}

// Encodes without decoding and collects the rows at the backend's width. It takes the same lock as
// decode, so the two never use the encoder at once.
std::expected<EncodedAudio, QwenError> VulkanBackend::encode(std::span<const float> samples) {
  std::lock_guard lock(lock_);
  auto out = parts_->encoder->encode(samples);
  if (!out) return std::unexpected(out.error());
  return collect_encoder_rows(*out, width_);
}

// Hands the encoder on so that it can outlive this backend. A shared encoder is returned and also
// stays in use here. An mtmd projector opened by build gives null, because it is tied to this
// backend's own decoder model.
std::shared_ptr<SharedEncoder> VulkanBackend::take_shared_encoder() {
  std::lock_guard lock(lock_);
  QwenEncoder& encoder = *parts_->encoder;
  if (auto* onnx = std::get_if<OnnxEncoder>(&encoder.kind())) {
    // The sessions are moved out before the kind is replaced, since that assignment destroys the
    // object onnx points to. MovedEncoder then marks that this backend has given its encoder away.
    auto standalone = std::make_shared<StandaloneEncoder>(QwenEncoder(std::move(*onnx)), width_, true);
    encoder.kind() = MovedEncoder{};
    return standalone;
  }
  if (auto* shared = std::get_if<SharedEncoderRef>(&encoder.kind())) return shared->encoder;
  return nullptr;
}

}  // namespace kavrel::asr::qwen
