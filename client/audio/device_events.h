#pragma once
// Audio-device change notices for the application's audio threads. The engine
// router calls notify() for every "audio-devices-changed" event; each audio
// thread that follows devices subscribes once and, on every pass of its loop,
// asks drain() whether anything changed since it last looked. A notice carries
// no data. A receiver sees only what is sent after it subscribed; one that falls
// far behind is simply told that something changed. Nothing here waits,
// allocates or locks, so any thread may call it.

#include <cstdint>

namespace kavrel::client::audio::device_events {

// A subscription: where its owner stopped reading the process's notices.
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) = default;
  Receiver& operator=(Receiver&&) = default;

 private:
  friend Receiver subscribe() noexcept;
  friend bool drain(Receiver& receiver) noexcept;
  explicit Receiver(std::uint64_t seen) noexcept : seen_(seen) {}
  std::uint64_t seen_ = 0;
};

// Sends one notice to every current receiver; lost when there is none.
void notify() noexcept;
// A receiver of the notices sent from now on.
Receiver subscribe() noexcept;
// Takes every notice waiting for `receiver` without waiting for new ones: true
// when at least one was waiting (or the receiver fell behind), else false.
bool drain(Receiver& receiver) noexcept;

}  // namespace kavrel::client::audio::device_events
