#pragma once
// Test support of the session tier: a scripted resource store, a scripted hotword manager, a
// fixed Qwen3-ASR backend, a recording sink, and a driver that runs a task on ManualTime.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/hotword/manager.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/resources/resource_manager.h"

namespace kavrel::session::tier::tier_test {

class ScriptedResources final : public resources::ResourceManager {
 public:
  using Outcome = std::expected<resources::QueueOutcome, resources::AcquireError>;
  void set_state(const std::string& id, std::optional<resources::ResourceState> state) {
    std::lock_guard l(m_);
    states_[id] = state;
  }
  // queue_acquire answers `outcome` and then moves the resource to `after` (when given).
  void set_queue(Outcome outcome, std::optional<resources::ResourceState> after = std::nullopt) {
    std::lock_guard l(m_);
    queue_outcome_ = std::move(outcome);
    after_queue_ = after;
  }
  std::vector<std::string> queued() const {
    std::lock_guard l(m_);
    return queued_;
  }

  boost::asio::awaitable<std::expected<std::filesystem::path, resources::AcquireError>> acquire(
      resources::AcquireRequest) override {
    co_return std::unexpected(resources::AcquireError{resources::AcquireError::Kind::Other, "scripted"});
  }
  boost::asio::awaitable<std::expected<bool, resources::AcquireError>> acquire_in_background(std::string) override {
    co_return false;
  }
  boost::asio::awaitable<Outcome> queue_acquire(std::string id) override {
    std::lock_guard l(m_);
    queued_.push_back(id);
    if (after_queue_) states_[id] = after_queue_;
    co_return queue_outcome_;
  }
  boost::asio::awaitable<std::optional<resources::ResourceState>> is_ready(std::string id) override {
    std::lock_guard l(m_);
    const auto it = states_.find(id);
    co_return it == states_.end() ? std::nullopt : it->second;
  }
  boost::asio::awaitable<bool> failed_size_check(std::string) override { co_return false; }
  std::optional<resources::ResourceRecord> get_resource(std::string_view) const override { return std::nullopt; }

 private:
  mutable std::mutex m_;
  std::map<std::string, std::optional<resources::ResourceState>> states_;
  Outcome queue_outcome_ = resources::QueueOutcome::Queued;
  std::optional<resources::ResourceState> after_queue_;
  std::vector<std::string> queued_;
};

class FixedBackend final : public asr::qwen::QwenBackend {
 public:
  explicit FixedBackend(std::string id) : id_(std::move(id)) {}
  std::string engine_id() const override { return id_; }
  std::string model_id() const override { return id_; }

 private:
  std::string id_;
};

class RecordingSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard l(m_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, json::Value>> events() const {
    std::lock_guard l(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

// Runs `task` on the runtime and moves the manual time to the end of each of its sleeps until it
// ends. Before each move `tick` gets the time passed since the start, while the task sleeps, so
// what it changes is seen at the task's next wake-up.
template <class T>
T drive(runtime::Runtime& rt, host::ManualTime& time, boost::asio::awaitable<T> task,
        const std::function<void(host::TimeSource::Duration)>& tick = {}) {
  auto handle = rt.spawn(std::move(task));
  const auto start = time.monotonic();
  while (!handle.is_finished()) {
    const auto sleeping = time.sleeping();
    if (sleeping.empty()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (tick) tick(time.monotonic() - start);  // the task sleeps meanwhile
    time.advance(sleeping.front());
  }
  auto result = handle.join();
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline std::unique_ptr<runtime::Runtime> make_runtime() {
  runtime::RuntimeOptions options;
  options.name = "tier-test";
  options.worker_threads = 2;
  return std::move(runtime::Runtime::create(options).value());
}

}  // namespace kavrel::session::tier::tier_test
