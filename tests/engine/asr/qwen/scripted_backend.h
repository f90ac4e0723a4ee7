// A recognition backend whose answers a test writes: it counts its decodes and
// the sample count of each, can hold every decode on a latch until the test
// opens it, fails the decodes the test names, and reports the stage times the
// test gives it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/asr/qwen/backend.h"

namespace kavrel::asr::qwen::scripted {

class ScriptedBackend : public QwenBackend {
 public:
  explicit ScriptedBackend(std::string engine = "qwen3-asr-vulkan", std::string model = "qwen3-asr-0.6b")
      : engine_(std::move(engine)), model_(std::move(model)) {}
  ~ScriptedBackend() override {
    if (on_drop) on_drop();
  }

  // --- the script (set before the backend is shared) ---
  std::optional<DecodeStages> stages = DecodeStages{};
  std::uint64_t total_ms = 10;
  bool accelerated = false;
  bool leave_pins = false;
  bool is_unavailable = false;
  std::function<void()> on_drop;
  // Runs inside each decode before it answers (e.g. to drive an encoder).
  std::function<void(std::span<const float>)> on_decode;

  // The 1-based decodes that fail with a runtime error.
  void fail_decode(std::size_t n) {
    std::lock_guard lock(m_);
    failing_.push_back(n);
  }
  // Every decode waits until open() once hold() was called.
  void hold() {
    std::lock_guard lock(m_);
    held_ = true;
  }
  void open() {
    {
      std::lock_guard lock(m_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` decodes have begun (bounded so a broken test ends).
  bool wait_entered(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return lengths_.size() >= n; });
  }

  std::size_t decodes() const {
    std::lock_guard lock(m_);
    return lengths_.size();
  }
  std::vector<std::size_t> lengths() const {
    std::lock_guard lock(m_);
    return lengths_;
  }

  // --- the interface ---
  DecodeResult decode(std::span<const float> samples, std::uint32_t, std::optional<std::string_view>) override {
    std::size_t n = 0;
    bool fail = false;
    {
      std::unique_lock lock(m_);
      lengths_.push_back(samples.size());
      n = lengths_.size();
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      for (std::size_t f : failing_) fail = fail || f == n;
    }
    if (on_decode) on_decode(samples);
    if (fail) return std::unexpected(QwenError::runtime("scripted failure " + std::to_string(n)));
    QwenTranscript t;
    t.text = "noise";
    t.stages = stages;
    t.total_ms = total_ms;
    return t;
  }
  bool releases_pins() const override { return leave_pins; }
  bool unavailable() const override { return is_unavailable; }
  bool fully_accelerated() const override { return accelerated; }
  std::string engine_id() const override { return engine_; }
  std::string model_id() const override { return model_; }

 private:
  std::string engine_;
  std::string model_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::size_t> failing_;
  std::vector<std::size_t> lengths_;
};

inline DecodeStages stages_of(std::uint32_t prefill_ms, std::uint8_t passes = 1, std::uint32_t encode_ms = 0) {
  DecodeStages s;
  s.encode_ms = encode_ms;
  s.prefill_ms = prefill_ms;
  s.passes = passes;
  return s;
}

}  // namespace kavrel::asr::qwen::scripted
