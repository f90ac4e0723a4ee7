#pragma once
// A GGUF decoder loaded through the llama.cpp run-time binding: the model, its
// context, batches of tokens or embeddings, and reading the logits.
//
// A LlamaContext is used by one thread at a time (its owner holds a lock
// around it); the binding itself holds none. Dropping it frees the context and
// then the model, and releases its share of the runtime.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "engine/inference/llama/llama_error.h"
#include "engine/inference/llama/llama_runtime.h"
#include "engine/inference/llama/param_layouts.h"

namespace kavrel::inference::llama {

class LlamaContext {
 public:
  LlamaContext(LlamaContext&& other) noexcept;
  LlamaContext& operator=(LlamaContext&& other) noexcept;
  LlamaContext(const LlamaContext&) = delete;
  LlamaContext& operator=(const LlamaContext&) = delete;
  ~LlamaContext();

  // One batch of tokens in sequence 0 at first_position, first_position+1, ...;
  // only the last token asks for logits, and only when logits_for_last. An
  // empty list succeeds without calling llama.cpp.
  LlamaResult<void> decode_tokens(std::span<const std::int32_t> tokens, std::int32_t first_position,
                                  bool logits_for_last);
  // `rows` rows of n_embd floats in place of tokens, placed as above.
  LlamaResult<void> decode_embeddings(std::span<const float> values, std::size_t rows, std::int32_t first_position,
                                      bool logits_for_last);

  // The n_vocab logits of the last decoded token that asked for them.
  LlamaResult<std::vector<float>> logits() const;
  LlamaResult<std::int32_t> argmax() const;
  LlamaResult<std::int32_t> argmax_among(std::span<const std::int32_t> candidates) const;
  LlamaResult<float> token_logprob(std::int32_t token) const;

  // Clears the KV memory (between utterances).
  LlamaResult<void> clear_memory();

  [[nodiscard]] void* model_handle() const noexcept { return model_; }
  [[nodiscard]] void* context_handle() const noexcept { return context_; }
  [[nodiscard]] std::int32_t n_embd() const noexcept { return n_embd_; }
  [[nodiscard]] std::int32_t n_vocab() const noexcept { return n_vocab_; }
  [[nodiscard]] std::int32_t eos() const noexcept { return eos_; }
  [[nodiscard]] std::uint32_t n_seq_max() const noexcept { return n_seq_max_; }
  [[nodiscard]] ContextParamsLayout layout() const noexcept { return layout_; }
  [[nodiscard]] KvCacheType kv_type() const noexcept { return kv_type_; }
  [[nodiscard]] const LlamaRuntime& runtime() const noexcept { return runtime_; }

 private:
  friend class LlamaModel;
  LlamaContext(LlamaRuntime runtime, void* model, void* context) noexcept
      : runtime_(std::move(runtime)), model_(model), context_(context) {}
  void release() noexcept;
  LlamaResult<std::span<const float>> logits_view() const;

  LlamaRuntime runtime_;
  void* model_ = nullptr;
  void* context_ = nullptr;
  std::int32_t n_embd_ = 0;
  std::int32_t n_vocab_ = 0;
  std::int32_t eos_ = -1;
  std::uint32_t n_seq_max_ = 1;
  ContextParamsLayout layout_ = ContextParamsLayout::v1;
  KvCacheType kv_type_ = KvCacheType::F16;
};

// A model loaded for its vocabulary only (weights are skipped when the build
// honours the request; otherwise the full model stays resident on the CPU).
class VocabModel {
 public:
  VocabModel(VocabModel&& other) noexcept;
  VocabModel& operator=(VocabModel&& other) noexcept;
  VocabModel(const VocabModel&) = delete;
  VocabModel& operator=(const VocabModel&) = delete;
  ~VocabModel();

  [[nodiscard]] void* model_handle() const noexcept { return model_; }
  [[nodiscard]] std::int32_t n_embd() const noexcept { return n_embd_; }
  [[nodiscard]] bool vocab_only_honoured() const noexcept { return vocab_only_honoured_; }
  [[nodiscard]] const LlamaRuntime& runtime() const noexcept { return runtime_; }

 private:
  friend class LlamaModel;
  VocabModel(LlamaRuntime runtime, void* model) noexcept : runtime_(std::move(runtime)), model_(model) {}
  void release() noexcept;

  LlamaRuntime runtime_;
  void* model_ = nullptr;
  std::int32_t n_embd_ = 0;
  bool vocab_only_honoured_ = false;
};

class LlamaModel {
 public:
  // Loads `gguf` with its context. `threads` is written into both thread
  // counts when set_threads.
  static LlamaResult<LlamaContext> load(const LlamaRuntime& runtime, const std::filesystem::path& gguf,
                                        const LlamaConfig& config, bool set_threads, std::uint32_t threads);
  static LlamaResult<VocabModel> load_vocab_only(const LlamaRuntime& runtime, const std::filesystem::path& gguf);
};

// The logit rules on a plain list of logits.
namespace logits {
// First index of the greatest value (ties keep the lowest index); 0 for none.
std::int32_t argmax(std::span<const float> values) noexcept;
// In candidate order, skipping ids outside 0..size-1; a later one wins only
// when strictly greater. CallFailed "argmax_among: empty candidate set" when
// no candidate is valid.
LlamaResult<std::int32_t> argmax_among(std::span<const float> values, std::span<const std::int32_t> candidates);
// values[token] - max - ln(sum exp(value - max)), the max ignoring NaN; the
// sum in single precision in index order. NaN for a token outside the list.
float token_logprob(std::span<const float> values, std::int32_t token) noexcept;
}  // namespace logits

}  // namespace kavrel::inference::llama
