#pragma once
// The cloud-only recognizer ("qwen3-asr-cloud-only"): the speech encoder runs on this machine and
// the speech gateway decodes its output. Each decode checks that the cloud may be used, waits a
// little for a session that is reconnecting, and retries failed attempts within a time budget
// (interim 1.5 s with one retry, final 8 s with three; a bridge that the local decoder follows
// gets 1.5 s without retry and 2 s with one). Counters and a status line come with it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/asr/qwen/backend.h"
#include "engine/asr/qwen/cloud/decode.h"

namespace kavrel::asr::qwen::cloud::cloud_only {
class CloudOnlyWatch;
}

namespace kavrel::asr::qwen::cloud {

// What the backend asks of the engine around a decode.
struct CloudOnlyHooks {
  // Cloud recognition may be used now (cloud assist on, the account not stopped).
  std::function<bool()> cloud_enabled;
  // Asks for the local decoder back, with the reason ("cloud_disabled").
  std::function<void(std::string_view reason)> bring_local_back;
  // The cloud decode of one encoded utterance (the gateway's by default; tests script it).
  std::function<DecodeResult(const CloudRoute&, const EncodedUtterance&, std::span<const std::string> hints,
                             std::uint32_t stream, bool is_final, std::chrono::steady_clock::time_point started)>
      decode;
};

struct CloudOnlyBudget {
  std::chrono::milliseconds total;
  std::uint32_t retries;
};
CloudOnlyBudget cloud_only_budget(bool is_final, bool bridge) noexcept;

class CloudOnlyBackend final : public QwenBackend {
 public:
  CloudOnlyBackend(std::shared_ptr<CloudRoute> route, bool bridge, CloudOnlyHooks hooks);

  std::shared_ptr<SharedEncoder> shared_encoder() override { return route_->encoder(); }
  bool is_bridge() const { return bridge_; }

  // The stream word holds the stream in its low 32 bits and the final flag in the next byte.
  DecodeResult decode_with(std::span<const float> samples, std::uint32_t sample_rate,
                           std::optional<std::string_view> context, std::span<const std::string> candidates,
                           std::uint64_t stream_word) override;
  // A plain decode is a final of the microphone stream.
  DecodeResult decode(std::span<const float> samples, std::uint32_t sample_rate,
                      std::optional<std::string_view> context) override;
  DecodeResult decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                      std::optional<std::string_view> context,
                                      std::span<const std::string> candidates) override;
  DecodeResult decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                   std::optional<std::string_view> context,
                                   std::span<const std::string> candidates) override;

  bool set_biasing(std::string_view biasing_text) override;
  bool set_language_candidates(std::span<const std::string> codes) override;
  std::optional<std::string> status_text() const override { return status_line(); }
  std::string engine_id() const override;
  std::string model_id() const override;
  std::optional<std::string> model_name() const override;

  // "route=cloud_only cloud=3 fail=0 retries=1 decoder_mb=- for_s=12 model=qwen3-asr-0.6b".
  std::string status_line() const;
  const std::shared_ptr<CloudRoute>& route() const { return route_; }
  void set_decoder_mb(std::optional<std::uint64_t> mb);
  // The watch of this cloud-only period: it hears every decode's outcome and brings the local
  // decoder back when the cloud is switched off.
  void attach_watch(std::shared_ptr<cloud_only::CloudOnlyWatch> watch);
  std::shared_ptr<cloud_only::CloudOnlyWatch> watch() const;

  std::uint64_t successes() const { return successes_.load(); }
  std::uint64_t failed_finals() const { return failed_finals_.load(); }
  std::uint64_t retries() const { return retries_.load(); }
  std::uint32_t consecutive_failures() const;

 private:
  DecodeResult refused_off();
  // Waits up to `limit` for the session, sending Connect when its retry time has come.
  bool wait_connected(std::chrono::milliseconds limit) const;
  void count_failure(bool is_final, const QwenError& error);
  void count_success();

  const std::shared_ptr<CloudRoute> route_;
  const bool bridge_;
  const CloudOnlyHooks hooks_;
  const std::chrono::steady_clock::time_point started_;

  std::atomic<std::uint64_t> successes_{0}, failed_finals_{0}, retries_{0};
  mutable std::mutex counter_lock_;
  std::uint32_t consecutive_failures_ = 0;
  std::uint32_t consecutive_failed_finals_ = 0;
  std::optional<std::chrono::steady_clock::time_point> failing_since_;
  std::optional<std::uint64_t> decoder_mb_;
  mutable std::mutex watch_lock_;
  std::shared_ptr<cloud_only::CloudOnlyWatch> watch_;
};

}  // namespace kavrel::asr::qwen::cloud
