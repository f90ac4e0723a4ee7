#include "engine/host/runtime_handle.h"

#include <atomic>
#include <memory>

#include "core/fs/private_dir.h"
#include "core/runtime/runtime.h"
#include "platform/paths/paths.h"

namespace kavrel::runtime {

namespace {
std::atomic<Runtime*> g_engine_runtime{nullptr};
}  // namespace

void install_engine_handle(Runtime& rt) {
  Runtime* expected = nullptr;
  g_engine_runtime.compare_exchange_strong(expected, &rt);
}

std::filesystem::path app_support_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  std::filesystem::path base = paths ? paths->data_dir : std::filesystem::path(".") / "kavrel";
  (void)fs::create_dirs_private(base);
  return base / "audio_mute.json";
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
