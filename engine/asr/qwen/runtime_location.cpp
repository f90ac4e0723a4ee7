/*
 * Works out where the recognition finds its llama.cpp libraries and bundled model, and which
 * provider its ONNX sessions use. Lookups start from a LookupRoots value, either installed by a
 * caller or computed once from the process, and stored folders are reached through a resolver
 * built on those roots. The installed roots and the runtime folder override share one mutex, which
 * is released before a search begins because the search takes it again. For the runtime folder and
 * the provider, one function gathers the inputs and another decides from the inputs it is given.
 */
#include "engine/asr/qwen/runtime_location.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/fs/file_kind.h"
#include "core/log/log.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/inference/gpu/gpu_validation.h"
#include "engine/inference/gpu/providers.h"
#include "engine/models/roles.h"
#include "platform/paths/paths.h"

namespace kavrel::asr::qwen::loader {

namespace {

namespace fs = std::filesystem;

// Both optionals are read and written under the lock. An empty one means that the value is worked
// out instead of taken from here.
struct LocationState {
  std::mutex lock;
  std::optional<LookupRoots> roots;
  std::optional<fs::path> runtime_override;
};

LocationState& location_state() {
  // Created on first use, so it does not depend on the initialisation order of other globals.
  static LocationState s;
  return s;
}

// "v" followed by at least one character, the versioned middle of "lib<stem>.v<version>.so".
bool versioned_name(std::string_view name, std::string_view stem) {
  const std::string head = "lib" + std::string(stem) + ".v";
  // The 3 is the length of ".so", and the strict comparison demands a version: for the stem
  // "llama", "libllama.v.so" has exactly 10 + 3 characters and is refused, while
  // "libllama.v0.9.0.so" passes.
  return name.size() > head.size() + 3 && name.starts_with(head) && name.ends_with(".so");
}

// A bare root such as "/" has no relative part, so climbing stops there.
bool path_has_parent(const fs::path& p) { return p.has_relative_path() && p.parent_path() != p; }

resources::ResourceKey key_of(std::string_view id) {
  // The ids passed here are constants with a "/".
  auto key = resources::ResourceKey::parse(id);
  return key ? *key : resources::ResourceKey{std::string(id), std::string()};
}

}  // namespace

std::optional<fs::path> llama_library_file(const fs::path& dir, std::string_view stem) {
  const fs::path plain = dir / ("lib" + std::string(stem) + ".so");
  if (kavrel::fs::is_file(plain)) return plain;
  std::error_code ec;
  // With the error code, a missing or unreadable folder gives none instead of throwing.
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> versioned;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (versioned_name(name, stem) && kavrel::fs::is_file(it->path())) versioned.push_back(it->path());
  }
  if (versioned.empty()) return std::nullopt;
  // Directory order is unspecified, so sorting makes the choice repeatable. The order is that of
  // text, not of version numbers: "libllama.v0.10.0.so" comes before "libllama.v0.9.0.so".
  std::ranges::sort(versioned);
  return versioned.front();
}

LookupRoots process_lookup_roots() {
  const platform::PathEnv env = platform::PathEnv::from_process();
  LookupRoots roots;
  roots.executable = env.executable;
  if (auto paths = platform::resolve_paths(env)) {
    // A build tree leaves bundle_resources empty, which makes app_small_model_dir return none.
    if (paths->from_build_tree) {
#if defined(KAVREL_QWEN_BUILD_LLAMA_DIR)
      roots.app_llama_dir = fs::path(KAVREL_QWEN_BUILD_LLAMA_DIR);
#endif
    } else {
      if (!paths->resources_dir.empty()) roots.bundle_resources = paths->resources_dir;
      if (!paths->runtime_dir.empty()) roots.app_llama_dir = paths->runtime_dir / "llama";
    }
  } else if (!env.executable.empty()) {
    // No data folder can be had; the installed layout still follows from the executable.
    roots.app_llama_dir = env.executable.parent_path().parent_path() / "lib" / "kavrel" / "runtime" / "llama";
  }
  return roots;
}

void set_lookup_roots(std::optional<LookupRoots> roots) {
  std::lock_guard lock(location_state().lock);
  location_state().roots = std::move(roots);
}

LookupRoots lookup_roots() {
  {
    std::lock_guard lock(location_state().lock);
    // Returned as a copy made under the lock, so a later set_lookup_roots cannot change what the
    // caller holds.
    if (location_state().roots) return *location_state().roots;
  }
  // Computed once, on the first call that finds no installed roots; later changes to the
  // environment are not seen.
  static const LookupRoots process = process_lookup_roots();
  return process;
}

resources::ResourceResolver resource_resolver() {
  auto dirs = model_select::storage_dirs();
  if (!dirs) dirs = storage::storage_dirs(platform::PathEnv::from_process());
  resources::ResourceResolver::Roots roots;
  roots.store_root = dirs->data_dir;
  roots.content_root = dirs->content_root;
  // Going through lookup_roots lets installed roots reach the resolver too. It is built anew on
  // each call, so a change of roots takes effect at the next lookup.
  roots.bundle_dir = lookup_roots().bundle_resources;
  return resources::ResourceResolver(std::move(roots));
}

fs::path find_llama_runtime_dir(const RuntimeSearch& search) {
  // Both libraries are required here; a voice folder with only one of them is passed over.
  if (search.voice_runtime_dir && llama_library_file(*search.voice_runtime_dir, kLlamaLibraryStem) &&
      llama_library_file(*search.voice_runtime_dir, kMtmdLibraryStem))
    return *search.voice_runtime_dir;
  // The application's own folder is tried only inside this branch, so an empty executable leads
  // straight to metal_dir.
  if (!search.executable.empty()) {
    std::vector<fs::path> candidates;
    // For /opt/app/bin/kavrel the candidates are /opt/app/bin, /opt/app and then the application's
    // folder.
    if (path_has_parent(search.executable)) {
      const fs::path folder = search.executable.parent_path();
      candidates.push_back(folder);
      if (path_has_parent(folder)) candidates.push_back(folder.parent_path());
    }
    if (search.app_llama_dir) candidates.push_back(*search.app_llama_dir);
    for (const auto& c : candidates)
      if (llama_library_file(c, kLlamaLibraryStem)) return c;
  }
  return search.metal_dir;
}

void set_llama_runtime_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(location_state().lock);
  location_state().runtime_override = std::move(dir);
}

fs::path llama_runtime_dir() {
  {
    // The inner block must end before the search: lookup_roots locks the same mutex, which is not
    // recursive, so holding it here would deadlock.
    std::lock_guard lock(location_state().lock);
    if (location_state().runtime_override) return *location_state().runtime_override;
  }
  const LookupRoots roots = lookup_roots();
  RuntimeSearch search;
  search.voice_runtime_dir = voice_gpu_runtime_dir();
  search.executable = roots.executable;
  search.app_llama_dir = roots.app_llama_dir;
  search.metal_dir = llama_metal_dir();
  return find_llama_runtime_dir(search);
}

fs::path llama_metal_dir() { return resource_resolver().path_for(key_of(kMetalRuntimeResource)); }

std::optional<fs::path> voice_gpu_runtime_dir() {
  return resource_resolver().resolve(key_of(kVoiceRuntimeResource), "");
}

std::optional<fs::path> app_small_model_dir() {
  const auto resources = lookup_roots().bundle_resources;
  if (!resources) return std::nullopt;
  const auto key = key_of(kAppSmallModelResource);
  // With resources in /opt/app/share/kavrel this is
  // /opt/app/share/kavrel/models/asr/qwen3-asr-0_6b-fp16.
  const fs::path legacy = *resources / "models" / key.category / key.name;
  return storage::roles::resolve_existing(*resources, kAppSmallModelResource, legacy);
}

std::string_view qwen_onnx_provider(const ProviderInputs& in) {
  const bool capable = in.gpu_available && in.sherpa_dml_capable;
  // An unknown verdict does not hold DirectML back; only a recorded failure does.
  if (capable && in.verdict != GpuVerdict::fail) return "directml";
  if (capable) {
    // The flag is shared by all calls, so only the first failure text is logged. A machine that is
    // not capable gets "cpu" without a notice.
    static std::once_flag notice;
    std::call_once(notice, [&] {
      log::warn("[ASR] Qwen3-ASR ONNX sessions stay on the CPU: the GPU validation failed on this machine ({})",
                in.failure_text);
    });
  }
  return "cpu";
}

std::string_view qwen_onnx_provider() {
  ProviderInputs in;
  in.gpu_available = inference::providers::gpu_available();
  in.sherpa_dml_capable = inference::providers::sherpa_dml_capable();
  const auto [text, state] = inference::cached_verdict();
  // Every state other than pass and fail maps to unknown, and so still permits DirectML.
  in.verdict = state == inference::VerdictState::pass   ? GpuVerdict::pass
               : state == inference::VerdictState::fail ? GpuVerdict::fail
                                                        : GpuVerdict::unknown;
  in.failure_text = text;
  return qwen_onnx_provider(in);
}

}  // namespace kavrel::asr::qwen::loader
