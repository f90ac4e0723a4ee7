/*
 * Loads GGUF models through functions looked up by name in the llama.cpp library, runs batches
 * through a context and reads the logits back. LlamaModel::load loads the model, reads its sizes,
 * then creates the context; load_vocab_only needs no context. Both hand the raw model to an owning
 * object at once, so a later early return still frees it through release(). The decode methods
 * share run_batch, and the logit readers share logits_view, which is meaningful only after a
 * decode that asked for logits. Failures travel as LlamaError values.
 */
#include "engine/inference/llama/llama_model.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "core/log/log.h"

namespace kavrel::inference::llama {

namespace fs = std::filesystem;

namespace {

// llama_batch: the same in every supported build.
struct Batch {
  // Passed by value to llama_decode through a function pointer, so the order and types of these
  // fields are a binary contract: reordering or resizing one would make the library read wrong
  // pointers without a compile error.
  std::int32_t n_tokens;
  std::int32_t* token;
  float* embd;
  std::int32_t* pos;
  std::int32_t* n_seq_id;
  std::int32_t** seq_id;
  std::int8_t* logits;
};

// Null is accepted because moved-from owners and failed loads reach this with no model. A failed
// symbol lookup is dropped silently, as destructors have no way to report it.
void free_model(void* llama, void* model) noexcept {
  if (model == nullptr) return;
  if (auto fn = llama_ffi::bind_function<void (*)(void*)>(llama, "llama_model_free")) (*fn)(model);
}

void free_context(void* llama, void* context) noexcept {
  if (context == nullptr) return;
  if (auto fn = llama_ffi::bind_function<void (*)(void*)>(llama, "llama_free")) (*fn)(context);
}

// The model path as the C string llama.cpp reads.
LlamaResult<std::string> c_path(const fs::path& path) {
  std::string text = path.string();
  // A C string ends at its first nul, so a path with one inside would open a different, shorter
  // name. For "ab", nul, "c" the error gives position 2.
  if (const auto at = text.find('\0'); at != std::string::npos) {
    return std::unexpected(LlamaError::call_failed("gguf path: nul byte found in provided data at position: " +
                                                   std::to_string(at)));
  }
  return text;
}

// Loads the model file with the given parameter block; null is returned as null.
LlamaResult<void*> load_model_file(void* llama, const std::string& path, const ModelParamsBlock& params) {
  auto load = llama_ffi::bind_llama_model_load_from_file(llama);
  if (!load) return std::unexpected(std::move(load.error()));
  // A null model is a successful result here; both callers test for it and word their own error.
  return (*load)(path.c_str(), params);
}

// Positions, one sequence id of 0 per entry, and the logits byte on the last
// entry when asked; then llama_decode.
LlamaResult<void> run_batch(void* llama, void* context, std::int32_t n, const std::int32_t* tokens, const float* embd,
                            std::int32_t first_position, bool logits_for_last) {
  // Exactly one of tokens and embd is non-null; llama_decode takes its input from whichever is
  // set.
  auto decode = llama_ffi::bind_function<std::int32_t (*)(void*, Batch)>(llama, "llama_decode");
  if (!decode) return std::unexpected(std::move(decode.error()));
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
  std::vector<std::int32_t> positions(count);
  std::vector<std::int32_t> seq_counts(count, 1);
  std::int32_t seq_zero = 0;
  // Every entry points at the same seq_zero, which works because all entries belong to sequence 0.
  // These locals need to live only until the call below returns.
  std::vector<std::int32_t*> seq_ids(count, &seq_zero);
  std::vector<std::int8_t> wants_logits(count, 0);
  // With n = 3 and first_position = 10 the positions are 10, 11, 12, and the logits bytes are 0,
  // 0, 1 when logits_for_last is set.
  for (std::size_t i = 0; i < count; ++i) positions[i] = first_position + static_cast<std::int32_t>(i);
  if (count > 0 && logits_for_last) wants_logits.back() = 1;
  Batch batch{n,
              const_cast<std::int32_t*>(tokens),
              const_cast<float*>(embd),
              positions.data(),
              seq_counts.data(),
              seq_ids.data(),
              wants_logits.data()};
  const std::int32_t rc = (*decode)(context, batch);
  // Any non-zero code is an error here, including the positive ones that llama.cpp uses for
  // conditions such as finding no free KV slot.
  if (rc != 0) return std::unexpected(LlamaError::call_failed("llama_decode rc=" + std::to_string(rc)));
  return {};
}

}  // namespace

namespace llama_ffi {
namespace {

// Creates the context with the cache type written into the block: Q8_0 keys and values with flash
// attention on, or F16 with flash attention left to the library. Null when the library refuses.
void* init_context(InitFromModelFn init, void* model, ContextParamsBlock block, ContextParamsLayout layout,
                   KvCacheType type) {
  // The block arrives by value, so the cache type is written into a copy and the caller can try
  // again with another type from the same settings.
  apply_kv_type(block.bytes, layout, type);
  return init(model, block);
}

}  // namespace
}  // namespace llama_ffi

// ---------------------------------------------------------------- LlamaContext

LlamaContext::LlamaContext(LlamaContext&& other) noexcept
    : runtime_(other.runtime_),
      model_(std::exchange(other.model_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      n_embd_(other.n_embd_),
      n_vocab_(other.n_vocab_),
      eos_(other.eos_),
      n_seq_max_(other.n_seq_max_),
      layout_(other.layout_),
      kv_type_(other.kv_type_) {}

// The old handles are released before runtime_ is replaced, because release() must free them
// through the library that created them. The source keeps its runtime but loses both handles, so
// its destructor frees nothing.
LlamaContext& LlamaContext::operator=(LlamaContext&& other) noexcept {
  if (this != &other) {
    release();
    runtime_ = other.runtime_;
    model_ = std::exchange(other.model_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
    n_embd_ = other.n_embd_;
    n_vocab_ = other.n_vocab_;
    eos_ = other.eos_;
    n_seq_max_ = other.n_seq_max_;
    layout_ = other.layout_;
    kv_type_ = other.kv_type_;
  }
  return *this;
}

LlamaContext::~LlamaContext() { release(); }

// The context goes first because it refers to the model. Each handle is swapped to null before it
// is freed, which makes a second call harmless.
void LlamaContext::release() noexcept {
  free_context(runtime_.llama_handle(), std::exchange(context_, nullptr));
  free_model(runtime_.llama_handle(), std::exchange(model_, nullptr));
}

LlamaResult<void> LlamaContext::decode_tokens(std::span<const std::int32_t> tokens, std::int32_t first_position,
                                              bool logits_for_last) {
  if (tokens.empty()) return {};
  return run_batch(runtime_.llama_handle(), context_, static_cast<std::int32_t>(tokens.size()), tokens.data(),
                   nullptr, first_position, logits_for_last);
}

LlamaResult<void> LlamaContext::decode_embeddings(std::span<const float> values, std::size_t rows,
                                                  std::int32_t first_position, bool logits_for_last) {
  // A non-positive n_embd counts as width 0, so only an empty list can match then. With n_embd =
  // 1024, 3 rows need exactly 3072 floats; the check matters because llama_decode gets a bare
  // pointer and a row count, not the length.
  const std::size_t width = n_embd_ > 0 ? static_cast<std::size_t>(n_embd_) : 0;
  if (values.size() != rows * width) {
    return std::unexpected(LlamaError::call_failed("embeddings are " + std::to_string(values.size()) +
                                                   " floats, expected " + std::to_string(rows) + " x " +
                                                   std::to_string(n_embd_)));
  }
  return run_batch(runtime_.llama_handle(), context_, static_cast<std::int32_t>(rows), nullptr, values.data(),
                   first_position, logits_for_last);
}

// The span points into memory owned by the context and is not a copy, so it must not be kept
// across another decode or the context's release. This is why the method is private and its
// callers finish with the view before returning.
LlamaResult<std::span<const float>> LlamaContext::logits_view() const {
  auto get = llama_ffi::bind_llama_get_logits(runtime_.llama_handle());
  if (!get) return std::unexpected(std::move(get.error()));
  const float* values = (*get)(context_);
  if (values == nullptr) return std::unexpected(LlamaError::call_failed("llama_get_logits returned null"));
  // A non-positive vocabulary size gives an empty span, on which argmax returns 0 and argmax_among
  // fails.
  return std::span<const float>(values, n_vocab_ > 0 ? static_cast<std::size_t>(n_vocab_) : 0);
}

LlamaResult<std::vector<float>> LlamaContext::logits() const {
  auto view = logits_view();
  if (!view) return std::unexpected(std::move(view.error()));
  // Copied out so that the caller's list survives the next decode.
  return std::vector<float>(view->begin(), view->end());
}

LlamaResult<std::int32_t> LlamaContext::argmax() const {
  auto view = logits_view();
  if (!view) return std::unexpected(std::move(view.error()));
  return logits::argmax(*view);
}

LlamaResult<std::int32_t> LlamaContext::argmax_among(std::span<const std::int32_t> candidates) const {
  auto view = logits_view();
  if (!view) return std::unexpected(std::move(view.error()));
  return logits::argmax_among(*view, candidates);
}

// An error means the logits could not be read. A token outside the vocabulary is not an error: it
// comes back as a successful NaN, which callers must test for.
LlamaResult<float> LlamaContext::token_logprob(std::int32_t token) const {
  auto view = logits_view();
  if (!view) return std::unexpected(std::move(view.error()));
  return logits::token_logprob(*view, token);
}

LlamaResult<void> LlamaContext::clear_memory() {
  auto get_memory = llama_ffi::bind_function<void* (*)(void*)>(runtime_.llama_handle(), "llama_get_memory");
  auto clear = llama_ffi::bind_function<void (*)(void*, bool)>(runtime_.llama_handle(), "llama_memory_clear");
  // A failed lookup of either function, and a null memory handle below, are all reported under the
  // name llama_memory_clear.
  if (!get_memory || !clear) return std::unexpected(LlamaError::symbol_missing("llama_memory_clear"));
  void* memory = (*get_memory)(context_);
  if (memory == nullptr) return std::unexpected(LlamaError::symbol_missing("llama_memory_clear"));
  (*clear)(memory, true);
  return {};
}

// ---------------------------------------------------------------- VocabModel

VocabModel::VocabModel(VocabModel&& other) noexcept
    : runtime_(other.runtime_),
      model_(std::exchange(other.model_, nullptr)),
      n_embd_(other.n_embd_),
      vocab_only_honoured_(other.vocab_only_honoured_) {}

// Same order as in LlamaContext: free the old model through the old runtime, then take over the
// new one.
VocabModel& VocabModel::operator=(VocabModel&& other) noexcept {
  if (this != &other) {
    release();
    runtime_ = other.runtime_;
    model_ = std::exchange(other.model_, nullptr);
    n_embd_ = other.n_embd_;
    vocab_only_honoured_ = other.vocab_only_honoured_;
  }
  return *this;
}

VocabModel::~VocabModel() { release(); }

void VocabModel::release() noexcept { free_model(runtime_.llama_handle(), std::exchange(model_, nullptr)); }

// ---------------------------------------------------------------- LlamaModel

LlamaResult<LlamaContext> LlamaModel::load(const LlamaRuntime& runtime, const fs::path& gguf,
                                           const LlamaConfig& config, bool set_threads, std::uint32_t threads) {
  // Zero sizes are turned down before the library is touched.
  if (config.n_ctx == 0 || config.n_batch == 0 || config.n_seq_max == 0) {
    return std::unexpected(LlamaError::call_failed("n_ctx, n_batch and n_seq_max must be positive"));
  }
  std::error_code ec;
  // The error_code overload reports file system trouble as false instead of throwing, so a missing
  // file, a directory and an unreadable path all end as RuntimeNotFound with the path as message.
  if (!fs::is_regular_file(gguf, ec)) return std::unexpected(LlamaError::runtime_not_found(gguf.string()));
  void* llama = runtime.llama_handle();

  auto model_defaults = llama_ffi::bind_llama_model_default_params(llama);
  if (!model_defaults) return std::unexpected(std::move(model_defaults.error()));
  // Starting from the library's own defaults keeps valid every field that is not overwritten here;
  // only the GPU layer count is changed.
  ModelParamsBlock model_params = (*model_defaults)();
  write_i32(model_params.bytes, kModelParamsGpuLayers, config.n_gpu_layers);
  auto path = c_path(gguf);
  if (!path) return std::unexpected(std::move(path.error()));
  auto model = load_model_file(llama, *path, model_params);
  if (!model) return std::unexpected(std::move(model.error()));
  if (*model == nullptr) {
    return std::unexpected(LlamaError::call_failed("llama_model_load_from_file returned null for " + *path));
  }
  // From here on the context owns the model: every failure frees it.
  LlamaContext out{runtime, *model, nullptr};
  out.n_seq_max_ = config.n_seq_max;

  auto get_vocab = llama_ffi::bind_function<void* (*)(void*)>(llama, "llama_model_get_vocab");
  if (!get_vocab) return std::unexpected(std::move(get_vocab.error()));
  auto n_embd = llama_ffi::bind_function<std::int32_t (*)(void*)>(llama, "llama_model_n_embd");
  if (!n_embd) return std::unexpected(std::move(n_embd.error()));
  auto n_tokens = llama_ffi::bind_function<std::int32_t (*)(void*)>(llama, "llama_vocab_n_tokens");
  if (!n_tokens) return std::unexpected(std::move(n_tokens.error()));
  auto eos = llama_ffi::bind_function<std::int32_t (*)(void*)>(llama, "llama_vocab_eos");
  if (!eos) return std::unexpected(std::move(eos.error()));
  // The token count and the end-of-sequence id are read from the vocabulary handle, the embedding
  // width from the model itself.
  void* vocab = (*get_vocab)(out.model_);
  out.n_embd_ = (*n_embd)(out.model_);
  out.n_vocab_ = (*n_tokens)(vocab);
  out.eos_ = (*eos)(vocab);

  auto context_defaults = llama_ffi::bind_llama_context_default_params(llama);
  if (!context_defaults) return std::unexpected(std::move(context_defaults.error()));
  ContextParamsBlock block = (*context_defaults)();
  // The layout is detected on the untouched defaults, before apply_context_config writes into the
  // block, since those writes depend on knowing the layout. An unrecognised block stops the load.
  auto layout = detect_context_layout(block.bytes);
  if (!layout) return std::unexpected(LlamaError::call_failed(std::move(layout.error())));
  out.layout_ = *layout;
  apply_context_config(block.bytes, *layout, config, set_threads, threads);

  auto init = llama_ffi::bind_llama_init_from_model(llama);
  if (!init) return std::unexpected(std::move(init.error()));
  KvCacheType type = config.quantized_kv ? KvCacheType::Q8_0 : KvCacheType::F16;
  void* context = llama_ffi::init_context(*init, out.model_, block, *layout, type);
  // Only a refused Q8_0 cache earns a second attempt. When F16 was configured, or the retry also
  // returns null, the load fails and out frees the model.
  if (context == nullptr && type == KvCacheType::Q8_0) {
    log::warn("[ASR] Qwen decoder refused the {} KV cache on this device; retrying with F16",
              to_string(KvCacheType::Q8_0));
    type = KvCacheType::F16;
    context = llama_ffi::init_context(*init, out.model_, block, *layout, type);
  }
  if (context == nullptr) return std::unexpected(LlamaError::call_failed("llama_init_from_model returned null"));
  out.context_ = context;
  // Records the type that was really used, so after a fallback kv_type() says F16 although the
  // configuration asked for a quantized cache.
  out.kv_type_ = type;
  return out;
}

LlamaResult<VocabModel> LlamaModel::load_vocab_only(const LlamaRuntime& runtime, const fs::path& gguf) {
  std::error_code ec;
  if (!fs::is_regular_file(gguf, ec)) return std::unexpected(LlamaError::runtime_not_found(gguf.string()));
  void* llama = runtime.llama_handle();
  auto model_defaults = llama_ffi::bind_llama_model_default_params(llama);
  if (!model_defaults) return std::unexpected(std::move(model_defaults.error()));
  ModelParamsBlock params = (*model_defaults)();
  // No layers go to the GPU, so even a build that loads the full weights keeps them on the CPU.
  write_i32(params.bytes, kModelParamsGpuLayers, 0);
  const std::optional<std::size_t> flag = vocab_only_flag(params.bytes);
  // Taken before the flag is set, so the warning below shows the defaults with the layer count at
  // 0, not the changed byte.
  const std::string hex = model_params_hex(params.bytes);
  // When the flag's place cannot be determined, nothing is written and the load continues as a
  // full one.
  if (flag) params.bytes[*flag] = 1;
  auto path = c_path(gguf);
  if (!path) return std::unexpected(std::move(path.error()));
  auto model = load_model_file(llama, *path, params);
  if (!model) return std::unexpected(std::move(model.error()));
  if (*model == nullptr) {
    return std::unexpected(LlamaError::call_failed("llama_model_load_from_file (vocab) returned null for " + *path));
  }
  // Owned from here on, so a failed lookup of llama_model_n_embd still frees the model.
  VocabModel out{runtime, *model};
  auto n_embd = llama_ffi::bind_function<std::int32_t (*)(void*)>(llama, "llama_model_n_embd");
  if (!n_embd) return std::unexpected(std::move(n_embd.error()));
  out.n_embd_ = (*n_embd)(out.model_);
  // A width of 0 is taken as the sign that the library stopped after the vocabulary. Without a
  // known flag the request was never made, so the result is false whatever the width. Either way
  // the model is returned; a request not honoured only logs a warning.
  out.vocab_only_honoured_ = out.n_embd_ == 0 && flag.has_value();
  if (!out.vocab_only_honoured_) {
    log::warn(
        "[ASR] vocab-only load not honoured (layout_ok={}, n_embd={}, model params 24..80 = {}); the model is "
        "resident on the CPU",
        flag.has_value(), out.n_embd_, hex);
  }
  return out;
}

// ---------------------------------------------------------------- logits

namespace logits {

std::int32_t argmax(std::span<const float> values) noexcept {
  std::int32_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    // For {1, 3, 3} best moves to index 1 and stays there, as the equal value at 2 is not greater.
    if (values[i] > values[static_cast<std::size_t>(best)]) best = static_cast<std::int32_t>(i);
  }
  return best;
}

LlamaResult<std::int32_t> argmax_among(std::span<const float> values, std::span<const std::int32_t> candidates) {
  std::optional<std::int32_t> best;
  for (const std::int32_t id : candidates) {
    // Ids are checked before they index the list. With 4 values and candidates {7, 2, 0}, 7 is
    // skipped, 2 becomes the first best, and 0 replaces it only with a greater value.
    if (id < 0 || static_cast<std::size_t>(id) >= values.size()) continue;
    if (!best || values[static_cast<std::size_t>(id)] > values[static_cast<std::size_t>(*best)]) best = id;
  }
  // Also reached when candidates were given but every one was out of range.
  if (!best) return std::unexpected(LlamaError::call_failed("argmax_among: empty candidate set"));
  return *best;
}

float token_logprob(std::span<const float> values, std::int32_t token) noexcept {
  if (token < 0 || static_cast<std::size_t>(token) >= values.size()) return std::numeric_limits<float>::quiet_NaN();
  float max = -std::numeric_limits<float>::infinity();
  for (const float v : values) {
    if (!std::isnan(v) && v > max) max = v;
  }
  float sum = 0.0F;
  // Subtracting the maximum keeps finite logits from overflowing, as each exponent is then at most
  // 0; std::exp(1000) alone would be infinite in a float. For {1000, 1000} the sum is 1 + 1 = 2,
  // and either token gets 0 - ln 2, about -0.693.
  for (const float v : values) sum += std::exp(v - max);
  return values[static_cast<std::size_t>(token)] - max - std::log(sum);
}

}  // namespace logits

}  // namespace kavrel::inference::llama
