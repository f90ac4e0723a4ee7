#include "engine/audio/devices/device_watch.h"

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/audio/devices/device_snapshot.h"
#include "engine/host/event_sink.h"

namespace kavrel::audio::devices {

namespace pa = platform::audio;

DeviceWatch::DeviceWatch(std::shared_ptr<pa::Host> device_layer, std::chrono::milliseconds retry)
    : device_layer_(std::move(device_layer)), retry_(retry) {
  auto [tx, rx] = runtime::broadcast<DeviceNotice>(kNoticeCapacity);
  sender_ = std::make_unique<runtime::BroadcastSender<DeviceNotice>>(std::move(tx));
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    log::warn("[AUDIO-DEV] device watch thread not started: {}", e.what());
  }
  // The first receiver goes with `rx` here; later ones come from subscribe().
}

DeviceWatch::~DeviceWatch() {
  {
    std::lock_guard g(m_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  sender_.reset();
}

NoticeReceiver DeviceWatch::subscribe() const { return sender_->subscribe(); }

bool DeviceWatch::watching() const {
  std::lock_guard g(m_);
  return watching_;
}

void DeviceWatch::run() {
  runtime::set_current_thread_name("audio-device-watch");
  log::info("[AUDIO-DEV] Watching OS audio-device changes (server notices; retry every {}ms)", retry_.count());
  // The sender copy lives in the callback; the notice is the change's kind.
  runtime::BroadcastSender<DeviceNotice> tx = *sender_;
  std::unique_ptr<pa::Subscription> subscription;
  bool reported = false;
  std::unique_lock lock(m_);
  while (!stop_) {
    if (!subscription) {
      lock.unlock();
      auto sub = device_layer_->subscribe([tx](const pa::DeviceChange& change) {
        (void)tx.send(static_cast<DeviceNotice>(change.kind));
      });
      lock.lock();
      if (sub) {
        subscription = std::move(*sub);
        watching_ = true;
        if (reported) log::info("[AUDIO-DEV] device notices available again");
      } else if (!reported) {
        reported = true;
        log::warn("[AUDIO-DEV] device notices unavailable ({}); asking again every {}ms", sub.error().message,
                  retry_.count());
      }
    }
    if (subscription)
      wake_.wait(lock, [this] { return stop_; });
    else
      wake_.wait_for(lock, retry_, [this] { return stop_; });
  }
  watching_ = false;
  lock.unlock();
  subscription.reset();
}

namespace device_watch {

bool take_change(NoticeReceiver& receiver) {
  bool changed = false;
  for (;;) {
    auto r = receiver.try_recv();
    if (r) {
      changed = true;
      continue;
    }
    if (r.error().kind == runtime::BroadcastRecvErrorKind::Lagged) {
      changed = true;
      continue;
    }
    return changed;
  }
}

boost::asio::awaitable<void> emit_changes(NoticeReceiver receiver, std::shared_ptr<pa::Host> device_layer,
                                          std::shared_ptr<host::EventSink> sink) {
  for (;;) {
    auto first = co_await receiver.recv();
    if (!first && first.error().kind != runtime::BroadcastRecvErrorKind::Lagged) co_return;
    (void)take_change(receiver);
    auto in = default_input_name(*device_layer);
    auto out = default_output_name(*device_layer);
    json::Value payload = json::Value::object();
    payload["defaultInput"] = in ? json::Value(*in) : json::Value(nullptr);
    payload["defaultOutput"] = out ? json::Value(*out) : json::Value(nullptr);
    if (sink) host::emit(*sink, events::kAudioDevicesChanged, payload);
  }
}

}  // namespace device_watch

}  // namespace kavrel::audio::devices
