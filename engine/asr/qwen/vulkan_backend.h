#pragma once
// The local Qwen3-ASR backend on llama.cpp: the decoder on the GPU (or the processor) and the
// audio encoder on ONNX Runtime or a shared encoder. One decode at a time per backend.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/qwen/backend.h"
#include "engine/asr/qwen/encoder.h"
#include "engine/asr/qwen/errors.h"

namespace kavrel::asr::tokenizer {
class Tokenizer;
}

namespace kavrel::asr::qwen {

struct QwenModelSpec;

// The decoder operations the backend drives; every failure is the binding's message.
class DecoderContext {
 public:
  virtual ~DecoderContext() = default;
  virtual std::expected<void, std::string> clear_memory() = 0;
  virtual std::expected<void, std::string> decode_tokens(std::span<const std::int32_t> ids, std::int32_t first_position,
                                                         bool logits_for_last) = 0;
  virtual std::expected<void, std::string> decode_embeddings(std::span<const float> values, std::uint32_t rows,
                                                             std::int32_t first_position, bool logits_for_last) = 0;
  virtual std::expected<std::int32_t, std::string> argmax() = 0;
  virtual std::expected<std::int32_t, std::string> argmax_among(std::span<const std::int32_t> candidates) = 0;
  virtual std::expected<float, std::string> token_logprob(std::int32_t token) = 0;
  virtual std::int32_t eos_token() const = 0;
  virtual std::int32_t n_embd() const = 0;
  // Token ids the decoder takes: 0 to n_vocab - 1.
  virtual std::int32_t n_vocab() const = 0;
  // The runtime's handle of the loaded model (what a projector is opened for).
  virtual void* native_model() const = 0;
};

// A model loaded for its vocabulary only (the cloud-only encoder's text model).
class VocabOnlyModel {
 public:
  virtual ~VocabOnlyModel() = default;
  virtual void* native_model() const = 0;
  virtual std::int32_t n_embd() const = 0;  // 0 when the weights were skipped
  virtual bool vocab_only_honoured() const = 0;
};

// The settings of one decoder load.
struct DecoderLoad {
  std::uint32_t n_ctx = 0;
  std::uint32_t n_batch = 0;
  std::uint32_t n_seq_max = 1;
  std::int32_t n_gpu_layers = 0;
  bool quantized_kv = true;
  bool unified_kv = false;
  bool set_threads = false;
  std::uint32_t threads = 0;
};

// An opened llama.cpp runtime folder.
class DecoderRuntime {
 public:
  virtual ~DecoderRuntime() = default;
  virtual bool has_gpu_device() = 0;
  virtual std::expected<std::unique_ptr<DecoderContext>, std::string> load(const std::filesystem::path& gguf,
                                                                          const DecoderLoad& load) = 0;
  virtual std::expected<std::unique_ptr<VocabOnlyModel>, std::string> load_vocab_only(
      const std::filesystem::path& gguf) = 0;
  // The audio projector of the runtime folder's multimodal library for `text_model`, which must
  // outlive it.
  virtual std::expected<std::unique_ptr<AudioProjector>, std::string> open_projector(
      const std::filesystem::path& runtime_dir, const std::filesystem::path& mmproj, void* text_model,
      std::int32_t n_embd, bool use_gpu) = 0;
};

// Opens the runtime of a folder; the binding's text on failure.
using DecoderRuntimeFactory =
    std::function<std::expected<std::shared_ptr<DecoderRuntime>, std::string>(const std::filesystem::path&)>;

// The llama.cpp binding's runtime, opened only from this process's install or data folder.
DecoderRuntimeFactory llama_runtime_factory();
// The same, trusting the given install folders and store root instead.
DecoderRuntimeFactory llama_runtime_factory(std::vector<std::filesystem::path> install_dirs,
                                            std::filesystem::path store_root);

struct VulkanBackendConfig {
  VulkanBackendConfig(std::filesystem::path model_dir, std::filesystem::path runtime_dir);

  std::filesystem::path model_dir;
  std::filesystem::path decoder_path;  // model_dir/decoder.gguf
  std::filesystem::path mmproj_path;   // model_dir/mmproj.gguf
  std::filesystem::path runtime_dir;
  std::string provider = "directml";
  std::string biasing_terms;  // comma-separated
  std::optional<std::filesystem::path> vocab_path;
  std::optional<std::string> pinned_language;
  const QwenModelSpec* spec;  // the 0.6B model by default
  std::uint32_t max_new_tokens = 128;
  std::uint32_t n_ctx = 640;
  bool quantized_kv = true;
  bool cpu_only = false;
};

// One generation pass.
struct GenerationPass {
  std::uint64_t prefill_ms = 0;
  std::uint64_t generate_ms = 0;
  std::string raw;
  std::vector<float> logprobs;
  std::vector<std::int32_t> tokens;
};

namespace vulkan_backend {

inline constexpr std::string_view kMtmdLibrary = "libmtmd.so";

// The folder holds the llama library (plain or versioned name).
bool llama_library_present(const std::filesystem::path& runtime_dir);

bool mtmd_available(const VulkanBackendConfig& config);
bool onnx_encoder_present(const VulkanBackendConfig& config);
bool artefacts_present(const VulkanBackendConfig& config);

// Token ids of `text`; the chat markers are the tokenizer's added tokens.
std::expected<std::vector<std::int32_t>, QwenError> tokenize(const tokenizer::Tokenizer& tok, std::string_view text);

// The two ONNX sessions of model_dir, the log-mel front end and the marker runs.
std::expected<QwenEncoder, QwenError> build_onnx_encoder(const VulkanBackendConfig& config,
                                                         const tokenizer::Tokenizer& tok);

// The encoder of the cloud-only mode, outside any decoder: the mtmd projector when it can be had,
// else the ONNX pair; NotReady "no Qwen3-ASR encoder on disk" without either.
std::expected<std::shared_ptr<StandaloneEncoder>, QwenError> cloud_only_encoder(
    const VulkanBackendConfig& config, const DecoderRuntimeFactory& runtimes = llama_runtime_factory());

// The mtmd projector alone, as the cloud-only route's encoder (NotReady without projector or library).
std::expected<std::shared_ptr<StandaloneEncoder>, QwenError> cloud_only_mtmd_encoder(
    const VulkanBackendConfig& config, const DecoderRuntimeFactory& runtimes = llama_runtime_factory());

// One second of faint noise through a freshly opened projector; it must give audio rows.
std::expected<void, std::string> mtmd_probe(AudioProjector& projector);

// The decoding threads of llama_ffi::default_threads().
std::uint32_t default_threads();

// The language named by a raw decoder answer, as the transcript reports it.
std::optional<std::string> output_language(std::string_view raw);

}  // namespace vulkan_backend

class VulkanBackend final : public QwenBackend, public SharedEncoder {
 public:
  static std::expected<std::shared_ptr<VulkanBackend>, QwenError> build(
      VulkanBackendConfig config, std::shared_ptr<SharedEncoder> retained = nullptr,
      const DecoderRuntimeFactory& runtimes = llama_runtime_factory());
  ~VulkanBackend() override;

  // One utterance; `candidates` constrain the language line, `context` is the prior text. A stop
  // requested on `stop` ends the decode at the next token boundary with Runtime "decode cancelled";
  // the backend stays usable.
  DecodeResult decode(std::span<const float> samples, std::uint32_t sample_rate,
                      std::span<const std::string> candidates, std::optional<std::string_view> context,
                      std::stop_token stop = {});
  // One generation pass and one scoring pass over a prompt (each takes the backend lock).
  std::expected<GenerationPass, QwenError> generate(std::span<const std::int32_t> prefix,
                                                    std::span<const PromptSegment> segments,
                                                    std::span<const std::int32_t> suffix, bool constrain,
                                                    std::uint32_t max_new_tokens);
  std::expected<float, QwenError> score_tokens(std::span<const std::int32_t> prefix,
                                               std::span<const PromptSegment> segments,
                                               std::span<const std::int32_t> suffix,
                                               std::span<const std::int32_t> tokens);
  // Moves an ONNX encoder out into a standalone one (this backend's decodes then fail), or
  // shares a shared one; none for the others.
  std::shared_ptr<SharedEncoder> take_shared_encoder();

  const VulkanBackendConfig& config() const { return config_; }
  std::string biasing_text() const;

  // QwenBackend
  std::shared_ptr<SharedEncoder> shared_encoder() override { return nullptr; }
  DecodeResult decode(std::span<const float> samples, std::uint32_t sample_rate,
                      std::optional<std::string_view> context) override;
  DecodeResult decode_with(std::span<const float> samples, std::uint32_t sample_rate,
                           std::optional<std::string_view> context, std::span<const std::string> candidates,
                           std::uint64_t stream_word) override;
  bool set_biasing(std::string_view biasing_text) override;
  DecodeResult decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                      std::optional<std::string_view> context,
                                      std::span<const std::string> candidates) override;
  DecodeResult decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                   std::optional<std::string_view> context,
                                   std::span<const std::string> candidates) override;
  bool set_language_candidates(std::span<const std::string> codes) override;
  bool fully_accelerated() const override { return !is_onnx_ && !config_.cpu_only; }
  std::string engine_id() const override { return "qwen3-asr-vulkan"; }
  std::string model_id() const override;

  // SharedEncoder
  std::expected<EncodedAudio, QwenError> encode(std::span<const float> samples) override;
  bool is_onnx() const override { return is_onnx_; }
  std::uint32_t width() const override { return width_; }

 private:
  struct Parts;
  explicit VulkanBackend(VulkanBackendConfig config);
  bool set_language_candidates_locked(std::span<const std::string> codes);
  std::expected<GenerationPass, QwenError> generate_locked(std::span<const std::int32_t> prefix,
                                                           std::span<const PromptSegment> segments,
                                                           std::span<const std::int32_t> suffix, bool constrain,
                                                           std::uint32_t max_new_tokens, const std::stop_token& stop);
  std::expected<float, QwenError> score_tokens_locked(std::span<const std::int32_t> prefix,
                                                      std::span<const PromptSegment> segments,
                                                      std::span<const std::int32_t> suffix,
                                                      std::span<const std::int32_t> tokens);
  std::expected<void, QwenError> marker_runs(SharedEncoderRef& ref) const;
  std::expected<void, QwenError> prefill(std::span<const std::int32_t> prefix, std::span<const PromptSegment> segments,
                                         std::span<const std::int32_t> suffix);

  VulkanBackendConfig config_;
  std::uint32_t width_ = 0;
  bool is_onnx_ = false;
  mutable std::mutex lock_;  // from the decoder down to the language-candidate state
  std::unique_ptr<Parts> parts_;
};

}  // namespace kavrel::asr::qwen
