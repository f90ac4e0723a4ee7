// The decoder of the local backend on the llama.cpp run-time binding.

#include <optional>
#include <system_error>

#include "engine/asr/qwen/vulkan_backend.h"
#include "engine/inference/llama/llama_model.h"
#include "engine/inference/llama/llama_runtime.h"
#include "engine/inference/llama/mtmd_context.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;
namespace llama = inference::llama;

// Brings the binding's result type down to the plain error text that the decoder interfaces use,
// so its error type does not leak out of this layer.
template <class T>
std::expected<T, std::string> plain(llama::LlamaResult<T> result) {
  if (!result) return std::unexpected(result.error().text());
  // A void result has no value to dereference, so success is an empty expected there; the branch
  // must be chosen at compile time or the other one would not compile.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Owns one llama context and forwards to it. The decode calls set up the state that argmax,
// argmax_among and token_logprob then read, so those belong after a decode that asked for logits.
class LlamaDecoder final : public DecoderContext {
 public:
  explicit LlamaDecoder(llama::LlamaContext context) : context_(std::move(context)) {}
  std::expected<void, std::string> clear_memory() override { return plain(context_.clear_memory()); }
  std::expected<void, std::string> decode_tokens(std::span<const std::int32_t> ids, std::int32_t first_position,
                                                 bool logits_for_last) override {
    return plain(context_.decode_tokens(ids, first_position, logits_for_last));
  }
  std::expected<void, std::string> decode_embeddings(std::span<const float> values, std::uint32_t rows,
                                                     std::int32_t first_position, bool logits_for_last) override {
    return plain(context_.decode_embeddings(values, rows, first_position, logits_for_last));
  }
  std::expected<std::int32_t, std::string> argmax() override { return plain(context_.argmax()); }
  std::expected<std::int32_t, std::string> argmax_among(std::span<const std::int32_t> candidates) override {
    return plain(context_.argmax_among(candidates));
  }
  std::expected<float, std::string> token_logprob(std::int32_t token) override {
    // Ids outside the vocabulary are answered with an error before the binding sees them: with
    // 1000 entries, 0 to 999 pass while -1 and 1000 are refused.
    if (token < 0 || token >= context_.n_vocab()) return std::unexpected("token " + std::to_string(token) + " is outside the vocabulary");
    return plain(context_.token_logprob(token));
  }
  std::int32_t eos_token() const override { return context_.eos(); }
  std::int32_t n_embd() const override { return context_.n_embd(); }
  std::int32_t n_vocab() const override { return context_.n_vocab(); }
  // An untyped pointer handed out without ownership; whoever stores it should keep this decoder
  // alive for as long as it is used.
  void* native_model() const override { return context_.model_handle(); }

 private:
  llama::LlamaContext context_;
};

// Holds a model opened through load_vocab_only, without a decoding context. vocab_only_honoured
// passes on whether the binding really left out the rest of the model.
class LlamaVocab final : public VocabOnlyModel {
 public:
  explicit LlamaVocab(llama::VocabModel model) : model_(std::move(model)) {}
  void* native_model() const override { return model_.model_handle(); }
  std::int32_t n_embd() const override { return model_.n_embd(); }
  bool vocab_only_honoured() const override { return model_.vocab_only_honoured(); }

 private:
  llama::VocabModel model_;
};

class LlamaProjector final : public AudioProjector {
 public:
  explicit LlamaProjector(llama::MtmdContext context) : context_(std::move(context)) {}
  std::expected<EncoderOutput, std::string> encode_audio(std::span<const float> samples) override {
    auto encoded = context_.encode_audio(samples);
    if (!encoded) return std::unexpected(encoded.error().text());
    EncoderOutput out;
    // Only the encode time is filled in; mel_ms keeps its default 0 because the projector reports
    // no separate mel stage.
    out.encode_ms = encoded->elapsed_ms;
    // The segments keep the order the library gave them, which is the order they take in the
    // prompt. Their vectors are moved out, so encoded is spent after the loop.
    for (auto& segment : encoded->segments) {
      if (segment.kind == llama::MtmdSegment::Kind::Tokens) {
        out.segments.push_back(PromptSegment::token_run(std::move(segment.tokens)));
      } else {
        out.segments.push_back(
            PromptSegment::block(std::move(segment.embeddings), static_cast<std::uint32_t>(segment.rows)));
      }
    }
    return out;
  }

 private:
  llama::MtmdContext context_;
};

// Keeps the loaded library together with the trust settings it was loaded under. The settings are
// needed again later, when open_projector brings in the multimodal part from a runtime folder.
class LlamaDecoderRuntime final : public DecoderRuntime {
 public:
  LlamaDecoderRuntime(llama::LlamaRuntime runtime, std::optional<llama::RuntimeTrust> trust)
      : runtime_(std::move(runtime)), trust_(std::move(trust)) {}
  bool has_gpu_device() override { return llama::llama_ffi::has_gpu_device(runtime_); }
  std::expected<std::unique_ptr<DecoderContext>, std::string> load(const fs::path& gguf,
                                                                  const DecoderLoad& load) override {
    // The settings are copied field by field, so a new DecoderLoad field has no effect until it is
    // added here. The thread settings are not part of the config and go to the load as separate
    // arguments.
    llama::LlamaConfig config;
    config.n_ctx = load.n_ctx;
    config.n_batch = load.n_batch;
    config.n_seq_max = load.n_seq_max;
    config.n_gpu_layers = load.n_gpu_layers;
    config.quantized_kv = load.quantized_kv;
    config.unified_kv = load.unified_kv;
    auto context = llama::LlamaModel::load(runtime_, gguf, config, load.set_threads, load.threads);
    if (!context) return std::unexpected(context.error().text());
    // The context moves into the decoder, which from then on owns it; on failure nothing is left
    // behind but the error text.
    return std::make_unique<LlamaDecoder>(std::move(*context));
  }
  std::expected<std::unique_ptr<VocabOnlyModel>, std::string> load_vocab_only(const fs::path& gguf) override {
    auto model = llama::LlamaModel::load_vocab_only(runtime_, gguf);
    if (!model) return std::unexpected(model.error().text());
    return std::make_unique<LlamaVocab>(std::move(*model));
  }
  std::expected<std::unique_ptr<AudioProjector>, std::string> open_projector(const fs::path& runtime_dir,
                                                                            const fs::path& mmproj, void* text_model,
                                                                            std::int32_t n_embd,
                                                                            bool use_gpu) override {
    // Uses the same trust rules as the runtime itself when the factory was given some, otherwise
    // the binding's own defaults.
    auto context = trust_ ? llama::MtmdContext::init(runtime_dir, mmproj, text_model, n_embd, use_gpu, *trust_)
                          : llama::MtmdContext::init(runtime_dir, mmproj, text_model, n_embd, use_gpu);
    if (!context) return std::unexpected(context.error().text());
    return std::make_unique<LlamaProjector>(std::move(*context));
  }

 private:
  llama::LlamaRuntime runtime_;
  std::optional<llama::RuntimeTrust> trust_;
};

}  // namespace

// Each call of the returned factory loads the runtime from the folder it is given and wraps it in
// a new object; nothing is cached here.
DecoderRuntimeFactory llama_runtime_factory() {
  return [](const fs::path& dir) -> std::expected<std::shared_ptr<DecoderRuntime>, std::string> {
    auto runtime = llama::llama_ffi::load_runtime(dir);
    if (!runtime) return std::unexpected(runtime.error().text());
    return std::make_shared<LlamaDecoderRuntime>(std::move(*runtime), std::nullopt);
  };
}

DecoderRuntimeFactory llama_runtime_factory(std::vector<fs::path> install_dirs, fs::path store_root) {
  llama::RuntimeTrust trust;
  trust.install_dirs = std::move(install_dirs);
  trust.store_root = std::move(store_root);
  // The trust settings are captured by value, so the factory can be copied and can outlive the
  // arguments it was made from. The same copy is used for loading and is then passed on for the
  // projector.
  return [trust](const fs::path& dir) -> std::expected<std::shared_ptr<DecoderRuntime>, std::string> {
    auto runtime = llama::llama_ffi::load_runtime(dir, trust);
    if (!runtime) return std::unexpected(runtime.error().text());
    return std::make_shared<LlamaDecoderRuntime>(std::move(*runtime), trust);
  };
}

namespace vulkan_backend {

bool llama_library_present(const fs::path& runtime_dir) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  // Only the file's presence is tested; the library is not loaded.
  return fs::is_regular_file(llama::llama_ffi::library_in(runtime_dir, llama::llama_ffi::kLlamaLibrary), ec);
}

std::uint32_t default_threads() { return llama::llama_ffi::default_threads(); }

}  // namespace vulkan_backend

}  // namespace kavrel::asr::qwen
