/*
 * Tracks the hold through next_probe_at_, which has a value exactly while the hold is in force.
 * enter() sets it and starts a timer coroutine, check() paces the probes, and each successful
 * reading goes through note_usage(), which either releases the hold or records the renewal time
 * that shortens the timer's next sleep. Starting and ending a hold each raise the generation,
 * which retires older timers. Where both locks are needed, state_m_ is taken before generation_m_.
 */
#include "engine/mt/quota_hold.h"

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/host/runtime_handle.h"
#include "engine/host/time_source.h"

namespace kavrel::mt {

namespace {
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;
}  // namespace

std::shared_ptr<QuotaHold> QuotaHold::global() {
  static const std::shared_ptr<QuotaHold> hold = create(host::system_time(), [] { return host::global(); });
  return hold;
}

std::shared_ptr<QuotaHold> QuotaHold::create(std::shared_ptr<host::TimeSource> time, RuntimeSource runtime) {
  return std::shared_ptr<QuotaHold>(new QuotaHold(std::move(time), std::move(runtime)));
}

QuotaHold::QuotaHold(std::shared_ptr<host::TimeSource> time, RuntimeSource runtime)
    : time_(time ? std::move(time) : host::system_time()), runtime_(std::move(runtime)) {}

QuotaHold::Instant QuotaHold::now() const { return time_->monotonic(); }

QuotaHold::Gate QuotaHold::check() {
  std::lock_guard lock(state_m_);
  if (!next_probe_at_) return Gate::NotHeld;
  Instant t = now();
  if (t < *next_probe_at_) {
    ++withheld_;
    return Gate::Held;
  }
  // Moved on under the lock, so of several callers arriving together only one gets the probe. With
  // a hold entered at 0 s, a call at 599 s is withheld and counted; one at 600 s probes and sets
  // the next for 1200 s.
  next_probe_at_ = t + kProbeInterval;
  return Gate::Probe;
}

void QuotaHold::enter(std::optional<std::string> window) {
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(state_m_);
    Instant t = now();
    // Already held: only the next probe is put off. The count, start time and running timer stay,
    // and listeners are not told again.
    if (next_probe_at_) {
      next_probe_at_ = t + kProbeInterval;
      return;
    }
    reset_at_.reset();
    withheld_ = 0;
    held_since_ = t;
    next_probe_at_ = t + kProbeInterval;
    std::lock_guard g(generation_m_);
    gen = ++generation_;
  }
  std::string shown = window ? fmt::format("Some(\"{}\")", *window) : std::string("None");
  KLOG_WARN("[MT-QUOTA] allowance spent (window={}): voice translation requests stop; quota re-read every {}s, "
            "one probe every {}s",
            shown, kRereadInterval.count(), kProbeInterval.count());
  runtime::Runtime* rt = runtime_ ? runtime_() : nullptr;
  // The coroutine owns a shared pointer, so the hold outlives its timer. Without a runtime there
  // are no re-reads, but check() still lets probes through.
  if (rt) rt->spawn(run_timer(shared_from_this(), gen)).detach();
  notify(true);
}

void QuotaHold::release(std::string_view reason) {
  std::uint64_t withheld = 0;
  Instant since{0};
  {
    std::lock_guard lock(state_m_);
    // A release with no hold in force does nothing, so listeners hear one end per hold.
    if (!next_probe_at_) return;
    next_probe_at_.reset();
    withheld = withheld_;
    since = held_since_;
    std::lock_guard g(generation_m_);
    ++generation_;
  }
  Instant t = now();
  auto held_for = t > since ? duration_cast<seconds>(t - since).count() : 0;
  KLOG_INFO("[MT-QUOTA] translation resumes ({}) after {}s; {} voice requests were not sent", reason, held_for,
            withheld);
  notify(false);
}

void QuotaHold::note_usage(UsageReading reading) {
  // Released before state_m_ is taken here, because release() locks that same non-recursive mutex.
  if (!reading.spent) {
    release("usage no longer spent");
    return;
  }
  std::lock_guard lock(state_m_);
  if (next_probe_at_ && reading.reset_in) reset_at_ = now() + *reading.reset_in;
}

void QuotaHold::add_listener(Listener listener) {
  std::lock_guard lock(listeners_m_);
  listeners_.push_back(std::make_shared<Listener>(std::move(listener)));
}

void QuotaHold::set_reader(Reader reader) {
  std::lock_guard lock(reader_m_);
  reader_ = std::make_shared<Reader>(std::move(reader));
}

bool QuotaHold::held() const {
  std::lock_guard lock(state_m_);
  return next_probe_at_.has_value();
}

void QuotaHold::notify(bool started) {
  std::vector<std::shared_ptr<Listener>> copy;
  {
    std::lock_guard lock(listeners_m_);
    // Listeners run from a copy without the lock, so one may add another, which first hears the
    // next change.
    copy = listeners_;
  }
  for (const auto& l : copy) (*l)(started);
}

std::uint64_t QuotaHold::generation() const {
  std::lock_guard g(generation_m_);
  return generation_;
}

milliseconds QuotaHold::timer_wait() {
  std::lock_guard lock(state_m_);
  milliseconds wait = kRereadInterval;
  if (next_probe_at_ && reset_at_) {
    // Renewal 60 s away gives a wait of 65 s; once that moment has passed, the wait is 120 s
    // again.
    Instant wake = *reset_at_ + kAfterReset;
    Instant t = now();
    if (wake > t && wake - t < wait) wait = wake - t;
  }
  return wait;
}

boost::asio::awaitable<void> QuotaHold::run_timer(std::shared_ptr<QuotaHold> self, std::uint64_t gen) {
  for (;;) {
    milliseconds wait = self->timer_wait();
    co_await self->time_->sleep(wait);
    // The generation catches a hold that ended and started again during the sleep: held() is true
    // then, but the newer hold has its own timer.
    if (self->generation() != gen || !self->held()) co_return;
    // This reference keeps the reader alive across its await even if set_reader() replaces it
    // meanwhile.
    std::shared_ptr<Reader> reader;
    {
      std::lock_guard lock(self->reader_m_);
      reader = self->reader_;
    }
    if (!reader || !*reader) co_return;
    std::optional<UsageReading> reading = co_await (*reader)();
    if (reading) self->note_usage(*reading);
  }
}

std::vector<std::string> QuotaHold::modality_list() const {
  std::vector<std::string> out{"voice"};
  std::uint8_t bits = modalities_.load();
  if (bits & kTypedBit) out.emplace_back("typed");
  if (bits & kOcrBit) out.emplace_back("ocr");
  return out;
}

std::expected<std::vector<std::string>, std::string> QuotaHold::parse_modalities(
    const std::vector<std::string>& list) {
  if (list.empty()) return std::unexpected(std::string("modalities: the hold cannot be switched off"));
  std::uint8_t bits = 0;
  bool voice = false;
  for (const auto& entry : list) {
    if (entry == "voice") voice = true;
    else if (entry == "typed") bits |= kTypedBit;
    else if (entry == "ocr") bits |= kOcrBit;
    else return std::unexpected(fmt::format("modalities: unknown modality '{}'", entry));
  }
  if (!voice) return std::unexpected(std::string("modalities: must include \"voice\""));
  // Stored only once the whole list has passed, so a refused list leaves the earlier choice in
  // force. Repeated names do no harm: voice, ocr, ocr sets the OCR bit once.
  modalities_.store(bits);
  return modality_list();
}

}  // namespace kavrel::mt
