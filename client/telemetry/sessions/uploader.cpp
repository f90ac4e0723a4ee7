/*
 * Empties a summary queue over HTTP. run_queue is the loop: it checks the hooks, runs drain_once
 * and turns the outcome into the next wait. drain_once reads and posts the files in a blocking
 * job, so the coroutine is free meanwhile, and settles each file by the Verdict that post_summary
 * takes from the status. A file stays in "pending" until it is settled, so a deferred pass leaves
 * it for a later one.
 */
#include "client/telemetry/sessions/uploader.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/records/session_summary.h"
#include "client/telemetry/sessions/queue.h"
#include "core/fs/read_file.h"
#include "core/http/retry_after.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::sessions::uploader {

namespace stdfs = std::filesystem;

namespace {

// Far above any summary the collectors write.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Tab is refused with the other control characters. The cast matters where char is signed: a UTF-8
// byte such as 0xC3 would otherwise be negative and fail the test.
bool header_value_ok(std::string_view v) {
  for (const char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) return false;
  return true;
}

struct Item {
  stdfs::path path;
  json::Value value;
};

}  // namespace

// The text goes through SessionSummary and back, so what is posted is the parsed record written
// anew, not the file's own text.
ItemReader session_summary_reader() {
  return [](std::string_view text) -> std::expected<json::Value, std::string> {
    auto summary = json::from_text<SessionSummary>(text);
    if (!summary) return std::unexpected(summary.error().text());
    return json::to_value(*summary);
  };
}

Verdict verdict_for_status(int status) noexcept {
  if (status >= 200 && status <= 299) return Verdict::Sent;
  // Tested before the 4xx range, which would otherwise reject these three and send their files to
  // "failed". Redirects and 5xx also end as Retry.
  if (status == 401 || status == 403 || status == 429) return Verdict::Retry;
  if (status >= 400 && status <= 499) return Verdict::Rejected;
  return Verdict::Retry;
}

std::optional<network::Client> http_client(const std::string& client_version, std::chrono::milliseconds timeout) {
  const std::string agent = "Kavrel-Sessions/" + client_version;
  if (!header_value_ok(agent)) {
    log::warn("failed to build session telemetry http client err=the user agent is not a valid header value");
    return std::nullopt;
  }
  auto built = network::client_builder().timeout(timeout).default_headers({{"User-Agent", agent}}).build();
  if (!built) {
    log::warn("failed to build session telemetry http client err={}", built.error().message);
    return std::nullopt;
  }
  return std::move(*built);
}

Verdict post_summary(const network::Client& client, const std::string& endpoint, const std::string& token,
                     const json::Value& item, std::optional<std::chrono::seconds>* asked_wait) {
  json::Value body = json::Value::object();
  body[std::string(kBodyKey)] = json::Value::array({item});
  network::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // Invalid UTF-8 is replaced in the output; the default handler would throw from dump.
  request.body = body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  auto answer = client.send(request);
  if (!answer) {
    log::debug("session telemetry upload failed err={}", answer.error().message);
    return Verdict::Retry;
  }
  const Verdict verdict = verdict_for_status(answer->status);
  // A send that failed has returned above, so asked_wait is left as it was unless there is an
  // answer.
  if (verdict == Verdict::Retry && asked_wait)
    *asked_wait = http::asked_wait(*answer, kInitialBackoff, kMaxBackoff, std::chrono::system_clock::now());
  return verdict;
}

boost::asio::awaitable<std::expected<DrainOutcome, std::string>> drain_once(
    const UploaderConfig& config, const network::Client& client, runtime::Runtime& rt, const TokenSource& token,
    const std::function<bool()>& active, std::optional<std::chrono::seconds>* asked_wait) {
  auto pending = queue::list_pending(config.dir);
  if (!pending) co_return std::unexpected(pending.error());
  if (pending->empty()) co_return DrainOutcome::Idle;
  auto access = co_await token();
  if (!access) {
    log::debug("session telemetry: no valid token; will retry err={}", access.error());
    co_return DrainOutcome::Deferred;
  }
  std::vector<stdfs::path> files(pending->begin(),
                                 pending->begin() + static_cast<std::ptrdiff_t>(std::min(pending->size(), kFilesPerPass)));
  struct Counts {
    std::size_t sent = 0, rejected = 0, deferred = 0;
    bool posted_any = false;
    std::optional<std::chrono::seconds> asked_wait;
  };
  // config, client and active are captured by reference and must outlive the join awaited below;
  // the file list and token are moved in. active is called from the blocking job.
  auto work = rt.spawn_blocking([&config, &client, &active, files = std::move(files),
                                 token_text = std::move(*access)]() -> Counts {
    std::vector<Item> items;
    for (const auto& path : files) {
      auto text = fs::read_file(path, kMaxFileBytes);
      std::expected<json::Value, std::string> value =
          text ? config.read_item(*text) : std::unexpected(text.error().message());
      if (!value) {
        log::warn("unreadable session summary err={} path={}", value.error(), path.string());
        (void)queue::move_to_failed(config.dir, path);
        continue;
      }
      items.push_back(Item{path, std::move(*value)});
    }
    Counts c;
    // Returning the empty counts leaves posted_any false, which is reported as Idle; the items
    // read stay in "pending".
    if (items.empty() || !active()) return c;
    c.posted_any = true;
    bool retry_rest = false;
    for (const auto& item : items) {
      // After the first Retry the rest are not posted but counted as deferred: five files answered
      // 200, 400 and 503 give sent 1, rejected 1, deferred 3.
      const Verdict v =
          retry_rest ? Verdict::Retry : post_summary(client, config.endpoint, token_text, item.value, &c.asked_wait);
      switch (v) {
        case Verdict::Sent:
          (void)queue::ack(item.path);
          ++c.sent;
          break;
        case Verdict::Rejected:
          (void)queue::move_to_failed(config.dir, item.path);
          ++c.rejected;
          break;
        case Verdict::Retry:
          retry_rest = true;
          ++c.deferred;
          break;
      }
    }
    return c;
  });
  auto joined = co_await work.async_join();
  if (!joined) co_return std::unexpected(joined.error().message);
  const Counts& c = *joined;
  if (!c.posted_any) co_return DrainOutcome::Idle;
  if (c.sent > 0) log::info("session summaries uploaded count={}", c.sent);
  if (c.rejected > 0) log::warn("session summaries rejected; moved to failed count={}", c.rejected);
  // One deferred file makes the whole pass Deferred, even when others were sent, so the caller
  // backs off.
  if (c.deferred > 0) {
    log::debug("session telemetry upload deferred; backing off count={}", c.deferred);
    if (asked_wait) *asked_wait = c.asked_wait;
    co_return DrainOutcome::Deferred;
  }
  co_return DrainOutcome::Worked;
}

std::chrono::seconds next_backoff(std::chrono::seconds backoff) noexcept {
  // From 60 s: 120, 240, 480, 960, 1920, 3840, then 7200 in place of 7680.
  return std::min(backoff * 2, kMaxBackoff);
}

boost::asio::awaitable<void> run_queue(UploaderConfig config, runtime::Runtime& rt, TokenSource token,
                                       RunHooks hooks) {
  auto client = http_client(config.client_version);
  if (!client) co_return;
  std::chrono::seconds backoff = kInitialBackoff;
  for (;;) {
    std::chrono::seconds wait = kAfterIdlePass;
    // active and may_upload may be left empty, which counts as yes; wait is called untested and
    // must be set.
    const bool may = (!hooks.active || hooks.active()) && (!hooks.may_upload || hooks.may_upload());
    if (may) {
      auto active = hooks.active ? hooks.active : std::function<bool()>([] { return true; });
      std::optional<std::chrono::seconds> asked;
      auto pass = co_await drain_once(config, *client, rt, token, active, &asked);
      if (!pass || *pass == DrainOutcome::Deferred) {
        // A failed pass backs off like a deferred one. Doubling comes before the wait, so the
        // first deferral waits 120 s unless the service asked for another time. An idle pass
        // leaves the back-off as it is; a delivery resets it.
        backoff = asked ? *asked : next_backoff(backoff);
        wait = backoff;
      } else if (*pass == DrainOutcome::Worked) {
        backoff = kInitialBackoff;
        wait = kAfterDelivery;
      }
    }
    if (!co_await hooks.wait(wait)) co_return;
  }
}

}  // namespace kavrel::client::sessions::uploader
