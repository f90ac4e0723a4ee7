#pragma once
// A translation router that answers from a script on scripted time, for tests
// of the pipeline's translation client and of the stages that use it. A text
// without a script step is answered "<text>".

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/translation/mt_router.h"

namespace kavrel::test {

// What the scripted router does with one text.
struct RouterStep {
  std::optional<std::string> answer = std::nullopt;  // the translation; none: fail with `error`
  std::string error = "Service temporarily unavailable";
  std::chrono::milliseconds delay{0};  // scripted time before it answers
  bool hears_cancel = true;            // false: answers after its delay even when cancelled
  std::uint64_t count = 0;
  bool already_reported = false;
  std::optional<std::string> domain_used = std::nullopt;
};

class ScriptedRouter final : public pipeline::translation::MtRouter {
 public:
  using RouterAnswer = pipeline::translation::RouterAnswer;
  using RouterError = pipeline::translation::RouterError;
  using RouterRequest = pipeline::translation::RouterRequest;

  explicit ScriptedRouter(std::shared_ptr<host::ManualTime> time) : time_(std::move(time)) {}

  void script(const std::string& text, RouterStep step) {
    std::lock_guard lock(m_);
    steps_[text] = std::move(step);
  }
  std::vector<RouterRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  int most_at_once() const { return most_at_once_.load(); }
  // What the router says of the service (true until told otherwise).
  void set_service_answering(bool answering) { answering_.store(answering); }
  bool service_answering() const override { return answering_.load(); }
  int answered() const { return answered_.load(); }

  boost::asio::awaitable<std::expected<RouterAnswer, RouterError>> translate(
      RouterRequest request, runtime::CancellationToken cancel) override {
    RouterStep step;
    {
      std::lock_guard lock(m_);
      requests_.push_back(request);
      auto it = steps_.find(request.text);
      step = it == steps_.end() ? RouterStep{.answer = "<" + request.text + ">"} : it->second;
    }
    const int now = ++at_once_;
    int seen = most_at_once_.load();
    while (now > seen && !most_at_once_.compare_exchange_weak(seen, now)) {
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{at_once_};
    if (step.delay > std::chrono::milliseconds{0}) {
      if (step.hears_cancel) {
        auto slept = co_await time_->sleep(step.delay, cancel);
        if (!slept) co_return std::unexpected(RouterError{"cancelled"});
      } else {
        co_await time_->sleep(step.delay);
      }
    }
    ++answered_;
    if (!step.answer) co_return std::unexpected(RouterError{step.error});
    co_return RouterAnswer{*step.answer, "local_mt", step.domain_used, step.count, step.already_reported};
  }

 private:
  std::shared_ptr<host::ManualTime> time_;
  mutable std::mutex m_;
  std::map<std::string, RouterStep> steps_;
  std::vector<RouterRequest> requests_;
  std::atomic<int> at_once_{0};
  std::atomic<int> most_at_once_{0};
  std::atomic<int> answered_{0};
  std::atomic<bool> answering_{true};
};

}  // namespace kavrel::test
