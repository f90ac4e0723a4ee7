#include "engine/capi/runtime.h"

#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime/allocator.h"
#include "core/runtime/runtime.h"

namespace kavrel::capi {

namespace {
std::atomic<runtime::Runtime*> g_runtime{nullptr};
}  // namespace

std::expected<runtime::Runtime*, std::string> ensure_runtime() {
  if (runtime::Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  static std::mutex create_lock;
  std::lock_guard lock(create_lock);
  if (runtime::Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  // Large blocks mapped on their own and unmapped when freed, before the engine's threads exist.
  runtime::use_engine_allocator_setting();
  runtime::RuntimeOptions o;
  o.name = "kavrel-sdk";
  o.worker_threads = 4;
  auto created = runtime::Runtime::create(std::move(o));
  if (!created) return std::unexpected("the kavrel-sdk task runtime cannot be started: " +
                                       std::string(runtime::message(created.error())));
  // Never destroyed: engines, their work and the hooks may be in use until the process ends.
  runtime::Runtime* rt = created->release();
  // The runtime's I/O reactor (an epoll, an eventfd and a timerfd) is made with its first timer.
  // Made here, before the first engine is handed out, it is part of what the process keeps from
  // the start instead of appearing whenever some engine's work first waits on a timer.
  { boost::asio::steady_timer reactor_made(rt->executor()); }
  g_runtime.store(rt, std::memory_order_release);
  return rt;
}

runtime::Runtime* runtime_if_created() noexcept { return g_runtime.load(std::memory_order_acquire); }

}  // namespace kavrel::capi
