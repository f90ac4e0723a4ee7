#include "engine/inference/llama/mtmd_symbols.h"

#include <dlfcn.h>


namespace kavrel::inference::mtmd {

namespace {

template <class FnPtr>
std::expected<FnPtr, std::string> bind_as(void* handle, std::string_view name) {
  auto address = bind_symbol(handle, name);
  if (!address) return std::unexpected(std::move(address.error()));
  return reinterpret_cast<FnPtr>(*address);
}

}  // namespace

std::expected<void*, std::string> bind_symbol(void* handle, std::string_view name) {
  std::string_view bare = name;
  if (!bare.empty() && bare.back() == '\0') bare.remove_suffix(1);
  const std::string printable{bare.substr(0, bare.find('\0'))};
  if (bare.find('\0') != std::string_view::npos) {
    return std::unexpected(printable + ": symbol name contains an interior NUL byte");
  }
  if (handle == nullptr) {
    // A null handle would make dlsym search the whole process.
    return std::unexpected(printable + ": the multimodal library is not available (not opened)");
  }
  const std::string c_name{bare};
  // The loader's error state is per thread: clear it so that a null address
  // is told apart from a failed look-up.
  ::dlerror();
  void* address = ::dlsym(handle, c_name.c_str());
  if (address != nullptr) return address;
  const char* error = ::dlerror();
  if (error == nullptr) return address;
  return std::unexpected(printable + ": " + error);
}

std::expected<SupportAudioFn, std::string> bind_support_audio(void* handle) {
  return bind_as<SupportAudioFn>(handle, "mtmd_support_audio");
}

std::expected<GetOutputEmbdFn, std::string> bind_get_output_embd(void* handle) {
  return bind_as<GetOutputEmbdFn>(handle, "mtmd_get_output_embd");
}

std::expected<InputChunkGetTypeFn, std::string> bind_input_chunk_get_type(void* handle) {
  return bind_as<InputChunkGetTypeFn>(handle, "mtmd_input_chunk_get_type");
}

}  // namespace kavrel::inference::mtmd
