#include "client/sample_submit/feedback.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "client/sample_submit/on_pool.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "network/api_client.h"

namespace kavrel::client::training_sample {

namespace {

using detail::on_pool;

constexpr std::array<std::uint64_t, 8> kBackoff{2, 4, 8, 15, 25, 40, 60, 90};
constexpr std::size_t kBacklogLimit = 64;
constexpr std::uint64_t kGiveUpAt = 7;
constexpr std::uint64_t kRatePauseSecs = 60;

std::uint64_t backoff(std::uint64_t attempts) { return kBackoff[std::min<std::uint64_t>(attempts, 7)]; }

}  // namespace

std::vector<std::string> clean_reason_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  if (out.size() > 8) out.resize(8);
  return out;
}

std::optional<std::string> clean_correction(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*text);
  if (trimmed.empty() || text::scalar_count(trimmed) > 10000) return std::nullopt;
  return std::string(trimmed);
}

bool valid_sample_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string feedback_body(const FeedbackRequest& r) {
  nlohmann::ordered_json body;
  body["sample_id"] = r.sample_id;
  body["verdict"] = r.verdict;
  if (!r.reason_tags.empty()) body["reason_tags"] = r.reason_tags;
  if (r.corrected_source) body["corrected_source"] = *r.corrected_source;
  if (r.corrected_translation) body["corrected_translation"] = *r.corrected_translation;
  if (r.segment_index) body["segment_index"] = *r.segment_index;
  if (r.feedback_latency_ms) body["feedback_latency_ms"] = *r.feedback_latency_ms;
  if (r.collection_metadata) body["collection_metadata"] = nlohmann::ordered_json::parse(r.collection_metadata->get().dump());
  if (r.context) body["context"] = nlohmann::ordered_json::parse(r.context->get().dump());
  return body.dump();
}

std::string_view to_text(FeedbackOutcome outcome) noexcept {
  switch (outcome) {
    case FeedbackOutcome::Recorded: return "Recorded";
    case FeedbackOutcome::Pending: return "Pending";
    case FeedbackOutcome::ConsentDenied: return "ConsentDenied";
    case FeedbackOutcome::RateLimited: return "RateLimited";
    case FeedbackOutcome::Rejected: return "Rejected";
    case FeedbackOutcome::Retry: return "Retry";
  }
  return "Retry";
}

FeedbackChannel make_feedback_channel() {
  auto [tx, rx] = runtime::unbounded_channel<FeedbackRequest>();
  FeedbackChannel ch;
  ch.sender = std::make_shared<FeedbackSender>(std::move(tx));
  ch.receiver = std::make_shared<FeedbackReceiverSlot>(std::optional<runtime::Receiver<FeedbackRequest>>(std::move(rx)));
  return ch;
}

FeedbackSubmitter::FeedbackSubmitter(std::shared_ptr<auth::AccountTokens> tokens, runtime::Runtime& rt,
                                     FeedbackOptions options)
    : tokens_(std::move(tokens)), rt_(rt), options_(std::move(options)) {
  if (!options_.api_client) options_.api_client = [] { return http::api_client(); };
}

std::uint64_t FeedbackSubmitter::now() const {
  if (options_.now_secs) return options_.now_secs();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count());
}

void FeedbackSubmitter::enqueue(FeedbackRequest request) {
  auto same = std::find_if(backlog_.begin(), backlog_.end(),
                           [&](const Queued& q) { return q.request.sample_id == request.sample_id; });
  if (same != backlog_.end()) {
    *same = Queued{std::move(request), 0, now()};
    return;
  }
  if (backlog_.size() >= kBacklogLimit) {
    backlog_.pop_front();
    KLOG_WARN("[MSG-FB] backlog full, dropped the oldest verdict");
  }
  backlog_.push_back(Queued{std::move(request), 0, now()});
}

boost::asio::awaitable<FeedbackOutcome> FeedbackSubmitter::submit(const FeedbackRequest& request) {
  if (!valid_sample_id(request.sample_id)) {
    KLOG_WARN("[MSG-FB] rejected (invalid sample id) for {}", request.sample_id);
    co_return FeedbackOutcome::Rejected;
  }
  auto token = co_await tokens_->get_valid_token();
  if (!token) {
    KLOG_DEBUG("[MSG-FB] no valid token, will retry: {}", token.error());
    co_return FeedbackOutcome::Retry;
  }
  FeedbackOutcome outcome = FeedbackOutcome::Retry;
  auto post = [this, &request, &token, &outcome] {
    network::Request r;
    r.method = "POST";
    r.url = options_.api_base + "/api/v1/training/samples/" + request.sample_id + "/feedback";
    r.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    r.body = feedback_body(request);
    r.timeout = options_.request_limit;
    auto reply = options_.api_client().send(r);
    if (!reply) {
      KLOG_DEBUG("[MSG-FB] network error, will retry: {}", reply.error().message);
      return;
    }
    const int status = reply->status;
    if (status == 403) outcome = FeedbackOutcome::ConsentDenied;
    else if (status == 429) outcome = FeedbackOutcome::RateLimited;
    else if (status >= 400 && status <= 499) {
      KLOG_WARN("[MSG-FB] rejected ({}) for {}", status, request.sample_id);
      outcome = FeedbackOutcome::Rejected;
    } else if (status >= 200 && status <= 299) {
      auto body = nlohmann::json::parse(reply->body, nullptr, false);
      if (body.is_discarded()) {
        KLOG_WARN("[MSG-FB] unreadable response: {}", "not JSON");
        return;
      }
      const std::string* st = nullptr;
      if (body.is_object() && body.contains("status") && body["status"].is_string())
        st = body["status"].get_ptr<const std::string*>();
      if (st && *st == "recorded") outcome = FeedbackOutcome::Recorded;
      else if (st && *st == "pending") outcome = FeedbackOutcome::Pending;
      else KLOG_WARN("[MSG-FB] unexpected status {}", st ? "Some(\"" + *st + "\")" : std::string("None"));
    }
  };
  co_await on_pool(rt_, std::move(post));
  co_return outcome;
}

void FeedbackSubmitter::handle(Queued entry, FeedbackOutcome outcome) {
  const std::uint64_t t = now();
  switch (outcome) {
    case FeedbackOutcome::Recorded:
      KLOG_INFO("[MSG-FB] verdict '{}' recorded for sample {}", entry.request.verdict, entry.request.sample_id);
      return;
    case FeedbackOutcome::ConsentDenied:
      KLOG_WARN("[MSG-FB] consent denied — dropping {} queued verdict(s)", backlog_.size() + 1);
      backlog_.clear();
      return;
    case FeedbackOutcome::RateLimited:
      paused_until_ = t + kRatePauseSecs;
      entry.not_before = t + backoff(entry.attempts);
      backlog_.push_back(std::move(entry));
      return;
    case FeedbackOutcome::Rejected:
      KLOG_WARN("[MSG-FB] verdict for sample {} rejected, dropping", entry.request.sample_id);
      return;
    case FeedbackOutcome::Pending:
    case FeedbackOutcome::Retry:
      if (entry.attempts >= kGiveUpAt) {
        KLOG_WARN("[MSG-FB] giving up on sample {} after {} attempts ({})", entry.request.sample_id, 8,
                  to_text(outcome));
        return;
      }
      ++entry.attempts;
      entry.not_before = t + backoff(entry.attempts);
      backlog_.push_back(std::move(entry));
      return;
  }
}

boost::asio::awaitable<void> FeedbackSubmitter::tick() {
  const std::uint64_t t = now();
  if (backlog_.empty() || t < paused_until_) co_return;
  auto due = std::find_if(backlog_.begin(), backlog_.end(), [&](const Queued& q) { return q.not_before <= t; });
  if (due == backlog_.end()) co_return;
  Queued entry = std::move(*due);
  backlog_.erase(due);
  const FeedbackOutcome outcome = co_await submit(entry.request);
  handle(std::move(entry), outcome);
}

boost::asio::awaitable<void> FeedbackSubmitter::run(std::shared_ptr<FeedbackReceiverSlot> receiver,
                                                    std::shared_ptr<auth::AccountTokens> tokens, runtime::Runtime& rt,
                                                    FeedbackOptions options) {
  if (!receiver) co_return;
  std::optional<runtime::Receiver<FeedbackRequest>> taken;
  {
    auto guard = co_await receiver->lock();
    taken = std::exchange(*guard, std::nullopt);
  }
  if (!taken) co_return;
  auto rx = std::move(*taken);
  auto self = std::make_shared<FeedbackSubmitter>(std::move(tokens), rt, std::move(options));
  runtime::Interval interval(std::chrono::seconds(2), runtime::MissedTicks::Skip, runtime::FirstTick::Immediate);
  KLOG_INFO("[MSG-FB] message feedback submitter started");
  for (;;) {
    const auto until_tick = interval.next_due() - std::chrono::steady_clock::now();
    auto wait = runtime::CancellationToken::timeout_after(std::max(until_tick, runtime::Clock::duration::zero()));
    auto got = co_await rx.recv(wait);
    if (got) {
      self->enqueue(std::move(*got));
      continue;
    }
    if (got.error() == runtime::RecvError::Closed) {
      KLOG_INFO("[MSG-FB] message feedback submitter stopped");
      co_return;
    }
    (void)co_await interval.tick();
    co_await self->tick();
  }
}

}  // namespace kavrel::client::training_sample
