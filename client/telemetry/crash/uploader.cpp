/*
 * Posts the queued crash reports and settles each file by the answer it got. run is the outer
 * loop: it sends drain_once to the blocking pool, joins it and picks the next wait from the
 * result. drain_once takes the pending files one by one through attempt_upload, which only
 * classifies the outcome; drain_once and failed_attempt then remove, rename or give up the file.
 * The attempt count lives in the file name and so survives a restart, while the back-off lives in
 * run and starts afresh.
 */
#include "client/telemetry/crash/uploader.h"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "client/telemetry/crash/queue.h"
#include "core/fs/read_file.h"
#include "core/http/retry_after.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"

namespace kavrel::client::crash::uploader {

namespace {

namespace stdfs = std::filesystem;

// Far above any report the queue writes.
constexpr std::size_t kMaxReportBytes = 16 << 20;

// Refuses control characters, tab and line breaks included, and DEL. The casts matter where char
// is signed: without them, bytes from 0x80 up would be negative and fail the first test.
bool header_value_ok(std::string_view v) {
  for (const char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) return false;
  return true;
}

// A failed attempt: count it in the name, or give the report up.
void failed_attempt(const CrashConfig& config, const stdfs::path& path) {
  // The count in the name is of earlier failures, so this one is n. A fresh file gets n = 1 and
  // becomes ".a1"; a file named ".a4" gets n = 5, which is past the limit of 4 renames, and goes
  // to failed/.
  const std::uint32_t n = parse_attempt(path) + 1;
  if (n <= kAttemptLimit - 1) {
    if (!bump_attempt(path, n)) {
      KLOG_WARN("failed to bump attempt counter -- moving to failed/ path={}", path.string());
      (void)queue::mark_failed(config.dir, path);
    }
    return;
  }
  KLOG_WARN("crash report exhausted {} upload attempts \xE2\x80\x94 moving to failed/ path={}", kAttemptLimit,
            path.string());
  (void)queue::mark_failed(config.dir, path);
}

}  // namespace

std::optional<network::Client> http_client(const CrashConfig& config) {
  const std::string agent = "Kavrel-Crash/" + config.app_version;
  if (!header_value_ok(agent)) {
    KLOG_WARN("failed to build crash uploader http client err=the user agent is not a valid header value");
    return std::nullopt;
  }
  auto built = network::client_builder().timeout(kRequestTimeout).default_headers({{"User-Agent", agent}}).build();
  if (!built) {
    KLOG_WARN("failed to build crash uploader http client err={}", built.error().message);
    return std::nullopt;
  }
  return std::move(*built);
}

// Touches no file beyond reading it. Status 0 means that no HTTP answer came: either the file
// could not be read or the request itself failed, and error then holds the reason.
Attempt attempt_upload(const CrashConfig& config, const network::Client& client, const stdfs::path& path) {
  auto body = fs::read_file(path, kMaxReportBytes);
  if (!body) return Attempt{Outcome::Unreadable, 0, body.error().message(), {}};
  network::Request request;
  request.method = "POST";
  request.url = config.endpoint;
  request.headers = {{"content-type", "application/json"},
                     {"x-install-id", config.install_id_hash},
                     {"x-client-version", config.app_version}};
  request.body = std::move(*body);
  auto answer = client.send(request);
  if (!answer) return Attempt{Outcome::NetworkError, 0, answer.error().message, {}};
  const int status = answer->status;
  if (status >= 200 && status <= 299) return Attempt{Outcome::Delivered, status, {}, {}};
  if (status >= 400 && status <= 499 && status != 429) return Attempt{Outcome::Refused, status, {}, {}};
  // Whatever is left is worth another try: 429, 5xx, and also 1xx and 3xx answers.
  return Attempt{Outcome::Transient, status, {},
                 http::asked_wait(*answer, kInitialBackoff, kMaxBackoff, std::chrono::system_clock::now())};
}

std::expected<std::size_t, std::string> drain_once(const CrashConfig& config, const network::Client& client,
                                                   std::optional<std::chrono::seconds>* asked_wait) {
  auto pending = queue::list_pending(config.dir);
  if (!pending) return std::unexpected(pending.error());
  std::size_t delivered = 0;
  for (const auto& path : *pending) {
    const Attempt a = attempt_upload(config, client, path);
    switch (a.outcome) {
      case Outcome::Unreadable:
        KLOG_WARN("could not read pending crash err={} path={}", a.error, path.string());
        failed_attempt(config, path);
        break;
      case Outcome::NetworkError:
        KLOG_INFO("intake network error \xE2\x80\x94 will retry err={}", a.error);
        failed_attempt(config, path);
        break;
      case Outcome::Delivered:
        // A delivered report that cannot be removed ends the pass with an error, so run backs off
        // instead of going on to the next file.
        if (auto acked = queue::ack_upload(path); !acked) return std::unexpected(acked.error());
        ++delivered;
        break;
      case Outcome::Refused:
        KLOG_WARN("intake rejected crash report \xE2\x80\x94 dropping status={}", a.status);
        (void)queue::mark_failed(config.dir, path);
        break;
      case Outcome::Transient:
        KLOG_INFO("intake transient error \xE2\x80\x94 will retry status={}", a.status);
        // The attempt is counted before the asked wait is looked at, so a report answered with 429
        // and a wait still uses up one of its five attempts.
        failed_attempt(config, path);
        if (a.asked_wait) {
          // The intake said when to come back: the other reports wait with this one.
          if (asked_wait) *asked_wait = a.asked_wait;
          return delivered;
        }
        break;
    }
  }
  return delivered;
}

// Reads the digits after the last ".a" of the stem, with one optional "+". Anything else there,
// such as "a2x" or a number too big for 32 bits, counts as 0.
std::uint32_t parse_attempt(const stdfs::path& path) {
  const std::string stem = path.stem().string();
  const auto at = stem.rfind(".a");
  if (at == std::string::npos) return 0;
  std::string_view tail(stem);
  tail.remove_prefix(at + 2);
  if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
  if (tail.empty() || tail.front() < '0' || tail.front() > '9') return 0;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
  if (ec != std::errc() || end != tail.data() + tail.size()) return 0;
  return n;
}

std::optional<stdfs::path> bump_attempt(const stdfs::path& path, std::uint32_t n) {
  if (!path.has_filename()) return std::nullopt;
  const std::string stem = path.stem().string();
  const auto at = stem.rfind(".a");
  // Cuts off the old count so that suffixes do not pile up: "r.a2.json" with n = 3 becomes
  // "r.a3.json".
  const std::string base = at == std::string::npos ? stem : stem.substr(0, at);
  const stdfs::path target = path.parent_path() / (base + ".a" + std::to_string(n) + ".json");
  if (std::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
  return target;
}

std::chrono::seconds next_backoff(std::chrono::seconds backoff) noexcept {
  const auto b = backoff.count();
  // Comparing with 7200 / 5 = 1440 before multiplying keeps b * 5 from overflowing for large
  // values. From 60 the steps are 300, 1500, then 7200, as 1500 is above 1440.
  if (b > kMaxBackoff.count() / 5) return kMaxBackoff;
  const auto next = std::chrono::seconds(b * 5);
  if (next < kInitialBackoff) return kInitialBackoff;
  return next > kMaxBackoff ? kMaxBackoff : next;
}

// config and hooks are taken by value because the coroutine outlives the call that starts it; rt
// is a reference and must outlive the task.
boost::asio::awaitable<void> run(CrashConfig config, runtime::Runtime& rt, RunHooks hooks) {
  if (!config.enabled) co_return;
  queue::prune_older_than(config.dir / "failed", queue::kFailedMaxAgeSecs);
  auto client = http_client(config);
  if (!client) co_return;
  std::chrono::seconds backoff = kInitialBackoff;
  for (;;) {
    std::chrono::seconds wait = kAfterIdlePass;
    // An unset may_upload counts as permission. The question is asked anew before each pass, so a
    // change of the answer takes effect at the next one.
    if (!hooks.may_upload || hooks.may_upload()) {
      std::optional<std::chrono::seconds> asked;
      // The lambda refers to locals of this coroutine, so the pass has to be joined before they go
      // out of scope.
      auto pass = rt.spawn_blocking([&config, &client, &asked] { return drain_once(config, *client, &asked); });
      auto joined = co_await pass.async_join();
      if (!joined || !*joined) {
        // Two layers can fail: the outer error is the blocking task's own, the inner one is what
        // drain_once returned.
        const std::string err = !joined ? joined.error().message : joined->error();
        KLOG_WARN("crash uploader cycle failed; backing off err={}", err);
        // Grown before use, so the first failed pass waits 300 s, not 60. Failed uploads alone do
        // not come here: such a pass returns a count, and with 0 delivered it waits the idle 300 s
        // and leaves the back-off as it was.
        backoff = next_backoff(backoff);
        wait = backoff;
      } else if (**joined > 0) {
        backoff = kInitialBackoff;
        wait = kAfterDelivery;
      }
      // The asked wait wins over the delivery and idle waits: two reports delivered and then a 429
      // asking for 120 s gives 120, not 60.
      if (joined && *joined && asked) wait = *asked;
    }
    const bool go_on = co_await hooks.wait(wait);
    if (!go_on) co_return;
  }
}

RunHooks app_hooks(std::function<bool()> terms_accepted) {
  RunHooks hooks;
  hooks.wait = [](std::chrono::seconds d) -> boost::asio::awaitable<bool> {
    co_await runtime::sleep(d);
    co_return true;
  };
  hooks.may_upload = std::move(terms_accepted);
  return hooks;
}

}  // namespace kavrel::client::crash::uploader
