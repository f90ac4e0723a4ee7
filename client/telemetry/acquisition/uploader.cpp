/*
 * Sends queued events from a single coroutine that hands disk and network work to blocking jobs.
 * Each pass of run checks the switch and the terms, loads a batch, asks for a token, sends, and
 * settles the files by the outcome. Files leave "pending" only in load_batch, in settle or through
 * the queue's bounds, so an interrupted pass leaves its events to be sent again under the same
 * ids.
 */
#include "client/telemetry/acquisition/uploader.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "client/telemetry/acquisition/acquisition.h"
#include "client/telemetry/acquisition/queue.h"
#include "core/fs/read_file.h"
#include "core/http/api_headers.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"

namespace kavrel::client::acquisition::uploader {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxEventBytes = 1 << 20;
constexpr std::chrono::seconds kRequestTimeout{10};

// The switch alone is not enough, since it can be on before init() has supplied a configuration.
bool live() { return enabled() && context() != nullptr; }

boost::asio::awaitable<void> pause(std::chrono::milliseconds d, const runtime::CancellationToken& stop) {
  (void)co_await runtime::sleep(d, stop);
}

}  // namespace

Batch load_batch(const stdfs::path& queue_dir) {
  Batch batch;
  for (const auto& file : update_events::queue::list_queue_dir(queue_dir / "pending")) {
    // Counts good events, not files: with 60 files of which 3 among the first 53 are unreadable,
    // the batch ends with the 53rd.
    if (batch.events.size() >= kBatchSize) break;
    auto bytes = fs::read_file(file, kMaxEventBytes);
    std::optional<Event> event;
    if (bytes) {
      if (auto read = json::from_text<Event>(*bytes)) event = std::move(*read);
    }
    if (!event) {
      KLOG_WARN("[ACQUISITION] unreadable queued event, moving to failed path={}", file.string());
      queue::mark_failed(queue_dir, file);
      continue;
    }
    // Both lists grow together and only after a successful read, which keeps paths[i] the file of
    // events[i].
    batch.paths.push_back(file);
    batch.events.push_back(std::move(*event));
  }
  return batch;
}

void settle(const stdfs::path& queue_dir, const Batch& batch, UploadOutcome outcome) {
  // Refused files take this queue's own mark_failed, so its limit for "failed" applies; the other
  // outcomes go to the shared settle.
  if (outcome == UploadOutcome::Refused) {
    for (const auto& p : batch.paths) queue::mark_failed(queue_dir, p);
    return;
  }
  update_events::uploader::settle(queue_dir, batch.paths, outcome);
}

std::string batch_body(const Batch& batch) {
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : batch.events) events.push_back(json::to_value(e));
  nlohmann::json body = nlohmann::json::object();
  body["events"] = std::move(events);
  // Bytes that are not valid UTF-8 are replaced here; the default handler would throw and the
  // batch could not be sent.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<network::Client> http_client(const AcquisitionConfig& config) {
  const std::string agent = "Kavrel-Acquisition/" + config.app_version;
  if (!http::is_valid_header_value(agent)) {
    KLOG_WARN("[ACQUISITION] failed to build http client err=the user agent holds control characters");
    return std::nullopt;
  }
  auto built = network::client_builder().timeout(kRequestTimeout).default_headers({{"User-Agent", agent}}).build();
  if (!built) {
    KLOG_WARN("[ACQUISITION] failed to build http client err={}", built.error().message);
    return std::nullopt;
  }
  return std::move(*built);
}

UploadOutcome send(const network::Client& client, const AcquisitionConfig& config, const Batch& batch,
                   const std::optional<std::string>& token, std::optional<std::chrono::milliseconds>* asked,
                   const Timing& timing) {
  network::Request request;
  request.method = "POST";
  request.url = config.endpoint;
  request.headers = http::api_headers();
  request.headers.emplace_back("content-type", "application/json");
  // A token that cannot stand in a header is left out, and the batch then goes without one.
  if (token && http::is_valid_header_value(*token)) request.headers.emplace_back("authorization", "Bearer " + *token);
  request.body = batch_body(batch);
  const auto answer = client.send(request);
  const UploadOutcome outcome = update_events::uploader::classify_answer(answer, "[ACQUISITION]", batch.events.size());
  // Written for RetryLater only, so a caller that starts with none can tell that no wait was asked
  // for.
  if (asked && outcome == UploadOutcome::RetryLater) *asked = update_events::uploader::asked_wait(answer, timing);
  return outcome;
}

boost::asio::awaitable<std::optional<std::string>> bearer_token(const Hooks& hooks) {
  // A missing hook counts as signed out. The tests come before the calls because calling an empty
  // std::function throws.
  if (!hooks.signed_in || !hooks.signed_in() || !hooks.token) co_return std::nullopt;
  auto token = co_await hooks.token();
  if (!token) {
    KLOG_DEBUG("[ACQUISITION] no bearer for batch, sending anonymously: {}", token.error());
    co_return std::nullopt;
  }
  co_return std::move(*token);
}

boost::asio::awaitable<void> idle_wait(std::chrono::milliseconds d, std::chrono::milliseconds after_wake,
                                       runtime::CancellationToken stop) {
  // The child token ends the wait after `d` or when `stop` is cancelled, whichever comes first.
  auto woken = co_await wake().notified(stop.child_with_timeout(d));
  if (!woken) co_return;  // the time passed, or the task is stopping
  // Events recorded during this pause still make it into the coming pass.
  co_await pause(after_wake, stop);
}

boost::asio::awaitable<void> run(AcquisitionConfig config, runtime::Runtime& rt, Hooks hooks, Timing timing,
                                 runtime::CancellationToken stop) {
  auto client = http_client(config);
  if (!client) co_return;
  co_await pause(timing.first_pass, stop);
  auto backoff = timing.initial_backoff;
  bool told_held = false;
  while (!stop.is_cancelled()) {
    if (!live()) {
      co_await idle_wait(timing.idle, timing.after_wake, stop);
      continue;
    }
    if (hooks.may_upload && !hooks.may_upload()) {
      // The exchange returns the old value, so the notice is logged once per run and not on every
      // idle round.
      if (!std::exchange(told_held, true)) KLOG_INFO("[ACQUISITION] nothing is sent before the terms are accepted");
      co_await idle_wait(timing.idle, timing.after_wake, stop);
      continue;
    }
    // The bounds come first, so an expired event is dropped instead of loaded. The join below is
    // awaited before the loop goes on, which keeps the captured `config` in place.
    auto loading = rt.spawn_blocking([&config] {
      queue::enforce_bounds(config.queue_dir);
      return load_batch(config.queue_dir);
    });
    auto loaded = co_await loading.async_join();
    // A failed job and an empty batch are treated alike. A batch is also empty when every file was
    // unreadable; those have been moved away by then.
    if (!loaded || loaded->events.empty()) {
      co_await idle_wait(timing.idle, timing.after_wake, stop);
      continue;
    }
    const auto token = co_await bearer_token(hooks);
    std::optional<std::chrono::milliseconds> asked;
    // The batch is moved in because nothing after the job needs it. `asked` is written by the job
    // and read only after the join, so it needs no lock.
    auto sending = rt.spawn_blocking([&config, &client, batch = std::move(*loaded), token, &asked, &timing]() {
      const UploadOutcome outcome = send(*client, config, batch, token, &asked, timing);
      // Switched off while the request ran: the queue is gone, nothing to settle.
      if (live()) settle(config.queue_dir, batch, outcome);
      return outcome;
    });
    auto sent = co_await sending.async_join();
    // A job that ended without a result waits like RetryLater, which keeps a repeated failure from
    // turning into a tight loop.
    if (!sent || *sent == UploadOutcome::RetryLater) {
      const auto next = update_events::uploader::retry_wait(backoff, asked, timing);
      co_await pause(next.wait, stop);
      backoff = next.next_backoff;
    } else {
      // Any final answer, a refusal included, ends the run of failures, so the next one starts
      // again from the first back-off.
      backoff = timing.initial_backoff;
      co_await pause(timing.after_pass, stop);
    }
  }
}

}  // namespace kavrel::client::acquisition::uploader
