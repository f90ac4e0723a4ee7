#include "engine/host/runtime_handle.h"

#include <atomic>
#include <memory>

#include "core/fs/private_dir.h"
#include "core/runtime/runtime.h"

namespace kavrel::runtime {

namespace {
std::atomic<Runtime*> g_engine_runtime{nullptr};
}  // namespace

void install_engine_handle(Runtime& rt) {
  Runtime* expected = nullptr;
  g_engine_runtime.compare_exchange_strong(expected, &rt);
}

std::expected<std::filesystem::path, platform::PathsError> audio_mute_path(const platform::PathEnv& env) {
  auto paths = platform::resolve_paths(env);
  if (!paths) return std::unexpected(std::move(paths.error()));
  static_cast<void>(fs::create_dirs_private(paths->data_dir));
  return paths->data_dir / "audio_mute.json";
}

}  // namespace kavrel::runtime

namespace kavrel::host {

runtime::Runtime& global() {
  if (runtime::Runtime* rt = runtime::g_engine_runtime.load()) return *rt;
  // Built once, never destroyed: tasks spawned on it may outlive every engine.
  static runtime::Runtime& fallback = runtime::Runtime::create_for_process(
      [] {
        runtime::RuntimeOptions o;
        o.name = "kavrel-fallback";
        o.worker_threads = 2;
        return o;
      }(), "engine fallback runtime");
  return fallback;
}

}  // namespace kavrel::host
