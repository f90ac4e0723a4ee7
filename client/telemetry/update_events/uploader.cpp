/*
 * Queued event files are read into a batch, posted as one JSON body, and then deleted, set aside
 * or kept according to the answer. run() is the loop around this: it decides whether a pass may
 * start, hands the file and network work to a blocking thread, and picks the next wait from the
 * result. Files stay in "pending" until settle() acts on them, so a batch that was not answered is
 * read again by a later pass. The back-off lives in run() alone and is not kept across restarts.
 */
#include "client/telemetry/update_events/uploader.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "client/telemetry/update_events/queue.h"
#include "client/telemetry/update_events/recording.h"
#include "core/fs/read_file.h"
#include "core/http/retry_after.h"
#include "core/log/log.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"

namespace kavrel::client::update_events::uploader {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxEventBytes = 1 << 20;
constexpr std::chrono::seconds kRequestTimeout{20};

// Refuses bytes below 0x20, tab included, and 0x7F. The casts matter where char is signed: a UTF-8
// byte such as 0xC3 would otherwise be negative and count as a control character.
bool header_value_ok(std::string_view v) {
  for (const char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) return false;
  return true;
}

// Both are needed: the switch can be on before any configuration was given.
bool live() { return enabled() && context() != nullptr; }

boost::asio::awaitable<void> pause(std::chrono::milliseconds d, const runtime::CancellationToken& stop) {
  (void)co_await runtime::sleep(d, stop);
}

}  // namespace

Batch load_batch(const stdfs::path& queue_dir) {
  Batch batch;
  for (const auto& file : queue::list_queue_dir(queue_dir / "pending")) {
    // Counts events, not files, so bad files use up no place: with 3 bad files ahead of 60 good
    // ones, 53 files are handled and 50 events returned.
    if (batch.events.size() >= kBatchSize) break;
    auto bytes = fs::read_file(file, kMaxEventBytes);
    if (!bytes) {
      KLOG_WARN("[UPDATE-EVENTS] unreadable queued event, moving to failed path={}", file.string());
      queue::mark_failed(queue_dir, file);
      continue;
    }
    auto event = json::from_text<UpdateEvent>(*bytes);
    if (!event) {
      KLOG_WARN("[UPDATE-EVENTS] invalid queued event, moving to failed path={} err={}", file.string(),
                event.error().text());
      queue::mark_failed(queue_dir, file);
      continue;
    }
    // Path and event are added together, only after both checks passed, which keeps the two lists
    // aligned for settle().
    batch.paths.push_back(file);
    batch.events.push_back(std::move(*event));
  }
  return batch;
}

void settle(const stdfs::path& queue_dir, const std::vector<stdfs::path>& paths, UploadOutcome outcome) {
  switch (outcome) {
    case UploadOutcome::Uploaded:
      for (const auto& p : paths) {
        std::error_code ec;
        // The error_code overload does not throw, so a file that is already gone does not stop the
        // removal of the others.
        stdfs::remove(p, ec);
      }
      break;
    case UploadOutcome::Refused:
      for (const auto& p : paths) queue::mark_failed(queue_dir, p);
      break;
    case UploadOutcome::RetryLater: break;
  }
}

std::string batch_body(const Batch& batch) {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : batch.events) {
    auto text = json::to_text(e);
    if (text) events.push_back(nlohmann::json::parse(*text, nullptr, false));
  }
  nlohmann::json body = nlohmann::json::object();
  body["events"] = std::move(events);
  // Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw here.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<network::Client> http_client(const UpdateEventsConfig& config) {
  const std::string agent = "Kavrel-UpdateEvents/" + config.client_version;
  // The agent contains client_version, so this check also covers the x-client-version header that
  // send_batch() sets; install_id_hash goes into x-install-id.
  if (!header_value_ok(agent) || !header_value_ok(config.install_id_hash)) {
    KLOG_WARN("[UPDATE-EVENTS] failed to build http client err=a header value holds control characters");
    return std::nullopt;
  }
  auto built = network::client_builder().timeout(kRequestTimeout).default_headers({{"User-Agent", agent}}).build();
  if (!built) {
    KLOG_WARN("[UPDATE-EVENTS] failed to build http client err={}", built.error().message);
    return std::nullopt;
  }
  return std::move(*built);
}

UploadOutcome send_batch(const UpdateEventsConfig& config, const network::Client& client, const Batch& batch,
                         std::optional<std::chrono::milliseconds>* asked, const Timing& timing) {
  network::Request request;
  request.method = "POST";
  request.url = config.endpoint;
  request.headers = {{"content-type", "application/json"},
                     {"x-install-id", config.install_id_hash},
                     {"x-client-version", config.client_version}};
  request.body = batch_body(batch);
  const auto answer = client.send(request);
  const UploadOutcome outcome = classify_answer(answer, "[UPDATE-EVENTS]", batch.events.size());
  // Written only for RetryLater, so the caller's value stays as it was after any other outcome.
  if (asked && outcome == UploadOutcome::RetryLater) *asked = asked_wait(answer, timing);
  return outcome;
}

std::optional<std::chrono::milliseconds> asked_wait(const std::expected<http::Response, network::HttpError>& answer,
                                                    const Timing& timing) {
  if (!answer) return std::nullopt;
  const auto field = answer->header("Retry-After");
  if (!field) return std::nullopt;
  // The current time is passed because Retry-After may hold a date instead of a number of seconds.
  const auto wait = http::parse_retry_after(*field, std::chrono::system_clock::now());
  if (!wait) return std::nullopt;
  // Compared in seconds first: a huge asked wait does not overflow in milliseconds.
  if (*wait >= std::chrono::duration_cast<std::chrono::seconds>(timing.max_backoff)) return timing.max_backoff;
  // With the default timing an asked wait of 5 s becomes 60 s, and 600 s stays 600 s; 10000 s was
  // already cut to 7200 s above.
  return std::clamp<std::chrono::milliseconds>(*wait, timing.initial_backoff, timing.max_backoff);
}

UploadOutcome classify_answer(const std::expected<http::Response, network::HttpError>& answer, std::string_view tag,
                              std::size_t count) {
  if (!answer) {
    KLOG_INFO("{} network error, will retry: {}", tag, answer.error().message);
    return UploadOutcome::RetryLater;
  }
  const int status = answer->status;
  if (status >= 200 && status <= 299) {
    KLOG_INFO("{} uploaded batch count={}", tag, count);
    return UploadOutcome::Uploaded;
  }
  // The three excluded codes fall through to RetryLater together with 3xx and 5xx. A refused batch
  // leaves "pending", so only answers that repeating would not change belong here.
  if (status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429) {
    KLOG_WARN("{} intake rejected batch, dropping status={}", tag, status);
    return UploadOutcome::Refused;
  }
  KLOG_INFO("{} intake busy, will retry status={}", tag, status);
  return UploadOutcome::RetryLater;
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff, const Timing& timing) noexcept {
  // Dividing the maximum instead of multiplying the back-off keeps the product below from
  // overflowing. With the defaults the steps are 60 s, 300 s, 1500 s, then 7200 s, as 1500 s is
  // above 7200 / 5 = 1440 s.
  if (backoff.count() > timing.max_backoff.count() / 5) return timing.max_backoff;
  const auto next = backoff * 5;
  if (next < timing.initial_backoff) return timing.initial_backoff;
  return next > timing.max_backoff ? timing.max_backoff : next;
}

RetryWait retry_wait(std::chrono::milliseconds backoff, std::optional<std::chrono::milliseconds> asked,
                     const Timing& timing) noexcept {
  const auto wait = asked.value_or(backoff);
  // Growth continues from the wait actually used: an asked 600 s gives 3000 s next, whatever the
  // back-off was before.
  return RetryWait{wait, next_backoff(wait, timing)};
}

boost::asio::awaitable<void> idle_wait(std::chrono::milliseconds d, std::chrono::milliseconds after_wake,
                                       runtime::CancellationToken stop) {
  // The child token ends the wait after `d` or when `stop` is cancelled, whichever comes first.
  auto woken = co_await wake().notified(stop.child_with_timeout(d));
  if (!woken) co_return;  // the time passed, or the task is stopping
  // The queue is read only after this pause, so events recorded during it can join the same batch.
  co_await pause(after_wake, stop);
}

// The parameters taken by value live in the coroutine frame across suspensions. `rt` is a
// reference and has to outlive the task.
boost::asio::awaitable<void> run(UpdateEventsConfig config, runtime::Runtime& rt, Timing timing,
                                 runtime::CancellationToken stop, std::function<bool()> may_upload) {
  auto client = http_client(config);
  if (!client) co_return;
  co_await pause(timing.first_pass, stop);
  auto backoff = timing.initial_backoff;
  bool told_waiting = false;
  while (!stop.is_cancelled()) {
    if (!live()) {
      co_await idle_wait(timing.idle, timing.after_wake, stop);
      continue;
    }
    if (may_upload && !may_upload()) {
      if (!told_waiting) KLOG_INFO("[UPDATE-EVENTS] events wait until the terms are accepted");
      // Never reset, so the message appears at most once per run while the may_upload check is
      // repeated every turn.
      told_waiting = true;
      co_await idle_wait(timing.idle, timing.after_wake, stop);
      continue;
    }
    // Declared inside the loop so that a wait asked for in one pass cannot carry over into the
    // next.
    std::optional<std::chrono::milliseconds> asked;
    // The captured references point into the coroutine frame. They stay valid because the
    // coroutine awaits the join below before it leaves this scope, and `asked` is read only after
    // that join.
    auto pass = rt.spawn_blocking([&config, &client, &asked, &timing]() -> std::optional<std::pair<Batch, UploadOutcome>> {
      queue::enforce_bounds(config.queue_dir);
      Batch batch = load_batch(config.queue_dir);
      if (batch.events.empty()) return std::nullopt;
      const UploadOutcome outcome = send_batch(config, *client, batch, &asked, timing);
      // Switched off while the request ran: the queue is gone, nothing to settle.
      if (live()) settle(config.queue_dir, batch.paths, outcome);
      return std::pair{std::move(batch), outcome};
    });
    auto joined = co_await pass.async_join();
    if (!joined) {
      KLOG_WARN("[UPDATE-EVENTS] upload pass failed to run err={}", joined.error().message);
      co_await pause(backoff, stop);
      backoff = next_backoff(backoff, timing);
      continue;
    }
    // An empty queue leads to the idle wait and leaves the back-off unchanged.
    if (!*joined) {
      co_await idle_wait(timing.idle, timing.after_wake, stop);
      continue;
    }
    if ((*joined)->second == UploadOutcome::RetryLater) {
      const RetryWait next = retry_wait(backoff, asked, timing);
      co_await pause(next.wait, stop);
      backoff = next.next_backoff;
    } else {
      // Reached for Uploaded and Refused alike. A backlog of 120 events goes out as 50, 50 and 20
      // with the short after_pass wait between, and the next pass finds nothing and idles.
      backoff = timing.initial_backoff;
      co_await pause(timing.after_pass, stop);
    }
  }
}

}  // namespace kavrel::client::update_events::uploader
