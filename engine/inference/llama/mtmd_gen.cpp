/*
 * Loads the multimodal shared library from a runtime folder and hands it out as a shared handle. A
 * missing file, a refused trust check and a loader failure each end in an error, and no handle is
 * made.
 */
#include "engine/inference/llama/mtmd_gen.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

#include "engine/inference/llama/mtmd_context.h"

namespace kavrel::inference::llama::mtmd_gen {

namespace fs = std::filesystem;

LlamaResult<MtmdLibrary> open_library(const fs::path& runtime_folder, const RuntimeTrust& trust) {
  const fs::path library_path = runtime_folder / kMtmdLibrary;
  std::error_code ec;
  if (!fs::is_regular_file(library_path, ec)) {
    return std::unexpected(LlamaError::runtime_not_found(library_path.string()));
  }
  auto file = trusted_library(trust, library_path);
  if (!file) return std::unexpected(std::move(file.error()));
  ::dlerror();
  void* handle = ::dlopen(file->c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(LlamaError::runtime_not_found(library_path.string() + ": " +
                                                         (why != nullptr ? why : "unknown loader error")));
  }
  // The null handle was ruled out above, so dlclose gets a real one. Function pointers bound from
  // it are valid only while a holder remains.
  return MtmdLibrary{handle, [](void* h) { ::dlclose(h); }};
}

}  // namespace kavrel::inference::llama::mtmd_gen
