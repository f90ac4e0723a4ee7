#pragma once
// The update-event uploader: one background task that sends the queued update
// events to the telemetry endpoint in batches of at most 50 (oldest first),
// deletes what the endpoint accepts, moves what it refuses (4xx other than
// 408/425/429) to "failed", and keeps the rest for later with a growing
// back-off (60 s, x5, at most 2 h). An answer that asks for a wait
// (Retry-After) has that wait, within the same bounds, in the back-off's place.
// With nothing to send it sleeps 300 s, or 3 s after update_events::record wakes it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/telemetry/update_events/event.h"
#include "core/runtime/cancellation.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::update_events::uploader {

inline constexpr std::size_t kBatchSize = 50;

// The task's waits; the application uses these values, tests shorter ones.
struct Timing {
  std::chrono::milliseconds first_pass{20'000};
  std::chrono::milliseconds idle{300'000};
  std::chrono::milliseconds after_wake{3'000};
  std::chrono::milliseconds after_pass{2'000};
  std::chrono::milliseconds initial_backoff{60'000};
  std::chrono::milliseconds max_backoff{7'200'000};
};

enum class UploadOutcome { Uploaded, RetryLater, Refused };

struct Batch {
  std::vector<std::filesystem::path> paths;
  std::vector<UpdateEvent> events;  // one per path, same order
};

// Up to 50 events read from "pending" in name order; files that cannot be
// read or are no event are moved to "failed" on the way.
Batch load_batch(const std::filesystem::path& queue_dir);
// Uploaded: files deleted; Refused: moved to "failed"; RetryLater: kept.
void settle(const std::filesystem::path& queue_dir, const std::vector<std::filesystem::path>& paths,
            UploadOutcome outcome);

// {"events": [...]}, each event with its sixteen keys (absent values null).
std::string batch_body(const Batch& batch);

// The client of the uploads: 20 s per request, user agent
// "Kavrel-UpdateEvents/<version>"; none (logged) when it cannot be built.
std::optional<network::Client> http_client(const UpdateEventsConfig& config);
// A batch upload's answer (or its failure) as an outcome, logged under `tag`
// ("[UPDATE-EVENTS]", "[ACQUISITION]"): 2xx Uploaded; 4xx other than 408, 425
// and 429 Refused; any other status, or no answer, RetryLater.
UploadOutcome classify_answer(const std::expected<http::Response, network::HttpError>& answer, std::string_view tag,
                              std::size_t count);

// The wait a RetryLater answer asks for (Retry-After), within [initial, max] of
// `timing`; none without an answer or a usable field.
std::optional<std::chrono::milliseconds> asked_wait(const std::expected<http::Response, network::HttpError>& answer,
                                                    const Timing& timing);

// One POST of the batch, its answer classified and logged; a RetryLater's
// asked wait (within the bounds of `timing`) goes to `asked` when given.
UploadOutcome send_batch(const UpdateEventsConfig& config, const network::Client& client, const Batch& batch,
                         std::optional<std::chrono::milliseconds>* asked = nullptr, const Timing& timing = {});

// Five times the last back-off, within [initial, max] of `timing`.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff, const Timing& timing) noexcept;

// After a RetryLater: the wait (the asked one, else the back-off) and the back-off after it.
struct RetryWait {
  std::chrono::milliseconds wait;
  std::chrono::milliseconds next_backoff;
};
RetryWait retry_wait(std::chrono::milliseconds backoff, std::optional<std::chrono::milliseconds> asked,
                     const Timing& timing) noexcept;

// Ends after `d`, or `after_wake` after the wake-up when that comes first
// (a pending wake-up counts at once); at once when `stop` is cancelled.
boost::asio::awaitable<void> idle_wait(std::chrono::milliseconds d, std::chrono::milliseconds after_wake,
                                       runtime::CancellationToken stop);

// The task: passes on the runtime's blocking pool while the switch is on, the
// context set and `may_upload` (when given) says yes: nothing leaves the
// machine before the player has accepted the terms; events wait in the queue
// until then. Runs until `stop` is cancelled (the application never does) or
// the client cannot be built.
boost::asio::awaitable<void> run(UpdateEventsConfig config, runtime::Runtime& rt, Timing timing = {},
                                 runtime::CancellationToken stop = {}, std::function<bool()> may_upload = {});

}  // namespace kavrel::client::update_events::uploader
