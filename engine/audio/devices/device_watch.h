#pragma once
// The device watch: change notices of the audio device layer, fanned out on one
// broadcast channel of one-byte notices (capacity 32) that any part can
// subscribe to; the event task that turns them into "audio-devices-changed";
// and the capture thread's cheap "did anything change?" check.
//
// The watch runs on its own thread, "audio-device-watch": it keeps a change
// subscription on the device layer and, while it cannot give one (no sound
// server yet), asks again every retry interval.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/broadcast.h"
#include "platform/audio/audio_host.h"

namespace kavrel::host {
class EventSink;
}

namespace kavrel::audio::devices {

// The notice value is the kind of change (platform::audio::DeviceChange::Kind).
using DeviceNotice = std::uint8_t;
using NoticeReceiver = runtime::BroadcastReceiver<DeviceNotice>;

inline constexpr std::size_t kNoticeCapacity = 32;
inline constexpr std::chrono::milliseconds kWatchRetryInterval{2000};

class DeviceWatch {
 public:
  // Creates the channel and starts the thread. A thread that cannot be started is logged and
  // ignored: subscribers then receive no notices.
  explicit DeviceWatch(std::shared_ptr<platform::audio::Host> device_layer,
                       std::chrono::milliseconds retry = kWatchRetryInterval);
  // Stops the thread and drops the device layer's subscription; receivers then see the channel closed.
  ~DeviceWatch();
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // A receiver of the notices sent from now on.
  NoticeReceiver subscribe() const;
  // Whether the device layer's subscription is in place.
  bool watching() const;

 private:
  void run();

  std::shared_ptr<platform::audio::Host> device_layer_;
  const std::chrono::milliseconds retry_;
  std::unique_ptr<runtime::BroadcastSender<DeviceNotice>> sender_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool watching_ = false;
  std::thread thread_;
};

namespace device_watch {

// The process-wide watch over platform::audio::default_host(), started on the first call.
NoticeReceiver subscribe();

// True when at least one notice, or a lag, arrived since the last call; consumes every pending
// notice. False when nothing is pending or the channel is closed.
bool take_change(NoticeReceiver& receiver);

// The event task: waits for a notice, swallows the burst already pending, reads the default input
// and output names and emits "audio-devices-changed" {"defaultInput", "defaultOutput"} (names or
// null). Ends when the channel closes.
boost::asio::awaitable<void> emit_changes(NoticeReceiver receiver, std::shared_ptr<platform::audio::Host> device_layer,
                                          std::shared_ptr<host::EventSink> sink);

}  // namespace device_watch

}  // namespace kavrel::audio::devices
