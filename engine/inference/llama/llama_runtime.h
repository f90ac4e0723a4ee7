#pragma once
// Opening a llama.cpp build at run time. The engine never links llama.cpp nor
// includes its headers: it opens the ggml and llama libraries of a runtime
// folder, looks every entry point up by name and calls it through a plain
// function pointer.
//
// Libraries open only from the engine's own install (read-only for the user)
// or from a copy in the data folder that matches the seal the resource store
// wrote when it installed it; any other folder is refused before it is opened.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inference/llama/llama_error.h"

namespace kavrel::inference::llama {

// Where runtime libraries may come from.
struct RuntimeTrust {
  // Folders of the engine's install: a runtime folder at or below one of them
  // opens as it is.
  std::vector<std::filesystem::path> install_dirs;
  // The data folder: a runtime folder below it opens only when its sealed
  // install matches its seal. Empty: nothing below a data folder is trusted.
  std::filesystem::path store_root;

  // The install's runtime folder and the data folder of this process
  // (platform paths); empty when they do not resolve.
  static RuntimeTrust from_process();
};

// Opening a runtime folder or a library in it: the file itself (canonical) to
// open, or RuntimeNotFound. `file` must be a regular file below `folder`.
LlamaResult<std::filesystem::path> trusted_library(const RuntimeTrust& trust, const std::filesystem::path& file);

// The two library handles of one opened build, shared by every model and
// context made from it; the last holder closes ggml and then llama.
class LlamaRuntime {
 public:
  [[nodiscard]] void* ggml_handle() const noexcept;
  [[nodiscard]] void* llama_handle() const noexcept;
  [[nodiscard]] const std::filesystem::path& folder() const noexcept;
  // Holders of this build (this one included); for tests of the release order.
  [[nodiscard]] long use_count() const noexcept { return libraries_.use_count(); }

  struct Libraries;
  explicit LlamaRuntime(std::shared_ptr<const Libraries> libraries) : libraries_(std::move(libraries)) {}

 private:
  std::shared_ptr<const Libraries> libraries_;
};

// The parameter blocks passed by value: large enough for every supported
// build's structure, filled from the library's own defaults.
struct ModelParamsBlock {
  alignas(8) std::uint8_t bytes[152];
};
struct ContextParamsBlock {
  alignas(8) std::uint8_t bytes[256];
};

namespace llama_ffi {

// The library names in a runtime folder: the plain name, else the first
// versioned one ("libllama.v0.9.0.so") as the bundled package ships them.
inline constexpr std::string_view kGgmlLibrary = "libggml.so";
inline constexpr std::string_view kLlamaLibrary = "libllama.so";
std::filesystem::path library_in(const std::filesystem::path& folder, std::string_view plain_name);

// The entry point `name` of `handle`, looked up with dlsym after clearing the
// loader's error state. A failed look-up, or one that resolves to a null
// address, is SymbolMissing "<name>: <loader text>".
LlamaResult<void*> bind_symbol(void* handle, std::string_view name);

// bind_symbol as a typed function pointer.
template <class FnPtr>
LlamaResult<FnPtr> bind_function(void* handle, std::string_view name) {
  auto address = bind_symbol(handle, name);
  if (!address) return std::unexpected(std::move(address.error()));
  return reinterpret_cast<FnPtr>(*address);
}

// llama_sampler_chain_init's one record, passed by value.
struct SamplerChainParams {
  bool no_perf;  // no performance counters
};

using ModelDefaultParamsFn = ModelParamsBlock (*)();
using ModelLoadFromFileFn = void* (*)(const char* path, ModelParamsBlock params);
using ContextDefaultParamsFn = ContextParamsBlock (*)();
using InitFromModelFn = void* (*)(void* model, ContextParamsBlock params);
using GetLogitsFn = float* (*)(void* context);
using SamplerSampleFn = std::int32_t (*)(void* sampler, void* context, std::int32_t index);
using GetEmbeddingsIthFn = float* (*)(void* context, std::int32_t index);

LlamaResult<ModelDefaultParamsFn> bind_llama_model_default_params(void* llama);
LlamaResult<ModelLoadFromFileFn> bind_llama_model_load_from_file(void* llama);
LlamaResult<ContextDefaultParamsFn> bind_llama_context_default_params(void* llama);
LlamaResult<InitFromModelFn> bind_llama_init_from_model(void* llama);
LlamaResult<GetLogitsFn> bind_llama_get_logits(void* llama);
LlamaResult<SamplerSampleFn> bind_llama_sampler_sample(void* llama);
LlamaResult<GetEmbeddingsIthFn> bind_llama_get_embeddings_ith(void* llama);

// Opens the ggml and llama libraries of `runtime_dir` (lazy binding, local
// symbols), loads ggml's backend plugins from the folder and initialises the
// llama backend. The first overload trusts this process's install and data
// folder (RuntimeTrust::from_process).
LlamaResult<LlamaRuntime> load_runtime(const std::filesystem::path& runtime_dir);
LlamaResult<LlamaRuntime> load_runtime(const std::filesystem::path& runtime_dir, const RuntimeTrust& trust);

// ggml reports a GPU device; false also when the look-up fails.
bool has_gpu_device(const LlamaRuntime& runtime);

// Decoding threads for `processors` processors: a quarter of them, within 2..4,
// but never more than half of them (at least 1); 2 when the count is unknown
// (0). ggml's workers spin at every barrier of a graph, so a worker that shares
// its core with another (a second worker, the engine's other stages, the game)
// makes every barrier wait for the scheduler: on one processor two workers took
// a sentence from about 1 s to over 3 minutes, on two a tenth of the speed.
std::uint32_t threads_for(unsigned processors);

// threads_for() the processors available to this process.
std::uint32_t default_threads();

}  // namespace llama_ffi

}  // namespace kavrel::inference::llama
