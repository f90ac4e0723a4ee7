#include "engine/host/runtime_handle.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/log/log.h"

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

runtime::Runtime* global() {
  if (runtime::Runtime* rt = runtime::g_engine_runtime.load()) return rt;
  // Built once, never destroyed: tasks spawned on it may outlive every engine. A failed build is
  // tried again by the next caller.
  static std::atomic<runtime::Runtime*> fallback{nullptr};
  if (runtime::Runtime* rt = fallback.load()) return rt;
  static std::mutex build_lock;
  std::lock_guard lock(build_lock);
  if (runtime::Runtime* rt = fallback.load()) return rt;
  runtime::RuntimeOptions o;
  o.name = "kavrel-fallback";
  o.worker_threads = 2;
  auto built = runtime::Runtime::create(std::move(o));
  if (!built) {
    log::error("[ENGINE] engine fallback runtime: {}", runtime::message(built.error()));
    return nullptr;
  }
  fallback.store(built->release());
  return fallback.load();
}

}  // namespace kavrel::host
