/*
 * Turns a runtime folder into a shared pair of open ggml and llama handles. load_runtime picks the
 * two files, passes both through trusted_library, opens them, lets ggml load its backends and then
 * initialises llama; a failure at any required step returns an error and closes what was already
 * open. The bind functions look symbols up in those handles on request and cache nothing, so a
 * bound pointer is usable only while some LlamaRuntime copy keeps the libraries open.
 */
#include "engine/inference/llama/llama_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <system_error>

#include "core/runtime/cores.h"
#include "engine/models/integrity.h"
#include "platform/paths/paths.h"

namespace kavrel::inference::llama {

namespace fs = std::filesystem;

// Owns both handles and closes them once. Copying is deleted because two owners would each call
// dlclose on the same handle; the null checks let a half-opened build be destroyed when
// load_runtime fails midway.
struct LlamaRuntime::Libraries {
  void* ggml = nullptr;
  void* llama = nullptr;
  fs::path folder;

  Libraries() = default;
  Libraries(const Libraries&) = delete;
  Libraries& operator=(const Libraries&) = delete;
  ~Libraries() {
    if (ggml != nullptr) ::dlclose(ggml);
    if (llama != nullptr) ::dlclose(llama);
  }
};

void* LlamaRuntime::ggml_handle() const noexcept { return libraries_ ? libraries_->ggml : nullptr; }
void* LlamaRuntime::llama_handle() const noexcept { return libraries_ ? libraries_->llama : nullptr; }
const fs::path& LlamaRuntime::folder() const noexcept {
  // folder() returns a reference, so the fallback for a moved-from runtime must outlive the call;
  // a local path would dangle.
  static const fs::path none;
  return libraries_ ? libraries_->folder : none;
}

// When the paths do not resolve, both fields stay empty and trusted_library then refuses every
// file.
RuntimeTrust RuntimeTrust::from_process() {
  RuntimeTrust trust;
  if (auto paths = platform::resolve_paths(platform::PathEnv::from_process())) {
    if (!paths->runtime_dir.empty()) trust.install_dirs.push_back(paths->runtime_dir);
    trust.store_root = paths->data_dir;
  }
  return trust;
}

namespace {

// Compares whole path components, not characters: root /a/run contains /a/run/libggml.so but not
// /a/run2/libggml.so. Both paths must already be canonical, since ".." and links are not resolved
// here.
bool is_within(const fs::path& root, const fs::path& file) {
  if (root.empty()) return false;
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  (void)f;
  return r == root.end();
}

// A path that cannot be resolved becomes empty, which the callers treat as a refusal.
fs::path canonical_or_empty(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? fs::path{} : out;
}

std::string loader_text() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string{text} : std::string{"unknown loader error"};
}

void* open_library(const fs::path& file) {
  ::dlerror();
  return ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

}  // namespace

// Install folders are tried first and need no seal; a file below the store must also pass
// verify_sealed_file. The resolved path is returned so that the caller opens the very path that
// was judged, not a link leading to it.
LlamaResult<fs::path> trusted_library(const RuntimeTrust& trust, const fs::path& file) {
  const fs::path resolved = canonical_or_empty(file);
  if (resolved.empty()) return std::unexpected(LlamaError::runtime_not_found(file.string()));
  for (const fs::path& dir : trust.install_dirs) {
    if (is_within(canonical_or_empty(dir), resolved)) return resolved;
  }
  const fs::path store = trust.store_root.empty() ? fs::path{} : canonical_or_empty(trust.store_root);
  if (is_within(store, resolved)) {
    auto sealed = models::integrity::verify_sealed_file(store, resolved);
    if (!sealed) return std::unexpected(LlamaError::runtime_not_found(file.string() + ": " + sealed.error().text()));
    return resolved;
  }
  return std::unexpected(LlamaError::runtime_not_found(
      file.string() + ": not in the engine's install nor a sealed copy in its data folder"));
}

namespace llama_ffi {

// When nothing matches, the plain path is still returned, so load_runtime's regular-file check
// fails with a readable name.
fs::path library_in(const fs::path& folder, std::string_view plain_name) {
  const fs::path plain = folder / plain_name;
  std::error_code ec;
  if (fs::exists(plain, ec)) return plain;
  // "libllama.so" -> "libllama.v<version>.so"
  std::string_view stem = plain_name.substr(0, plain_name.rfind(".so"));
  const std::string prefix = std::string{stem} + ".v";
  std::vector<fs::path> versioned;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".so")) versioned.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. The order is that of
  // text, not of version numbers.
  std::sort(versioned.begin(), versioned.end());
  return versioned.empty() ? plain : versioned.front();
}

LlamaResult<void*> bind_symbol(void* handle, std::string_view name) {
  // The name is cut at its first nul, if it has one, so the error text shows exactly what dlsym
  // was asked for.
  const std::string c_name{name.substr(0, name.find('\0'))};
  if (handle == nullptr) {
    // A null handle would make dlsym search the whole process.
    return std::unexpected(LlamaError::symbol_missing(c_name + ": the library is not open"));
  }
  ::dlerror();
  void* address = ::dlsym(handle, c_name.c_str());
  if (address != nullptr) return address;
  const char* error = ::dlerror();
  return std::unexpected(LlamaError::symbol_missing(
      c_name + ": " + (error != nullptr ? std::string{error} : std::string{"resolved to a null address"})));
}

LlamaResult<ModelDefaultParamsFn> bind_llama_model_default_params(void* llama) {
  return llama_ffi::bind_function<ModelDefaultParamsFn>(llama, "llama_model_default_params");
}
LlamaResult<ModelLoadFromFileFn> bind_llama_model_load_from_file(void* llama) {
  return llama_ffi::bind_function<ModelLoadFromFileFn>(llama, "llama_model_load_from_file");
}
LlamaResult<ContextDefaultParamsFn> bind_llama_context_default_params(void* llama) {
  return llama_ffi::bind_function<ContextDefaultParamsFn>(llama, "llama_context_default_params");
}
LlamaResult<InitFromModelFn> bind_llama_init_from_model(void* llama) {
  return llama_ffi::bind_function<InitFromModelFn>(llama, "llama_init_from_model");
}
LlamaResult<GetLogitsFn> bind_llama_get_logits(void* llama) { return llama_ffi::bind_function<GetLogitsFn>(llama, "llama_get_logits"); }
LlamaResult<SamplerSampleFn> bind_llama_sampler_sample(void* llama) {
  return llama_ffi::bind_function<SamplerSampleFn>(llama, "llama_sampler_sample");
}
LlamaResult<GetEmbeddingsIthFn> bind_llama_get_embeddings_ith(void* llama) {
  return llama_ffi::bind_function<GetEmbeddingsIthFn>(llama, "llama_get_embeddings_ith");
}

LlamaResult<LlamaRuntime> load_runtime(const fs::path& runtime_dir) {
  return load_runtime(runtime_dir, RuntimeTrust::from_process());
}

LlamaResult<LlamaRuntime> load_runtime(const fs::path& runtime_dir, const RuntimeTrust& trust) {
  const fs::path ggml_path = library_in(runtime_dir, kGgmlLibrary);
  const fs::path llama_path = library_in(runtime_dir, kLlamaLibrary);
  std::error_code ec;
  if (!fs::is_regular_file(ggml_path, ec)) return std::unexpected(LlamaError::runtime_not_found(ggml_path.string()));
  if (!fs::is_regular_file(llama_path, ec)) return std::unexpected(LlamaError::runtime_not_found(llama_path.string()));
  // Both files are judged before either is opened, because dlopen already runs a library's
  // initialisers.
  auto ggml_file = trusted_library(trust, ggml_path);
  if (!ggml_file) return std::unexpected(std::move(ggml_file.error()));
  auto llama_file = trusted_library(trust, llama_path);
  if (!llama_file) return std::unexpected(std::move(llama_file.error()));

  // From here on every early return destroys this object, which closes whichever handles are set.
  auto libraries = std::make_shared<LlamaRuntime::Libraries>();
  libraries->folder = runtime_dir;
  libraries->ggml = open_library(*ggml_file);
  if (libraries->ggml == nullptr) {
    return std::unexpected(LlamaError::runtime_not_found(ggml_path.string() + ": " + loader_text()));
  }
  // This entry point is optional: without it the plugin step is skipped and loading goes on.
  if (auto load_all = llama_ffi::bind_function<void (*)(const char*)>(libraries->ggml, "ggml_backend_load_all_from_path")) {
    std::string dir = runtime_dir.string();
    // c_str() would end at an embedded nul and name a different folder.
    if (dir.find('\0') != std::string::npos) dir.clear();
    (*load_all)(dir.c_str());
  }
  libraries->llama = open_library(*llama_file);
  if (libraries->llama == nullptr) {
    return std::unexpected(LlamaError::runtime_not_found(llama_path.string() + ": " + loader_text()));
  }
  auto init = llama_ffi::bind_function<void (*)()>(libraries->llama, "llama_backend_init");
  if (!init) return std::unexpected(std::move(init.error()));
  (*init)();
  return LlamaRuntime{std::move(libraries)};
}

// Asks the backends registered so far, so the answer depends on load_runtime having loaded ggml's
// plugins. A moved-from runtime gives a null handle, which bind_symbol refuses, hence false.
bool has_gpu_device(const LlamaRuntime& runtime) {
  auto by_type = llama_ffi::bind_function<void* (*)(int)>(runtime.ggml_handle(), "ggml_backend_dev_by_type");
  if (!by_type) return false;
  constexpr int kGpuDeviceType = 1;
  return (*by_type)(kGpuDeviceType) != nullptr;
}

std::uint32_t threads_for(unsigned processors) {
  if (processors == 0) return 2;
  // The half-of-processors cap wins over the lower bound of 2. With 2 processors the quarter is 0,
  // clamped to 2, and the cap of 1 gives 1; 8 gives min(2, 4) = 2; 12 gives 3; 16 and above give
  // 4.
  return std::min(std::clamp(processors / 4U, 2U, 4U), std::max(processors / 2U, 1U));
}

std::uint32_t default_threads() { return threads_for(runtime::available_cores()); }

}  // namespace llama_ffi

}  // namespace kavrel::inference::llama
