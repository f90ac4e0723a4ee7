#pragma once
// The crash uploader: one background task that posts each queued crash
// report to the telemetry endpoint (one request per report, the file's bytes
// unchanged), deletes what the endpoint accepts, moves what it refuses (4xx)
// to "failed", retries the rest with the attempt count in the file name
// ("<id>.a<n>.json", the fifth failure gives up), and waits 60 s after a pass
// that delivered, 300 s after one that had nothing to send, and a growing
// back-off (x5, 60 s to 2 h) after a pass that failed. An answer that asks for
// a wait (Retry-After) ends the pass, and the next one starts after that wait,
// kept within 60 s .. 2 h.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/telemetry/crash/report.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::crash::uploader {

inline constexpr std::chrono::seconds kInitialBackoff{60};
inline constexpr std::chrono::seconds kAfterDelivery{60};
inline constexpr std::chrono::seconds kAfterIdlePass{300};
inline constexpr std::chrono::seconds kMaxBackoff{7200};
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr std::uint32_t kAttemptLimit = 5;

// The client of the uploads: the application's resolver, 20 s per request,
// user agent "Kavrel-Crash/<version>"; none (logged) when it cannot be built.
std::optional<network::Client> http_client(const CrashConfig& config);

enum class Outcome { Unreadable, NetworkError, Delivered, Refused, Transient };
struct Attempt {
  Outcome outcome = Outcome::NetworkError;
  int status = 0;
  std::string error;
  // Transient: the wait the answer asked for, within 60 s .. 2 h.
  std::optional<std::chrono::seconds> asked_wait;
};
// One report: POST of the file's bytes with "x-install-id" and
// "x-client-version"; no authorisation. 429 (too many requests) is transient,
// like 5xx: the report is kept for a later pass.
Attempt attempt_upload(const CrashConfig& config, const network::Client& client, const std::filesystem::path& path);

// One pass over "pending": the number of reports delivered, or the error of
// listing the folder or of deleting a delivered report. An answer that asks
// for a wait ends the pass; the wait goes to `asked_wait` when given.
std::expected<std::size_t, std::string> drain_once(const CrashConfig& config, const network::Client& client,
                                                   std::optional<std::chrono::seconds>* asked_wait = nullptr);

// The failed attempts in a pending file's name: "<id>.a2.json" -> 2; none -> 0.
std::uint32_t parse_attempt(const std::filesystem::path& path);
// Renames the file to "<base>.a<n>.json" beside it; none when that fails.
std::optional<std::filesystem::path> bump_attempt(const std::filesystem::path& path, std::uint32_t n);

// The back-off after a failed pass: five times the last, within 60 s .. 2 h.
std::chrono::seconds next_backoff(std::chrono::seconds backoff) noexcept;

struct RunHooks {
  // Waits `d` and answers whether to go on (the application's wait always
  // does; a test's ends the loop).
  std::function<boost::asio::awaitable<bool>(std::chrono::seconds d)> wait;
  // Whether uploads may leave the machine now (the player has accepted the
  // terms); a pass that may not is skipped like an idle one.
  std::function<bool()> may_upload;
};

// The task: ends at once when crash reporting is off (nothing pruned, nothing
// sent); otherwise prunes "failed" of entries older than 14 days, builds the
// client (ends without one) and runs passes on the runtime's blocking pool
// until `hooks.wait` says stop.
boost::asio::awaitable<void> run(CrashConfig config, runtime::Runtime& rt, RunHooks hooks);

// The hooks of the application: runtime sleeps that always go on, and its
// own answer whether the player has accepted the terms.
RunHooks app_hooks(std::function<bool()> terms_accepted);

}  // namespace kavrel::client::crash::uploader
