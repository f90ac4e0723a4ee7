#include "engine/tts/voice_out/voice_out_switches.h"

#include <mutex>
#include <utility>

#include "core/log/log.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/voice_out/voice_out_prefs.h"

namespace kavrel::tts::voice_out {

namespace {

std::mutex& idle_forward_lock() {
  static std::mutex lock;
  return lock;
}

IdleForwardListener& idle_forward_listener() {
  static IdleForwardListener listener;  // under idle_forward_lock
  return listener;
}

}  // namespace

void set_enabled(TtsService& service, bool on) {
  TtsSharedState& shared = service.state();
  if (on && shared.host_plays.load()) {
    KLOG_WARN("[TTS] own voice output not switched on: the host plays");
    return;
  }
  if (on) {
    shared.unload_requested.store(false);
    shared.enabled.store(true);
    sync_idle_forward(shared);
    shared.no_cable_notified.store(false);
    persist_enabled(true);
    (void)service.send(command::Prewarm{});
    return;
  }
  shared.enabled.store(false);
  sync_idle_forward(shared);
  shared.no_cable_notified.store(false);
  persist_enabled(false);
  service::stop_voice_out(service);
}

void set_device(TtsService& service, const std::optional<std::string>& device) {
  service.state().output_device.set(device);
  update_prefs([&device](VoiceOutPrefs& prefs) { prefs.device = device; });
  (void)service.send(command::SetDevice{device});
}

void set_monitor(TtsService& service, const std::optional<std::string>& device) {
  const bool on = device.has_value();
  service.state().monitor_on.store(on);
  update_prefs([on](VoiceOutPrefs& prefs) { prefs.monitor = on; });
  (void)service.send(command::SetMonitor{device});
}

void set_voice(TtsService& service, std::string_view voice) {
  service.state().voice.set(VoiceChoice::parse(voice));
  update_prefs([voice](VoiceOutPrefs& prefs) { prefs.voice = std::string{voice}; });
}

void set_idle_forward_listener(IdleForwardListener listener) {
  std::lock_guard lock(idle_forward_lock());
  idle_forward_listener() = std::move(listener);
}

void sync_idle_forward(const TtsSharedState& shared, PassthroughBlock& block) {
  std::lock_guard lock(idle_forward_lock());
  bool forward = true;
  bool drop_pending = false;
  if (shared.host_plays.load()) {
    forward = false;
    drop_pending = true;
  } else if (shared.enabled.load()) {
    forward = shared.passthrough.load();
    drop_pending = !forward;
  }
  block.forwarding_enabled.store(forward);
  if (drop_pending) {
    std::lock_guard ring(block.ring->m);
    block.ring->samples.clear();
    block.ring->primed = false;
  }
  if (const IdleForwardListener& listener = idle_forward_listener()) listener(forward, drop_pending);
}

void sync_idle_forward(const TtsSharedState& shared) { sync_idle_forward(shared, passthrough_block()); }

}  // namespace kavrel::tts::voice_out

namespace kavrel::tts::service {

void stop_voice_out(TtsService& service) {
  cosy::cancel::synthesis_epoch().fetch_add(1, std::memory_order_acq_rel);
  service.cancel_all();
  service.state().unload_requested.store(true);
  (void)service.send(command::Stop{});
  (void)service.send(command::Disable{});
}

}  // namespace kavrel::tts::service
