#pragma once
// Small lookups the Qwen3-ASR loader and the tier decision share: where the
// llama.cpp libraries are on this machine, where the application's own copy
// of the standard model lies, which ONNX Runtime provider the Qwen3-ASR
// encoder sessions use, and the resource resolver those lookups go through.
//
// The llama.cpp runtime folder is the first of:
//   1. the voice runtime folder (the stored folder of "runtime/llama-vulkan-tts")
//      when it holds both libllama and libmtmd;
//   2. the running executable's folder, then its parent, then the
//      application's own llama.cpp folder, the first that holds libllama:
//      installed, <prefix>/lib/kavrel/runtime/llama (prefix = the folder above
//      bin/); in a development build, the bootstrap's llama.cpp package;
//   3. the folder of the resource "runtime/llama-metal", unchecked.
// A library is found under its plain name ("libllama.so") or under the
// versioned name the llama.cpp package ships ("libllama.v0.9.0.so").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/resources/resource_resolver.h"

namespace kavrel::asr::qwen::loader {

inline constexpr std::string_view kLlamaLibraryStem = "llama";
inline constexpr std::string_view kMtmdLibraryStem = "mtmd";
inline constexpr std::string_view kGgmlLibraryStem = "ggml";

inline constexpr std::string_view kVoiceRuntimeResource = "runtime/llama-vulkan-tts";
inline constexpr std::string_view kMetalRuntimeResource = "runtime/llama-metal";
inline constexpr std::string_view kAppSmallModelResource = "asr/qwen3-asr-0_6b-fp16";
inline constexpr std::string_view kSmallProjectorResource = "asr/qwen3-asr-0_6b-mmproj";

// The library file of `stem` in `dir`: "lib<stem>.so" when that is a regular
// file (links followed), else the first "lib<stem>.v<version>.so" by name; none
// when neither exists or the folder cannot be read.
std::optional<std::filesystem::path> llama_library_file(const std::filesystem::path& dir, std::string_view stem);

// Where the lookups look. The process's own roots come from its executable and
// the folders start-up installs; tests install theirs.
struct LookupRoots {
  // The application's shipped resources ("<prefix>/share/kavrel"); none when
  // the engine does not run inside an installed application.
  std::optional<std::filesystem::path> bundle_resources;
  // The running executable; empty when it cannot be had.
  std::filesystem::path executable;
  // The application's own llama.cpp folder; none: not known.
  std::optional<std::filesystem::path> app_llama_dir;
};
LookupRoots process_lookup_roots();
// None: the process's roots (the default).
void set_lookup_roots(std::optional<LookupRoots> roots);
LookupRoots lookup_roots();

// A resolver over the storage folders start-up installed (model_select::set_storage_dirs),
// or the process's own folders when none were installed, and the bundle's resources.
resources::ResourceResolver resource_resolver();

// The folder search above, with every input given.
struct RuntimeSearch {
  std::optional<std::filesystem::path> voice_runtime_dir;
  std::filesystem::path executable;  // empty: unknown
  std::optional<std::filesystem::path> app_llama_dir;
  std::filesystem::path metal_dir;
};
std::filesystem::path find_llama_runtime_dir(const RuntimeSearch& search);

// Always a folder; it may not hold the libraries. A folder installed with
// set_llama_runtime_dir wins over the search (the session tests use it).
std::filesystem::path llama_runtime_dir();
void set_llama_runtime_dir(std::optional<std::filesystem::path> dir);
// The folder of the resource "runtime/llama-metal" (the resolver's install path).
std::filesystem::path llama_metal_dir();
// The stored folder of "runtime/llama-vulkan-tts", when it exists.
std::optional<std::filesystem::path> voice_gpu_runtime_dir();
// The role-layout copy of "asr/qwen3-asr-0_6b-fp16" under the bundle's
// resources when it exists, else its legacy place <resources>/models/asr/...;
// none outside an installed application.
std::optional<std::filesystem::path> app_small_model_dir();

// The provider of the Qwen3-ASR ONNX sessions: "directml" when a GPU is
// available, the speech library can use DirectML and the GPU validation
// verdict is pass or unknown; "cpu" otherwise. When only the verdict holds it
// back, a WARN notice is logged once per process.
enum class GpuVerdict : std::uint8_t { fail = 0, pass = 1, unknown = 2 };
struct ProviderInputs {
  bool gpu_available = false;
  bool sherpa_dml_capable = false;
  GpuVerdict verdict = GpuVerdict::unknown;
  std::string failure_text;
};
std::string_view qwen_onnx_provider(const ProviderInputs& inputs);
std::string_view qwen_onnx_provider();

}  // namespace kavrel::asr::qwen::loader
