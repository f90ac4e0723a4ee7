#include "engine/capi/guards.h"

#include <string>

#include "core/runtime/runtime.h"
#include "engine/capi/runtime.h"
#include "engine/host/host_hooks.h"

namespace kavrel::capi {

namespace {
thread_local bool tls_in_create = false;
}  // namespace

std::optional<Failure> check_host_call(std::string_view fn) {
  if (host::host_call_depth() <= 0) return std::nullopt;
  return Failure{StatusCode::Engine,
                 std::string(fn) +
                     " was called inside a host call; a host-call handler may call only the always-safe functions "
                     "(invoke_async, the setters, the pushes): answer, then make the call from another thread"};
}

std::optional<Failure> check_blocking_call(std::string_view fn) {
  const runtime::Runtime* rt = runtime_if_created();
  if (rt && rt->in_runtime())
    return Failure{StatusCode::Engine,
                   std::string(fn) +
                       " blocks and was called on an async runtime thread (a library callback delivered there, or "
                       "the host's own runtime); call it from another thread"};
  return check_host_call(fn);
}

CreateFlag::~CreateFlag() {
  if (held_) tls_in_create = false;
}

std::optional<Failure> CreateFlag::acquire() {
  if (tls_in_create)
    return Failure{StatusCode::Engine,
                   "kavrel_sdk_engine_create was called from a callback of another create on the same thread; call "
                   "it from another thread"};
  tls_in_create = true;
  held_ = true;
  return std::nullopt;
}

}  // namespace kavrel::capi
