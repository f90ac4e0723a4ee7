#pragma once
// An NPC voice filter that answers from a script: each check takes the next
// step (a verdict, a failure, or a verdict held back until the test lets it
// go) and may pass scripted time on the manual clock while it "works".

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/host/time_source.h"
#include "engine/pipeline/npc/utterance_filter.h"

namespace kavrel::pipeline::npc::testing {

struct FilterStep {
  std::optional<NpcVerdict> verdict = NpcKeep{};  // none: the check throws `error`
  std::string error = "filter failed";
  std::chrono::milliseconds takes{0};  // advanced on the manual clock during the check
  bool held = false;                   // waits for release() before answering
};

class ScriptedFilter final : public UtteranceFilter {
 public:
  explicit ScriptedFilter(std::shared_ptr<host::ManualTime> time = nullptr) : time_(std::move(time)) {}

  void script(FilterStep step) {
    std::lock_guard lock(m_);
    steps_.push_back(std::move(step));
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` checks have begun (false after `guard`).
  bool wait_inputs(std::size_t n, std::chrono::milliseconds guard = std::chrono::seconds(20)) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, guard, [&] { return inputs_.size() >= n; });
  }
  std::vector<NpcCheckInput> inputs() const {
    std::lock_guard lock(m_);
    return inputs_;
  }

  NpcVerdict check(NpcCheckInput input) override {
    FilterStep step;
    {
      std::unique_lock lock(m_);
      inputs_.push_back(std::move(input));
      cv_.notify_all();
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      if (step.held) cv_.wait(lock, [this] { return released_; });
    }
    if (time_ && step.takes.count() > 0) time_->advance(step.takes);
    if (!step.verdict) throw std::runtime_error(step.error);
    return *step.verdict;
  }

 private:
  std::shared_ptr<host::ManualTime> time_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<FilterStep> steps_;
  std::vector<NpcCheckInput> inputs_;
  bool released_ = false;
};

}  // namespace kavrel::pipeline::npc::testing
