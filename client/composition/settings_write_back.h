#pragma once
// The settings files whose contents the running application holds, given to
// the write-back (client/config/write_back.h): the settings, the installation
// record, the overlay's settings and the streaming settings are written back
// from memory when the data folder is deleted while the application runs, and
// the other settings files (the screen-translation set-up, the desktop-audio
// application choices, the gaming mode, the recognition mode, the service
// override, the overlay studio's presets, and the engine's mute state and
// measured recognizer pace) from the text last written or seen, and so is
// every file of the player's vocabulary folder ("hotwords"). The
// held files are looked at every few seconds, so that a lost data folder is
// written back soon after it went, whatever the player does meanwhile (a crash
// then costs no setting).

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/runtime/join_handle.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::client {
struct AppState;
namespace obs_bridge {
class Bridge;
}
}  // namespace kavrel::client

namespace kavrel::client {

// How often the held files are looked at.
inline constexpr std::chrono::seconds kSettingsFilesLook{2};

// Registers the files and runs the passes after a write, and every `look`, on `rt`'s blocking
// pool. The looks go on until the handle is aborted (before `rt` goes).
[[nodiscard]] runtime::JoinHandle<void> hold_settings_files(const std::shared_ptr<AppState>& state,
                                                            const std::shared_ptr<obs_bridge::Bridge>& bridge,
                                                            runtime::Runtime& rt,
                                                            std::chrono::steady_clock::duration look = kSettingsFilesLook);

}  // namespace kavrel::client
