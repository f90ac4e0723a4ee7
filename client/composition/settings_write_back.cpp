#include "client/composition/settings_write_back.h"

#include <mutex>
#include <shared_mutex>

#include "client/app_state/app_state.h"
#include "client/config/files.h"
#include "client/config/write_back.h"
#include "client/obs_bridge/streaming.h"
#include "client/overlay/config_state.h"
#include "client/updater/install_id.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"

namespace kavrel::client {

runtime::JoinHandle<void> hold_settings_files(const std::shared_ptr<AppState>& state,
                                              const std::shared_ptr<obs_bridge::Bridge>& bridge, runtime::Runtime& rt,
                                              std::chrono::steady_clock::duration look) {
  namespace wb = config::write_back;
  const std::weak_ptr<AppState> weak_state = state;
  if (state && state->settings) {
    wb::hold({"config.json", state->settings->path(), [weak_state] {
                auto held = weak_state.lock();
                if (!held || !held->settings) return false;
                // Under the lock a change of the settings holds while it writes the file, so a change
                // made meanwhile is not overwritten by what memory held before it.
                std::shared_lock lock(held->config_lock);
                auto saved = held->settings->save(held->config);
                if (!saved) KLOG_WARN("[CONFIG] config.json could not be written: {}", saved.error().message);
                return saved.has_value();
              }});
  }
  if (auto dir = install_id::default_data_dir()) {
    wb::hold({install_id::kFileName, *dir / install_id::kFileName, [dir = *dir] {
                std::lock_guard lock(install_id::record_lock());
                auto record = install_id::held(dir);
                if (!record) return false;
                // load_or_create writes the held record back where its file is gone.
                auto back = install_id::load_or_create_locked(dir);
                if (!back) KLOG_WARN("install.json could not be written back: {}", back.error().text());
                return back.has_value();
              }});
  }
  if (state && state->overlay_config) {
    std::weak_ptr<overlay::OverlayConfigState> weak_overlay = state->overlay_config;
    wb::hold({"overlay_config.json", state->overlay_config->file(), [weak_overlay] {
                auto overlay = weak_overlay.lock();
                auto written = overlay ? overlay->persist_held() : std::nullopt;
                if (!written) return false;
                if (!*written) KLOG_WARN("[OVERLAY-CONFIG] persist failed: {}", written->error());
                return written->has_value();
              }});
  }
  if (bridge) {
    std::weak_ptr<obs_bridge::Bridge> weak_bridge = bridge;
    wb::hold({"streaming.json", obs_bridge::persist::prefs_path(bridge->data_dir()), [weak_bridge] {
                auto held = weak_bridge.lock();
                return held && held->persist_held();
              }});
  }
  // The settings files whose owners keep no copy in memory, the engine's among them (the mute
  // state, the measured pace of the recognizers): held as the text last written or seen; and the
  // player's vocabulary, every file of its folder.
  if (auto dir = config::data_dir()) {
    for (const char* name : {"chat-ocr.json", "desktop_apps.json", "gaming_mode.json", "asr_mode.json",
                             "api_override.json", "overlay_studio_presets.json", "overlay_studio_sync.json",
                             "audio_mute.json", "whisper_pace.json"})
      wb::hold_text(name, *dir / name);
    wb::hold_folder("hotwords", *dir / "hotwords");
  }
  wb::set_runner([&rt](std::function<void()> pass) { rt.spawn_blocking(std::move(pass)).detach(); });
  // A file gone is noticed at the next look, and the pass after it writes it back.
  return rt.spawn([look](runtime::CancellationToken stop) -> boost::asio::awaitable<void> {
    runtime::Interval every(look, runtime::MissedTicks::Skip, runtime::FirstTick::AfterPeriod);
    while (co_await every.tick(stop)) wb::look();
  });
}

}  // namespace kavrel::client
