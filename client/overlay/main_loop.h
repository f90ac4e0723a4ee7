#pragma once
// Window work that must run on the main loop, asked for from any thread.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/app_handle/app_handle.h"

namespace kavrel::client::overlay {

// How long a caller waits for the main loop to take its window work.
inline constexpr std::chrono::seconds kMainLoopBound{5};
inline constexpr std::string_view kMainLoopSilent = "the window system did not answer in time";

// Runs `body` (returning R, an std::expected with a string error) on the main
// loop and waits for its answer. When the loop has not started the work within
// the bound, the work is dropped (it will not run later) and the answer is
// kMainLoopSilent; work that has started is always waited for.
template <class R, class F>
R run_on_main_and_wait(AppHandle& app, F body) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool abandoned = false;
    std::optional<R> answer;
  };
  auto shared = std::make_shared<Shared>();
  app.run_on_main([shared, body = std::move(body)]() mutable {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->abandoned) return;
      shared->started = true;
    }
    R answer = body();
    std::lock_guard lock(shared->mutex);
    shared->answer.emplace(std::move(answer));
    shared->changed.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->changed.wait_for(lock, kMainLoopBound, [&] { return shared->answer.has_value(); })) {
    if (!shared->started) {
      shared->abandoned = true;
      return R(std::unexpect, std::string(kMainLoopSilent));
    }
    shared->changed.wait(lock, [&] { return shared->answer.has_value(); });
  }
  return std::move(*shared->answer);
}

}  // namespace kavrel::client::overlay
