#pragma once
// The pause the engine takes when the translation service says the user's
// translation allowance is spent: instead of letting every spoken segment fail
// against the server, the cloud client asks check() before each request.
// While the hold is in force every request is withheld except one probe every
// 600 s; a timer re-reads the allowance (every 120 s, or 5 s after the renewal
// time the service announced when that comes sooner) through the installed
// reader, and the hold ends when a request succeeds or the allowance is back.
// Voice requests are always covered; typed and OCR requests only when the host
// asks for it. Listeners hear true when a hold starts and false when it ends.
//
// All calls are safe from any thread; no lock is held across a wait or while
// listeners run. The timer belongs to the hold's generation at its start, so a
// newer hold or a release makes an older timer end at its next wake-up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kavrel::host {
class TimeSource;
}
namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::mt {

struct UsageReading {
  bool spent = false;                             // the allowance is used up
  std::optional<std::chrono::milliseconds> reset_in;  // until it renews
};

class QuotaHold : public std::enable_shared_from_this<QuotaHold> {
 public:
  enum class Gate : std::uint8_t { NotHeld = 0, Probe = 1, Held = 2 };
  using Listener = std::function<void(bool started)>;
  // Reads the allowance from the service; none when it could not be read.
  using Reader = std::function<boost::asio::awaitable<std::optional<UsageReading>>()>;
  // The runtime the timer runs on; null when none is available (no timer then).
  using RuntimeSource = std::function<runtime::Runtime*()>;

  static constexpr std::chrono::seconds kProbeInterval{600};
  static constexpr std::chrono::seconds kRereadInterval{120};
  static constexpr std::chrono::seconds kAfterReset{5};
  static constexpr std::uint8_t kTypedBit = 1;
  static constexpr std::uint8_t kOcrBit = 2;

  // The engine-wide hold on the system clock and the engine's runtime, made on first use.
  static std::shared_ptr<QuotaHold> global();
  static std::shared_ptr<QuotaHold> create(std::shared_ptr<host::TimeSource> time, RuntimeSource runtime);

  Gate check();
  // `window`: the allowance window the service named, for the log.
  void enter(std::optional<std::string> window);
  void release(std::string_view reason);
  void note_usage(UsageReading reading);
  void add_listener(Listener listener);
  void set_reader(Reader reader);

  bool held() const;
  // Whether typed / OCR requests ask the gate (voice always does).
  bool covers_typed() const noexcept { return modalities_.load() & kTypedBit; }
  bool covers_ocr() const noexcept { return modalities_.load() & kOcrBit; }
  // "voice", then "typed" and "ocr" when covered.
  std::vector<std::string> modality_list() const;
  // Replaces the covered modalities; the list must hold "voice" and only known names.
  std::expected<std::vector<std::string>, std::string> parse_modalities(const std::vector<std::string>& list);

 private:
  using Instant = std::chrono::milliseconds;
  QuotaHold(std::shared_ptr<host::TimeSource> time, RuntimeSource runtime);

  Instant now() const;
  void notify(bool started);
  std::uint64_t generation() const;
  std::chrono::milliseconds timer_wait();
  static boost::asio::awaitable<void> run_timer(std::shared_ptr<QuotaHold> self, std::uint64_t generation);

  std::shared_ptr<host::TimeSource> time_;
  RuntimeSource runtime_;
  std::atomic<std::uint8_t> modalities_{0};

  mutable std::mutex state_m_;
  std::optional<Instant> reset_at_;
  std::uint64_t withheld_ = 0;
  Instant held_since_{0};
  std::optional<Instant> next_probe_at_;

  mutable std::mutex generation_m_;
  std::uint64_t generation_ = 0;

  std::mutex listeners_m_;
  std::vector<std::shared_ptr<Listener>> listeners_;

  std::mutex reader_m_;
  std::shared_ptr<Reader> reader_;
};

}  // namespace kavrel::mt
