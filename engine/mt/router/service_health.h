#pragma once
// What the engine knows of one translation service's reachability, kept once for the service
// and shared by every road that sends to it: the session's router (a new one at each start), the
// typed lines' and the screen chat's, the WebSocket session, the start's check and the pages
// (through listen()). It holds
//
//   - the HTTP breaker of the CloudFirst path (open 30 s after 5 failures, closed again after 3
//     successes while half-open), so that failures of one road count for all of them;
//   - whether the service answers. It stops answering, as far as the engine knows, once a live
//     line's time ran out without an answer and the health call sent then went kHealthCheckTime
//     unanswered too (it hangs: live_line_unanswered), or once a request
//     found it unreachable (the connection refused, no network, no reply after the client's
//     tries: unreachable). While it does not answer, the live lines whose pair this computer
//     translates go to this computer at once, on every road, the client tries a request once
//     instead of retrying it, and the lines that wait for the service wait until it answers.
//     What tells that it answers again is a request no player waits for (a probe: its health
//     call, or a copy of a line that still waits for it, never of a text it refused), which one
//     watch in the background sends while it does not answer (one probe at a time, the first
//     kProbeGap after it stopped answering; while a line waits for it the starts are kProbeGap
//     apart, while none does the pause doubles after each probe up to kLongestProbeGap), with no
//     line said or typed, for as long as it takes; or an answer to any other request. A probe
//     that is answered also closes an open breaker: the service answers again.
//
//   - the texts the service refused with an answer of its own (its model failed on the text):
//     asked again, it gives the same answer, so no road sends such a text to it again.
//
// A live line whose pair this computer does not translate tells too: once it has waited
// kUnansweredTime (the time a line waits on the page before it says that no translation came)
// without an answer, and the health call sent then went kHealthCheckTime unanswered as well, the
// service counts as not answering for every pair, and the watch asks it again as above. Such a line still waits for the service itself. Whoever listens (listen()) is
// told each change of mind.
//
// All members take one short mutex each call and never wait.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/mt/circuit_breaker.h"
#include "engine/mt/errors.h"

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::mt {

// How long a probe (a copy of a line, or the health call) sent to learn whether the service
// answers waits for it.
inline constexpr std::chrono::seconds kProbeTime{10};
// The least time between the starts of two probes, and from the moment the service stopped
// answering to the first: one probe at a time, so a service that hangs has one request of the
// engine's open, and one that refuses connections costs a refused connection a second. A page
// that says the service is not answering turns back within about this time of its answering.
inline constexpr std::chrono::milliseconds kProbeGap{1000};
// The longest pause between two probes while no line waits for the service: a computer left
// offline for hours asks about once a minute.
inline constexpr std::chrono::milliseconds kLongestProbeGap{60000};
// How long a live line with no translator here waits for the service before the service counts
// as not answering: the time a line waits on the page before it says that none came.
inline constexpr std::chrono::milliseconds kUnansweredTime{3500};

// How long the health call sent once a live line went unanswered in its time waits before the
// service counts as not answering (a slow answer to the line is an answer).
inline constexpr std::chrono::milliseconds kHealthCheckTime{2300};

// What every surface says while the service does not answer.
inline constexpr std::string_view kServiceNotAnswering = "The Kavrel cloud service is not answering";

class ServiceHealth {
 public:
  // `time` defaults to the system clock.
  explicit ServiceHealth(std::shared_ptr<host::TimeSource> time = nullptr);
  ServiceHealth(const ServiceHealth&) = delete;
  ServiceHealth& operator=(const ServiceHealth&) = delete;

  // The memory of the service at `address` (its translation URL) in this process, made on first
  // use and kept while the process runs.
  static std::shared_ptr<ServiceHealth> of(const std::string& address);

  // The shared HTTP breaker (copies of a breaker share its state).
  CircuitBreaker http_breaker() const { return breaker_; }

  // Whether a live line with a translator here goes to this computer without asking the service:
  // the service is not answering as far as the engine knows.
  bool holds_live_lines() const;
  bool answering() const { return !holds_live_lines(); }
  // A live line's time ran out without an answer (the line counts as the first question).
  void live_line_unanswered();
  // A request found the service unreachable (see unreachable_failure).
  void unreachable();
  // The service answered a request (a translation, or an answer that is its own, such as a refusal).
  void answered();

  // Whether a copy of a held-back line may go to the service now; true takes the one turn,
  // which probe_ended() gives back.
  bool start_probe();
  void probe_ended(bool service_answered);
  // A copy is out now.
  bool probing() const;
  // How long until the next copy may start (zero: now).
  std::chrono::milliseconds until_next_probe() const;
  // The watch's probes so far since the service stopped answering.
  std::uint64_t probes() const;
  // The pause from the last probe's start to the next one's: kProbeGap while a line waits for
  // the service, else doubled after each probe up to kLongestProbeGap.
  std::chrono::milliseconds probe_gap() const;

  // A line waits for the service's answer while the returned handle is held: the watch keeps
  // its quickest pace meanwhile.
  std::shared_ptr<void> line_waits();
  std::size_t lines_waiting() const;

  // The service refused `text` (from `source` into `target`) with an answer of its own; the
  // last kRefusedKept such texts are remembered with its answer.
  void refused(std::string_view text, std::string_view source, std::string_view target, CloudMtError answer);
  // The service's answer to `text`, when it refused it before.
  std::optional<CloudMtError> refusal_of(std::string_view text, std::string_view source,
                                         std::string_view target) const;
  static constexpr std::size_t kRefusedKept = 64;

  // Whether a check of a live line the service answered late (a health call before it counts as
  // not answering) may start now; true takes the one turn, which check_ended() gives back.
  bool start_check();
  void check_ended();

  // The one watch of the held-back lines: start_watch() true takes it (none runs and lines are
  // held back); keep_watching() is true while lines are held back, and gives it back once they
  // are not; watch_ended() gives it back however the watch ends.
  bool start_watch();
  bool keep_watching();
  void watch_ended();
  // The clock the copies keep their pace on.
  const std::shared_ptr<host::TimeSource>& time() const noexcept { return time_; }

  // `listener` is told each change of mind of every memory of this process: `answering` false
  // once live lines are held back, true once the service answered again. It runs on the thread
  // that saw the change, outside every lock, and is kept until the returned handle goes.
  using Listener = std::function<void(bool answering)>;
  static std::shared_ptr<void> listen(Listener listener);

 private:
  using Instant = std::chrono::milliseconds;
  // How long until the copies' gap since the last one has passed (zero: it has); m_ held.
  Instant gap_left(Instant now) const;
  // The pause after the last probe; m_ held.
  Instant gap() const;
  // Marks the service not answering; false when it was so already.
  bool stop_answering();

  std::shared_ptr<host::TimeSource> time_;
  CircuitBreaker breaker_;
  mutable std::mutex m_;
  bool holding_ = false;
  bool probing_ = false;
  bool watching_ = false;
  bool checking_ = false;
  std::optional<Instant> last_probe_;
  std::uint64_t probes_ = 0;
  // Probes in a row with no line waiting: the pause doubles with each.
  std::uint32_t idle_probes_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::deque<std::pair<std::string, CloudMtError>> refused_;
};

// Whether `error` is the service's own answer that its model failed on the text: asked again,
// it gives the same answer.
bool refused_text(const CloudMtError& error);

// A failure that says the service cannot be reached now, not that it answered: the connection
// refused or lost, no network, its "unavailable" (503) or no reply after the client's tries.
bool unreachable_failure(const CloudMtError& error);

// A probe of the service: true when the service answered it (with a translation, its health or
// an answer of its own, such as a refusal).
using Probe = std::function<boost::asio::awaitable<bool>()>;

// The watch: the caller took it (start_watch() true). While `health` says the service is not
// answering, `probe` goes to it at the probes' pace, one at a time, until one is answered; gives
// the watch back however it ends, the runtime's shutdown dropping it included.
boost::asio::awaitable<void> keep_asking(std::shared_ptr<ServiceHealth> health, Probe probe);

}  // namespace kavrel::mt
