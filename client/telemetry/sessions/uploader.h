#pragma once
// The summary uploader: one background task per summary queue ("sessions",
// "ocr_sessions") that posts each queued summary with the player's access
// token and settles its file by the answer: 2xx deletes it, another 4xx
// (not 401, 403 or 429) moves it to "failed", anything else keeps it for a
// later pass. A pass reads at most 50 files. Between passes it waits 60 s
// after one that delivered, 300 s after an idle one or while session
// statistics are off or the player has not yet accepted the terms, and a
// back-off doubling from 60 s up to 2 h after one that was deferred.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/value_fwd.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::sessions::uploader {

inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr std::chrono::seconds kAfterDelivery{60};
inline constexpr std::chrono::seconds kInitialBackoff{60};
inline constexpr std::chrono::seconds kAfterIdlePass{300};
inline constexpr std::chrono::seconds kMaxBackoff{7200};
inline constexpr std::size_t kFilesPerPass = 50;
inline constexpr std::string_view kBodyKey = "sessions";

// A queue file's text as the value to post, or why it does not read.
using ItemReader = std::function<std::expected<json::Value, std::string>(std::string_view text)>;
// Strict SessionSummary files.
ItemReader session_summary_reader();

struct UploaderConfig {
  std::filesystem::path dir;
  std::string endpoint;
  std::string client_version;
  ItemReader read_item;
};

enum class Verdict { Sent, Rejected, Retry };
enum class DrainOutcome { Worked, Idle, Deferred };

Verdict verdict_for_status(int status) noexcept;

// "Kavrel-Sessions/<version>", 20 s a request; none (logged) when it cannot be built.
std::optional<network::Client> http_client(const std::string& client_version,
                                           std::chrono::milliseconds timeout = kRequestTimeout);

// One POST of {"sessions": [item]} with "Authorization: Bearer <token>". A
// Retry answer that asks for a wait (Retry-After) gives it, within 60 s .. 2 h,
// to `asked_wait` when given.
Verdict post_summary(const network::Client& client, const std::string& endpoint, const std::string& token,
                     const json::Value& item, std::optional<std::chrono::seconds>* asked_wait = nullptr);

using TokenSource = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

// One pass: list, token (only when something is pending), read, post, settle.
// `active` is asked after the files are read: off posts nothing (Idle). A
// deferral that asked for a wait gives it to `asked_wait` when given.
boost::asio::awaitable<std::expected<DrainOutcome, std::string>> drain_once(
    const UploaderConfig& config, const network::Client& client, runtime::Runtime& rt, const TokenSource& token,
    const std::function<bool()>& active, std::optional<std::chrono::seconds>* asked_wait = nullptr);

std::chrono::seconds next_backoff(std::chrono::seconds backoff) noexcept;

struct RunHooks {
  // Waits `d`; false ends the loop (tests).
  std::function<boost::asio::awaitable<bool>(std::chrono::seconds d)> wait;
  // Session statistics on.
  std::function<bool()> active;
  // The player has accepted the terms: nothing leaves the machine before.
  std::function<bool()> may_upload;
};

// The task: builds the client (ends without one) and runs passes until `hooks.wait` says stop.
// A deferred pass waits the back-off, doubled each time; when the service asked
// for a wait, that wait (within 60 s .. 2 h) instead, and the back-off goes on from it.
boost::asio::awaitable<void> run_queue(UploaderConfig config, runtime::Runtime& rt, TokenSource token,
                                       RunHooks hooks);

}  // namespace kavrel::client::sessions::uploader
