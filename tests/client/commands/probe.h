#pragma once
// A page's pending promise, as the tests see it: every answer that reaches it.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/commands/dispatch/handler.h"
#include "client/commands/dispatch/invocation.h"

namespace kavrel::commands::testing {

class Probe {
 public:
  Probe() : state_(std::make_shared<State>()) { first_ = state_->first.get_future().share(); }

  Invocation::Responder responder() const {
    return [st = state_](Answer a) {
      std::lock_guard lock(st->m);
      st->answers.push_back(a);
      if (st->answers.size() == 1) st->first.set_value(std::move(a));
    };
  }
  Invocation json(std::string command, std::string payload, std::string window = "main") const {
    return Invocation::with_json(std::move(window), std::move(command), std::move(payload), responder());
  }
  Invocation bytes(std::string command, std::vector<std::uint8_t> body) const {
    return Invocation::with_bytes("main", std::move(command), std::move(body), responder());
  }

  bool answered_yet() const { return first_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // The first answer; waits for it (a test that never gets one fails on the ctest time-out).
  Answer wait() const { return first_.get(); }
  std::size_t count() const {
    std::lock_guard lock(state_->m);
    return state_->answers.size();
  }

 private:
  struct State {
    std::mutex m;
    std::vector<Answer> answers;
    std::promise<Answer> first;
  };
  std::shared_ptr<State> state_;
  std::shared_future<Answer> first_;
};

// One call through `handler` as a page makes it: the answer, and whether exactly one arrived.
struct Called {
  Answer answer;
  bool once = false;
};
inline Called call_once(const Handler& handler, std::string command, std::string payload = "{}") {
  Probe probe;
  if (!handler.invoke_handler(probe.json(std::move(command), std::move(payload)))) return {};
  Answer answer = probe.wait();
  return {std::move(answer), probe.count() == 1};
}

}  // namespace kavrel::commands::testing
