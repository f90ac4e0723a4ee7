// The host the engine reaches devices through.
#include <mutex>

#include "platform/audio/audio_host.h"

namespace kavrel::platform::audio {

namespace {

std::mutex& chosen_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<Host>& chosen() {
  static std::shared_ptr<Host> host;
  return host;
}

}  // namespace

// Answers the host that was set, or the PulseAudio one. The lock is released first, so creating
// that host does not hold up set_default_host().
std::shared_ptr<Host> default_host() {
  {
    std::lock_guard g(chosen_lock());
    if (chosen()) return chosen();
  }
  return pulse_host();
}

// Setting null brings the PulseAudio host back.
void set_default_host(std::shared_ptr<Host> host) {
  std::lock_guard g(chosen_lock());
  chosen() = std::move(host);
}

}  // namespace kavrel::platform::audio
