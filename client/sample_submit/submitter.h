#pragma once
// Training samples from their producers to the service. Producers hand samples
// to the TrainingSampleSink; one task receives them, queues them and every 2 s
// decides whether a batch is due: at most 50 samples of the signed-in account
// go out in one "POST /api/v1/training/samples", and the per-sample answers
// decide which leave the queue. 429 backs off for 60 s, 403 pauses until the
// consent is re-affirmed, other error statuses count an attempt (8 drop a
// sample). A 2xx body that does not read, and a sample a 2xx reply does not
// settle ("accepted", "duplicate", "skipped"), count an attempt too, so a
// sample the service keeps answering unexpectedly leaves the queue in the end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/auth/account_tokens.h"
#include "client/training_sample/outlet.h"
#include "client/training_sample/queue.h"
#include "core/json/value_fwd.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/channel.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::training_sample {

inline constexpr const char* kSamplesPath = "/api/v1/training/samples";
inline constexpr std::size_t kBatchLimit = 50;
inline constexpr std::size_t kFlushCount = 20;
inline constexpr std::uint64_t kFlushAgeSecs = 9;
inline constexpr std::uint64_t kFlushSpacingSecs = 7;
inline constexpr std::uint64_t kRateLimitSecs = 60;
inline constexpr std::uint32_t kMaxAttempts = 8;
inline constexpr std::chrono::seconds kFlushLimit{8};
inline constexpr std::chrono::seconds kTick{2};

using SampleReceiver = runtime::Receiver<PendingSample>;
using ReceiverSlot = runtime::AsyncMutex<std::optional<SampleReceiver>>;

// The producers' end: drops samples while collection is off, never blocks.
class TrainingSampleSink {
 public:
  TrainingSampleSink(runtime::UnboundedSender<PendingSample> sender, std::shared_ptr<std::atomic<bool>> collection_enabled)
      : sender_(std::move(sender)), enabled_(std::move(collection_enabled)) {}
  // False when collection is off or the receiving task is gone (the sample is dropped).
  bool send(PendingSample sample) const;
  // The outlet the engine client and the screen-OCR host hand samples to.
  std::shared_ptr<const Outlet> outlet() const;

 private:
  runtime::UnboundedSender<PendingSample> sender_;
  std::shared_ptr<std::atomic<bool>> enabled_;
};

struct SinkChannel {
  std::shared_ptr<TrainingSampleSink> sink;
  std::shared_ptr<ReceiverSlot> receiver;  // taken once by the submitter's task
};
SinkChannel make_sink_channel(std::shared_ptr<std::atomic<bool>> collection_enabled);

struct SubmitterOptions {
  std::string api_base;
  // The shared API client; http::api_client() when empty.
  std::function<network::Client()> api_client;
  std::chrono::milliseconds request_limit{30'000};
  std::function<std::uint64_t()> wall_secs;  // system clock when empty
};

class TrainingSampleSubmitter {
 public:
  TrainingSampleSubmitter(std::shared_ptr<TrainingSampleQueue> queue, std::shared_ptr<auth::AccountTokens> tokens,
                          std::shared_ptr<std::atomic<bool>> collection_enabled, std::shared_ptr<std::atomic<bool>> paused,
                          runtime::Runtime& rt, SubmitterOptions options);

  void on_enqueue(PendingSample sample);
  bool should_flush();
  // At most one batch, its answer applied.
  boost::asio::awaitable<void> submit_batch();
  // submit_batch within 8 s; nothing while collection is off or paused.
  boost::asio::awaitable<void> flush();
  // The token account's queued samples (others' removed); none without a subject.
  std::optional<std::vector<PendingSample>> own_batch(const std::string& token);
  void handle_attempts(const std::vector<std::string>& ids);

  std::uint64_t backoff_until_secs() const noexcept { return backoff_until_; }
  std::uint64_t last_flush_secs() const noexcept { return last_flush_; }

  // The task: receives and queues samples, submits on a 2 s tick; ends after a
  // timed flush when every sink is gone, at once without a queue or receiver.
  static boost::asio::awaitable<void> run(std::shared_ptr<TrainingSampleQueue> queue,
                                          std::shared_ptr<ReceiverSlot> receiver,
                                          std::shared_ptr<auth::AccountTokens> tokens,
                                          std::shared_ptr<std::atomic<bool>> collection_enabled,
                                          std::shared_ptr<std::atomic<bool>> paused, runtime::Runtime& rt,
                                          SubmitterOptions options);

 private:
  std::uint64_t now() const;
  // Blocking: send the batch and apply its answer.
  void post(const std::vector<PendingSample>& batch, const std::string& token, std::stop_token stop);

  std::shared_ptr<TrainingSampleQueue> queue_;
  std::shared_ptr<auth::AccountTokens> tokens_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  std::shared_ptr<std::atomic<bool>> paused_;
  runtime::Runtime& rt_;
  SubmitterOptions options_;
  std::uint64_t last_flush_ = 0;
  std::uint64_t backoff_until_ = 0;
};

// One sample as it is sent: its keys in byte order, without queued_at,
// attempts and owner.
json::Value item_json(const PendingSample& sample);

}  // namespace kavrel::client::training_sample
