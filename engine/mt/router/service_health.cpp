/*
 * Tracks whether a translation service answers and runs the background loop that asks it again
 * until it does. A failure report turns holding_ on through stop_answering(), an answer turns it
 * off through answered(), and only the call that changes it logs and tells the listeners. While it
 * is on, keep_asking() goes round through until_next_probe(), start_probe() and probe_ended(). m_
 * is not recursive, so the listeners and the breaker are called after it is released.
 */
#include "engine/mt/router/service_health.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "engine/host/time_source.h"

namespace kavrel::mt {

// breaker_ is built from time_, so time_ must stay declared before it in the class.
ServiceHealth::ServiceHealth(std::shared_ptr<host::TimeSource> time)
    : time_(time ? std::move(time) : host::system_time()), breaker_(kHttpBreaker, time_) {}

namespace {

struct Listeners {
  std::mutex m;
  std::vector<std::weak_ptr<ServiceHealth::Listener>> all;
};
Listeners& listeners() {
  static Listeners l;
  return l;
}

// Copies strong references under the lock and calls them after it, so a listener may itself call
// listen() without a deadlock. A handle dropped during the calls can still see its listener run
// once more.
void tell(bool answering) {
  std::vector<std::shared_ptr<ServiceHealth::Listener>> now;
  {
    Listeners& l = listeners();
    std::lock_guard lock(l.m);
    std::erase_if(l.all, [](const auto& w) { return w.expired(); });
    for (const auto& w : l.all)
      if (auto fn = w.lock()) now.push_back(std::move(fn));
  }
  for (const auto& fn : now) (*fn)(answering);
}

}  // namespace

std::shared_ptr<void> ServiceHealth::listen(Listener listener) {
  // The list keeps only a weak reference: a caller that drops the returned handle at once is not
  // told anything.
  auto kept = std::make_shared<Listener>(std::move(listener));
  Listeners& l = listeners();
  std::lock_guard lock(l.m);
  l.all.push_back(kept);
  return kept;
}

std::shared_ptr<ServiceHealth> ServiceHealth::of(const std::string& address) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<ServiceHealth>, std::less<>> known;
  std::lock_guard lock(m);
  // Addresses are compared as exact strings, so two spellings of one URL get separate memories and
  // breakers.
  auto& slot = known[address];
  if (!slot) slot = std::make_shared<ServiceHealth>();
  return slot;
}

bool ServiceHealth::holds_live_lines() const {
  std::lock_guard lock(m_);
  return holding_;
}

bool ServiceHealth::stop_answering() {
  std::lock_guard lock(m_);
  if (holding_) return false;
  holding_ = true;
  probes_ = 0;
  idle_probes_ = 0;
  // Counting the stop as a probe start puts the first real probe a full gap later.
  last_probe_ = time_->monotonic();
  return true;
}

void ServiceHealth::live_line_unanswered() {
  if (!stop_answering()) return;
  log::warn("Cloud MT left a live line unanswered: live lines go to this computer until it answers again");
  tell(false);
}

void ServiceHealth::unreachable() {
  if (!stop_answering()) return;
  log::warn("Cloud MT cannot be reached: live lines go to this computer, and the lines that wait for it are "
            "asked again, once it answers");
  tell(false);
}

void ServiceHealth::answered() {
  {
    std::lock_guard lock(m_);
    if (!holding_) return;
    holding_ = false;
  }
  log::info("Cloud MT answers again: live lines go to it again");
  tell(true);
}

bool ServiceHealth::start_probe() {
  std::lock_guard lock(m_);
  if (!holding_ || probing_) return false;
  const Instant now = time_->monotonic();
  if (gap_left(now) > Instant{0}) return false;
  probing_ = true;
  // Set at the start, not the end, so a probe's own duration counts towards the gap.
  last_probe_ = now;
  ++probes_;
  idle_probes_ = waiting_->load() > 0 ? 0 : idle_probes_ + 1;
  return true;
}

std::chrono::milliseconds ServiceHealth::probe_gap() const {
  std::lock_guard lock(m_);
  return gap();
}

// With no line waiting, idle_probes_ 0 gives 1000 ms, 1 gives 2000 and 5 gives 32000; 6 reaches
// 64000, which the final min cuts to 60000. The loop stops there, so a large count cannot
// overflow.
ServiceHealth::Instant ServiceHealth::gap() const {
  if (waiting_->load() > 0) return kProbeGap;
  Instant pause = kProbeGap;
  for (std::uint32_t i = 0; i < idle_probes_ && pause < kLongestProbeGap; ++i) pause *= 2;
  return std::min(pause, Instant{kLongestProbeGap});
}

std::shared_ptr<void> ServiceHealth::line_waits() {
  {
    std::lock_guard lock(m_);
    idle_probes_ = 0;
  }
  // The count outlives the memory if need be: the handle may be the last to go.
  waiting_->fetch_add(1);
  struct Waits {
    std::shared_ptr<std::atomic<std::size_t>> count;
    ~Waits() { count->fetch_sub(1); }
  };
  // The shared_ptr<void> remembers that it was made from a Waits, so the last release runs ~Waits
  // and lowers the count.
  return std::shared_ptr<void>(new Waits{waiting_});
}

std::size_t ServiceHealth::lines_waiting() const { return waiting_->load(); }

namespace {

// The separators keep "a" + "bc" apart from "ab" + "c"; the 2 in the reserve is for them.
std::string refusal_key(std::string_view text, std::string_view source, std::string_view target) {
  std::string key;
  key.reserve(text.size() + source.size() + target.size() + 2);
  key.append(source).push_back('\n');
  key.append(target).push_back('\n');
  key.append(text);
  return key;
}

}  // namespace

void ServiceHealth::refused(std::string_view text, std::string_view source, std::string_view target,
                            CloudMtError answer) {
  std::string key = refusal_key(text, source, target);
  std::lock_guard lock(m_);
  // Removing an equal key first makes a repeated refusal the newest entry with its latest answer,
  // so the front is the one refused longest ago.
  std::erase_if(refused_, [&](const auto& kept) { return kept.first == key; });
  refused_.emplace_back(std::move(key), std::move(answer));
  while (refused_.size() > kRefusedKept) refused_.pop_front();
}

std::optional<CloudMtError> ServiceHealth::refusal_of(std::string_view text, std::string_view source,
                                                      std::string_view target) const {
  const std::string key = refusal_key(text, source, target);
  std::lock_guard lock(m_);
  for (const auto& [kept, answer] : refused_)
    if (kept == key) return answer;
  return std::nullopt;
}

bool ServiceHealth::start_check() {
  std::lock_guard lock(m_);
  if (holding_ || checking_) return false;
  checking_ = true;
  return true;
}

void ServiceHealth::check_ended() {
  std::lock_guard lock(m_);
  checking_ = false;
}

std::uint64_t ServiceHealth::probes() const {
  std::lock_guard lock(m_);
  return probes_;
}

bool ServiceHealth::probing() const {
  std::lock_guard lock(m_);
  return probing_;
}

// Zero does not promise a turn: start_probe() still checks that lines are held and no probe is
// out.
std::chrono::milliseconds ServiceHealth::until_next_probe() const {
  std::lock_guard lock(m_);
  return gap_left(time_->monotonic());
}

ServiceHealth::Instant ServiceHealth::gap_left(Instant now) const {
  // A clock that went back behind the last copy keeps no copy waiting.
  if (!last_probe_ || now < *last_probe_) return Instant{0};
  // Last start at 10000, now 10300 and a pause of 1000 leave 700 ms.
  const Instant since = now - *last_probe_;
  const Instant pause = gap();
  return since < pause ? pause - since : Instant{0};
}

void ServiceHealth::probe_ended(bool service_answered) {
  {
    std::lock_guard lock(m_);
    // An unanswered probe only frees the turn; holding_ stays on and the next probe follows the
    // usual pace.
    probing_ = false;
  }
  if (!service_answered) return;
  // Failures counted while it did not answer keep no line from it now.
  if (breaker_.snapshot().circuit == Circuit::Open) breaker_.reset();
  answered();
}

bool ServiceHealth::start_watch() {
  std::lock_guard lock(m_);
  if (!holding_ || watching_) return false;
  watching_ = true;
  return true;
}

bool ServiceHealth::keep_watching() {
  std::lock_guard lock(m_);
  // Seeing holding_ off and giving the watch back happen under one lock, so a stop that comes just
  // after finds start_watch() free to succeed.
  if (!holding_) watching_ = false;
  return watching_;
}

void ServiceHealth::watch_ended() {
  std::lock_guard lock(m_);
  watching_ = false;
}

bool refused_text(const CloudMtError& error) {
  return error.kind == CloudMtError::Kind::ApiError && error.detail.find("TRANSLATION_FAILED") != std::string::npos;
}

// A detail starting "502" counts as unreachable; one starting "500" that contains
// TRANSLATION_FAILED does not, nor does a Refused with 429.
bool unreachable_failure(const CloudMtError& error) {
  using Kind = CloudMtError::Kind;
  switch (error.kind) {
    case Kind::RequestFailed:
    case Kind::ServiceUnavailable: return true;
    case Kind::Refused: return error.number == 503;
    // A server failure after every try: the service is not serving now. (Its answer that its
    // model failed on this text is its own word on the text, not on itself.)
    case Kind::ApiError:
      return !error.detail.empty() && error.detail.front() == '5' &&
             error.detail.find("TRANSLATION_FAILED") == std::string::npos;
    default: return false;
  }
}

boost::asio::awaitable<void> keep_asking(std::shared_ptr<ServiceHealth> health, Probe probe) {
  // Gives the watch back however it ends, the runtime's shutdown dropping it included.
  struct Watch {
    std::shared_ptr<ServiceHealth> health;
    bool given_back = false;
    ~Watch() {
      if (!given_back) health->watch_ended();
    }
  } watch{health};
  // Gives a probe's turn back however it ends.
  struct Turn {
    ServiceHealth* health;
    bool answered = false;
    ~Turn() { health->probe_ended(answered); }
  };
  const std::shared_ptr<host::TimeSource> time = health->time();
  while (true) {
    if (!health->keep_watching()) {
      // Another watch may have started since keep_watching() gave this one back; calling
      // watch_ended() now would clear that one's flag.
      watch.given_back = true;
      co_return;
    }
    // A little at a time: a line that starts waiting meanwhile brings the next probe nearer.
    if (const auto wait = health->until_next_probe(); wait > std::chrono::milliseconds{0}) {
      co_await time->sleep(std::min(wait, std::chrono::milliseconds{kProbeGap}));
    } else if (health->start_probe()) {
      // Destroyed at the end of this branch, before the loop looks at the state again; after an
      // exception answered is still false.
      Turn turn{health.get()};
      try {
        turn.answered = co_await probe();
      } catch (const std::exception& e) {
        log::debug("Cloud MT probe failed: {}", e.what());
      }
    } else {
      // The turn was not free although the gap had passed; sleeping keeps the loop from spinning.
      co_await time->sleep(kProbeGap);
    }
  }
}

}  // namespace kavrel::mt
