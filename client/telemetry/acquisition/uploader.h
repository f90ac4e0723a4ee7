#pragma once
// The acquisition uploader: one background task that sends the queued
// acquisition events to the acquisition endpoint in batches of at most 50
// (oldest first), with the player's access token when signed in and without
// it otherwise. It deletes what the endpoint accepts, moves what it refuses
// (4xx other than 408/425/429) to "failed" and keeps the rest for later with a
// growing back-off (60 s, x5, at most 2 h), or the wait the endpoint asked for
// (Retry-After) within the same bounds. With nothing to send it sleeps
// 300 s, or 2 s after a recorder wakes it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/telemetry/acquisition/event.h"
#include "client/telemetry/update_events/uploader.h"
#include "core/runtime/cancellation.h"
#include "network/http_client.h"

namespace kavrel::client::acquisition::uploader {

inline constexpr std::size_t kBatchSize = 50;

using UploadOutcome = update_events::uploader::UploadOutcome;
using Timing = update_events::uploader::Timing;

// The application's waits.
inline constexpr Timing kTiming{.first_pass = std::chrono::milliseconds(5'000),
                                .idle = std::chrono::milliseconds(300'000),
                                .after_wake = std::chrono::milliseconds(2'000),
                                .after_pass = std::chrono::milliseconds(2'000),
                                .initial_backoff = std::chrono::milliseconds(60'000),
                                .max_backoff = std::chrono::milliseconds(7'200'000)};

struct Batch {
  std::vector<std::filesystem::path> paths;
  std::vector<Event> events;  // one per path, same order
};

// What the task asks of the account and of the player.
struct Hooks {
  // Someone is signed in (no token is asked for otherwise).
  std::function<bool()> signed_in;
  // A usable access token, renewed first when needed; an error text when none can be had.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()> token;
  // The player has accepted the terms: nothing leaves the machine before.
  std::function<bool()> may_upload;
};

// Up to 50 events read from "pending" in name order; files that cannot be
// read or are no event are moved to "failed" on the way.
Batch load_batch(const std::filesystem::path& queue_dir);
// Uploaded: files deleted; Refused: moved to "failed"; RetryLater: kept.
void settle(const std::filesystem::path& queue_dir, const Batch& batch, UploadOutcome outcome);

// {"events": [...]}, each event with its seven keys.
std::string batch_body(const Batch& batch);

// "Kavrel-Acquisition/<version>", 10 s a request; none (logged) when it cannot be built.
std::optional<network::Client> http_client(const AcquisitionConfig& config);
// One POST of the batch with the service's identification headers and, with
// a token, "Authorization: Bearer <token>"; the answer classified and logged.
// A RetryLater's asked wait (Retry-After, within the bounds of `timing`) goes
// to `asked` when given.
UploadOutcome send(const network::Client& client, const AcquisitionConfig& config, const Batch& batch,
                   const std::optional<std::string>& token, std::optional<std::chrono::milliseconds>* asked = nullptr,
                   const Timing& timing = kTiming);

// The token of one pass: none when signed out (nothing logged) or when it
// cannot be had (logged at debug level): the batch then goes anonymously.
boost::asio::awaitable<std::optional<std::string>> bearer_token(const Hooks& hooks);

// Ends after `d`, or `after_wake` after the wake-up when that comes first (a
// pending wake-up counts at once); at once when `stop` is cancelled.
boost::asio::awaitable<void> idle_wait(std::chrono::milliseconds d, std::chrono::milliseconds after_wake,
                                       runtime::CancellationToken stop);

// The task: runs until `stop` is cancelled (the application never does) or
// the client cannot be built.
boost::asio::awaitable<void> run(AcquisitionConfig config, runtime::Runtime& rt, Hooks hooks,
                                 Timing timing = kTiming, runtime::CancellationToken stop = {});

}  // namespace kavrel::client::acquisition::uploader
