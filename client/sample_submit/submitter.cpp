#include "client/sample_submit/submitter.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "client/collection/collection_owner.h"
#include "core/http/reason_phrase.h"
#include "core/json/io.h"
#include "client/sample_submit/on_pool.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "network/api_client.h"

namespace kavrel::client::training_sample {

namespace {

using detail::on_pool;

using namespace std::chrono_literals;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

std::uint64_t system_secs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

bool settles(std::string_view status) { return status == "accepted" || status == "duplicate" || status == "skipped"; }

struct ItemResult {
  std::string sample_id;
  std::string status;
};

// The 2xx reply: "results" (an empty list when missing), each with a text
// "sample_id" and "status". Anything else makes the reply unreadable.
std::expected<std::vector<ItemResult>, std::string> read_reply(std::string_view body) {
  json::ReadOptions strict;
  strict.refuse_duplicate_keys = true;
  auto parsed = json::parse(body, strict);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->is_object()) return std::unexpected(std::string("the reply is not an object"));
  std::vector<ItemResult> out;
  auto it = parsed->find("results");
  if (it == parsed->end()) return out;
  if (!it->is_array()) return std::unexpected(std::string("\"results\" is not a list"));
  for (const auto& item : *it) {
    if (!item.is_object()) return std::unexpected(std::string("a result is not an object"));
    for (const char* key : {"sample_id", "status"}) {
      auto m = item.find(key);
      if (m == item.end()) return std::unexpected("missing field `" + std::string(key) + "`");
      if (!m->is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`");
    }
    out.push_back({item.at("sample_id").get<std::string>(), item.at("status").get<std::string>()});
  }
  return out;
}

}  // namespace

bool TrainingSampleSink::send(PendingSample sample) const {
  if (!enabled_ || !enabled_->load()) return false;
  return sender_.send(std::move(sample)).has_value();
}

std::shared_ptr<const Outlet> TrainingSampleSink::outlet() const {
  auto out = std::make_shared<Outlet>();
  out->wanted = enabled_;
  out->send = [sender = sender_, enabled = enabled_](PendingSample sample) {
    return TrainingSampleSink(sender, enabled).send(std::move(sample));
  };
  return out;
}

SinkChannel make_sink_channel(std::shared_ptr<std::atomic<bool>> collection_enabled) {
  auto [tx, rx] = runtime::unbounded_channel<PendingSample>();
  SinkChannel ch;
  ch.sink = std::make_shared<TrainingSampleSink>(std::move(tx), std::move(collection_enabled));
  ch.receiver = std::make_shared<ReceiverSlot>(std::optional<SampleReceiver>(std::move(rx)));
  return ch;
}

json::Value item_json(const PendingSample& sample) {
  PendingSample sent = sample;
  json::Value v = json::to_value(sent);
  v.erase("queued_at");
  v.erase("attempts");
  return v;
}

TrainingSampleSubmitter::TrainingSampleSubmitter(std::shared_ptr<TrainingSampleQueue> queue,
                                                 std::shared_ptr<auth::AccountTokens> tokens,
                                                 std::shared_ptr<std::atomic<bool>> collection_enabled,
                                                 std::shared_ptr<std::atomic<bool>> paused, runtime::Runtime& rt,
                                                 SubmitterOptions options)
    : queue_(std::move(queue)),
      tokens_(std::move(tokens)),
      enabled_(std::move(collection_enabled)),
      paused_(std::move(paused)),
      rt_(rt),
      options_(std::move(options)) {
  if (!options_.wall_secs) options_.wall_secs = system_secs;
  if (!options_.api_client) options_.api_client = [] { return http::api_client(); };
}

std::uint64_t TrainingSampleSubmitter::now() const { return options_.wall_secs(); }

void TrainingSampleSubmitter::on_enqueue(PendingSample sample) {
  if (!enabled_->load()) return;
  if (auto pushed = queue_->push(std::move(sample)); !pushed)
    KLOG_WARN("[TRAIN-SUB] failed to queue sample: {}", pushed.error().message());
}

bool TrainingSampleSubmitter::should_flush() {
  if (!enabled_->load() || paused_->load()) return false;
  const auto t = now();
  if (t < backoff_until_) return false;
  if (since(t, last_flush_) < kFlushSpacingSecs) return false;
  auto pending = queue_->pending();
  if (pending.empty()) return false;
  if (pending.size() >= kFlushCount) return true;
  return since(t, pending.front().queued_at) > kFlushAgeSecs;
}

std::optional<std::vector<PendingSample>> TrainingSampleSubmitter::own_batch(const std::string& token) {
  auto subject = collection::collection_owner::token_subject(token);
  if (!subject) return std::nullopt;
  std::vector<std::string> foreign;
  std::vector<PendingSample> own;
  for (auto& s : queue_->pending_with_owner()) {
    if (collection::collection_owner::ownership(s.owner, subject) == collection::collection_owner::Ownership::Foreign) {
      foreign.push_back(s.sample_id);
      continue;
    }
    own.push_back(std::move(static_cast<PendingSample&>(s)));
  }
  if (!foreign.empty()) {
    KLOG_INFO("[TRAIN-SUB] dropping {} sample(s) captured under another account", foreign.size());
    (void)queue_->remove_ids(foreign);
  }
  return own;
}

void TrainingSampleSubmitter::handle_attempts(const std::vector<std::string>& ids) {
  (void)queue_->bump_attempts(ids);
  std::vector<std::string> spent;
  for (const auto& s : queue_->pending())
    if (s.attempts >= kMaxAttempts) spent.push_back(s.sample_id);
  if (spent.empty()) return;
  (void)queue_->remove_ids(spent);
  KLOG_WARN("[TRAIN-SUB] dropped {} sample(s) after {} failed attempts", spent.size(), kMaxAttempts);
}

void TrainingSampleSubmitter::post(const std::vector<PendingSample>& batch, const std::string& token,
                                   std::stop_token stop) {
  json::Value items = json::Value::array();
  std::vector<std::string> ids;
  for (const auto& s : batch) {
    items.push_back(item_json(s));
    ids.push_back(s.sample_id);
  }
  network::Request request;
  request.method = "POST";
  request.url = options_.api_base + kSamplesPath;
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = json::Value{{"samples", std::move(items)}}.dump();
  request.timeout = options_.request_limit;
  auto reply = options_.api_client().send(request, stop);
  if (!reply) {
    KLOG_WARN("[TRAIN-SUB] submit network error, will retry: {}", reply.error().message);
    return;
  }
  const int status = reply->status;
  if (status == 429) {
    backoff_until_ = now() + kRateLimitSecs;
    KLOG_WARN("[TRAIN-SUB] submit 429 — backing off {}s", kRateLimitSecs);
    return;
  }
  if (status == 403) {
    paused_->store(true);
    KLOG_WARN("[TRAIN-SUB] submit 403 — pausing until consent re-affirmed");
    return;
  }
  if (status < 200 || status > 299) {
    handle_attempts(ids);
    KLOG_WARN("[TRAIN-SUB] submit failed ({}), will retry", std::to_string(status) + " " + std::string(http::reason_phrase(status)));
    return;
  }
  auto results = read_reply(reply->body);
  if (!results) {
    // Counted like an error status: a service that keeps answering this way
    // must not hold the queue's head for ever.
    KLOG_WARN("[TRAIN-SUB] submit ok but unparseable body: {}", results.error());
    handle_attempts(ids);
    return;
  }
  std::vector<std::string> done;
  std::map<std::string, std::size_t, std::less<>> counts;
  for (const auto& r : *results) {
    if (settles(r.status)) done.push_back(r.sample_id);
    ++counts[r.status];
  }
  // A sample the reply leaves unsettled (another status, or not named) counts
  // an attempt, so the service cannot keep it at the head of the queue for ever.
  std::vector<std::string> unsettled;
  for (const auto& id : ids)
    if (std::find(done.begin(), done.end(), id) == done.end()) unsettled.push_back(id);
  if (auto removed = queue_->remove_ids(done); !removed)
    KLOG_WARN("[TRAIN-SUB] failed to dequeue submitted samples: {}", removed.error().message());
  KLOG_INFO("[TRAIN-SUB] submitted {} sample(s): {} accepted, {} duplicate, {} skipped", done.size(),
            counts["accepted"], counts["duplicate"], counts["skipped"]);
  if (!unsettled.empty()) handle_attempts(unsettled);
}

boost::asio::awaitable<void> TrainingSampleSubmitter::submit_batch() {
  std::size_t queued = 0;
  auto count = [this, &queued] { queued = queue_->len(); };
  co_await on_pool(rt_, std::move(count));
  if (queued == 0) co_return;
  auto token = co_await tokens_->get_valid_token();
  if (!token) {
    KLOG_DEBUG("[TRAIN-SUB] no valid token, skipping: {}", token.error());
    co_return;
  }
  std::optional<std::vector<PendingSample>> own;
  auto select = [this, &own, &token] { own = own_batch(*token); };
  co_await on_pool(rt_, std::move(select));
  if (!own || own->empty()) co_return;
  if (own->size() > kBatchLimit) own->resize(kBatchLimit);
  last_flush_ = now();
  auto send = [this, &own, &token] { post(*own, *token, {}); };
  co_await on_pool(rt_, std::move(send));
}

boost::asio::awaitable<void> TrainingSampleSubmitter::flush() {
  if (!enabled_->load() || paused_->load()) co_return;
  const auto limit = options_.request_limit;
  options_.request_limit = std::min<std::chrono::milliseconds>(limit, kFlushLimit);
  co_await submit_batch();
  options_.request_limit = limit;
}

boost::asio::awaitable<void> TrainingSampleSubmitter::run(std::shared_ptr<TrainingSampleQueue> queue,
                                                          std::shared_ptr<ReceiverSlot> receiver,
                                                          std::shared_ptr<auth::AccountTokens> tokens,
                                                          std::shared_ptr<std::atomic<bool>> collection_enabled,
                                                          std::shared_ptr<std::atomic<bool>> paused,
                                                          runtime::Runtime& rt, SubmitterOptions options) {
  if (!queue || !receiver) co_return;
  std::optional<SampleReceiver> taken;
  {
    auto guard = co_await receiver->lock();
    taken = std::exchange(*guard, std::nullopt);
  }
  if (!taken) co_return;
  SampleReceiver rx = std::move(*taken);
  auto self = std::make_shared<TrainingSampleSubmitter>(std::move(queue), std::move(tokens),
                                                        std::move(collection_enabled), std::move(paused), rt,
                                                        std::move(options));
  runtime::Interval interval(kTick, runtime::MissedTicks::Skip, runtime::FirstTick::Immediate);
  KLOG_INFO("[TRAIN-SUB] training-sample submitter started");
  for (;;) {
    const auto until_tick = interval.next_due() - std::chrono::steady_clock::now();
    auto wait = runtime::CancellationToken::timeout_after(std::max(until_tick, runtime::Clock::duration::zero()));
    auto got = co_await rx.recv(wait);
    if (got) {
      auto sample = std::make_shared<PendingSample>(std::move(*got));
      auto intake = [self, sample] { self->on_enqueue(std::move(*sample)); };
      co_await on_pool(rt, std::move(intake));
      continue;
    }
    if (got.error() == runtime::RecvError::Closed) {
      co_await self->flush();
      KLOG_INFO("[TRAIN-SUB] training-sample submitter stopped");
      co_return;
    }
    (void)co_await interval.tick();
    bool due = false;
    auto check = [self, &due] { due = self->should_flush(); };
    co_await on_pool(rt, std::move(check));
    if (due) co_await self->submit_batch();
  }
}

}  // namespace kavrel::client::training_sample
