#pragma once
// The user's verdicts on translated messages, posted against the training
// sample of the message's utterance ("POST /api/v1/training/samples/{id}/
// feedback"). One task keeps a backlog of at most 64 verdicts and sends one
// per 2 s tick: failures wait 2..90 s and give up at the eighth, 429 pauses all
// sending for 60 s, 403 drops every queued verdict, another 4xx drops the one.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/auth/account_tokens.h"
#include "core/json/boxed_value.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/channel.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::training_sample {

struct FeedbackRequest {
  std::optional<std::uint64_t> feedback_latency_ms;
  std::string sample_id;
  std::string verdict;
  std::vector<std::string> reason_tags;
  std::optional<std::string> corrected_source;
  std::optional<std::string> corrected_translation;
  std::optional<std::uint32_t> segment_index;
  std::optional<json::BoxedValue> collection_metadata;
  std::optional<json::BoxedValue> context;
};

// Reason tags without empty ones and repeats, at most 8, in their order.
std::vector<std::string> clean_reason_tags(const std::vector<std::string>& tags);
// Trimmed; none when empty or longer than 10000 characters.
std::optional<std::string> clean_correction(const std::optional<std::string>& text);
// Whether a sample id may stand as a URL path segment: 1 to 128 of A-Z a-z 0-9 - _.
bool valid_sample_id(std::string_view id);
// The request body, members in their fixed order.
std::string feedback_body(const FeedbackRequest& request);

enum class FeedbackOutcome : std::uint8_t { Recorded, Pending, ConsentDenied, RateLimited, Rejected, Retry };
std::string_view to_text(FeedbackOutcome outcome) noexcept;

using FeedbackSender = runtime::UnboundedSender<FeedbackRequest>;
using FeedbackReceiverSlot = runtime::AsyncMutex<std::optional<runtime::Receiver<FeedbackRequest>>>;
struct FeedbackChannel {
  std::shared_ptr<FeedbackSender> sender;
  std::shared_ptr<FeedbackReceiverSlot> receiver;
};
FeedbackChannel make_feedback_channel();

struct FeedbackOptions {
  std::string api_base;
  std::function<network::Client()> api_client;  // http::api_client() when empty
  std::chrono::milliseconds request_limit{30'000};
  std::function<std::uint64_t()> now_secs;  // seconds since the submitter began; monotonic when empty
};

class FeedbackSubmitter {
 public:
  struct Queued {
    FeedbackRequest request;
    std::uint64_t attempts = 0;
    std::uint64_t not_before = 0;
  };

  FeedbackSubmitter(std::shared_ptr<auth::AccountTokens> tokens, runtime::Runtime& rt, FeedbackOptions options);

  // A verdict from the channel into the backlog.
  void enqueue(FeedbackRequest request);
  // One tick: at most one due verdict sent and its outcome applied.
  boost::asio::awaitable<void> tick();
  boost::asio::awaitable<FeedbackOutcome> submit(const FeedbackRequest& request);
  const std::deque<Queued>& backlog() const noexcept { return backlog_; }
  std::uint64_t paused_until() const noexcept { return paused_until_; }

  static boost::asio::awaitable<void> run(std::shared_ptr<FeedbackReceiverSlot> receiver,
                                          std::shared_ptr<auth::AccountTokens> tokens, runtime::Runtime& rt,
                                          FeedbackOptions options);

 private:
  std::uint64_t now() const;
  void handle(Queued entry, FeedbackOutcome outcome);

  std::shared_ptr<auth::AccountTokens> tokens_;
  runtime::Runtime& rt_;
  FeedbackOptions options_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::deque<Queued> backlog_;
  std::uint64_t paused_until_ = 0;
};

}  // namespace kavrel::client::training_sample
