#pragma once
// A blocking job (file or network work) on the runtime's pool, awaited.

#include <boost/asio/awaitable.hpp>

#include "core/runtime/runtime.h"

namespace kavrel::client::training_sample::detail {

template <class F>
boost::asio::awaitable<void> on_pool(runtime::Runtime& rt, F f) {
  auto handle = rt.spawn_blocking(std::move(f));
  auto joined = co_await handle.async_join();
  (void)joined;
}

}  // namespace kavrel::client::training_sample::detail
