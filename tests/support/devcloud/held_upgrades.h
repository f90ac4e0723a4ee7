#pragma once
// A WebSocket route of the stand-in that hangs: it takes each connection and answers its upgrade
// only once the test lets it go (or after five minutes), then with a refusal (503). It counts the
// connections it was asked for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devcloud/server.h"

namespace kavrel::devcloud::testing {

class HeldUpgrades {
 public:
  HeldUpgrades() = default;
  HeldUpgrades(const HeldUpgrades&) = delete;
  HeldUpgrades& operator=(const HeldUpgrades&) = delete;
  // Lets every held upgrade go, so that the server can stop.
  ~HeldUpgrades() { release(); }

  // Puts the hanging route at `path` on `server`.
  void install(Server& server, std::string path) {
    WsHandler hung;
    hung.admit = [state = state_](const Request&) -> std::optional<Response> {
      state->asked.fetch_add(1);
      std::unique_lock lock(state->m);
      state->cv.wait_for(lock, std::chrono::minutes(5), [&] { return state->released; });
      Response no;
      no.status = 503;
      return no;
    };
    server.websocket(std::move(path), std::move(hung));
  }
  // Every upgrade held so far, and every later one, is answered (refused).
  void release() {
    {
      std::lock_guard lock(state_->m);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  int asked() const { return state_->asked.load(); }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> asked{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kavrel::devcloud::testing
