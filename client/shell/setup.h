#pragma once
// The set-up step: run once on the main thread after the start-up windows
// exist and before events flow. It turns the services the composition root
// (main and client/composition) created into running ones, stage by stage; no
// stage can stop the start-up (each logs its own failure and the sequence goes
// on).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/shell/deep_link.h"

namespace kavrel::client {

class AppHandle;

namespace setup {

struct OpFailure {
  std::string code;  // the engine's error code ("unknown_op", "timeout", ...)
  std::string message;
};

// A blocking engine operation (bounded by the caller): the reply as JSON text.
using EngineCall = std::function<std::expected<std::string, OpFailure>(std::string_view op, std::string_view args)>;

// What the stages reach. A missing hook is a service this build does not have:
// its stage logs that once and the sequence goes on.
struct SetupServices {
  EngineCall engine;
  // Stage 1: hooks the rendering rule to a window's resize and focus events
  // and runs it once after 150 ms. Called for "main" and "overlay" when they exist.
  std::function<void(std::string_view label)> attach_render_guard;
  // Stage 2 and 3: OBS bridge snapshots from disk, the OCR host's handle.
  std::function<void()> seed_obs_broker;
  std::function<void()> attach_auto_ocr;
  // Stage 5: the engine's host seams get the application, and the periodic
  // host-state sync starts.
  std::function<void()> attach_host_seams;
  std::function<void()> spawn_host_sync;
  // Stage 6: voice out, when the application plays synthesized speech.
  std::function<void()> start_voice_out;
  // Stage 7: the saved microphone (from the settings in memory).
  std::function<std::optional<std::string>()> saved_mic_device;
  // Stage 9: token manager and its refresh task; then the "session-expired"
  // listener is registered through `listen_session_expired`, and each event
  // purges the collector (`purge_collection`) and clears the engine's clips.
  std::function<void()> start_account;
  std::function<void(std::function<void()>)> listen_session_expired;
  std::function<void()> purge_collection;
  // Stage 11: background tasks of collection and the session restore.
  std::function<void()> start_collection_tasks;
  // Stage 12: the tray (retrying in the background when it fails).
  std::function<void()> start_tray;
  // Stage 13: hotword dictionaries live here.
  std::filesystem::path hotword_dir;
  // Stage 14: registers the "deep-link://new-url" listener; the launch links.
  std::function<void(std::function<void(std::string_view payload_json)>)> listen_deep_links;
  std::vector<std::string> launch_links;
  deep_link::SignInServices sign_in;
  // Stage 15 and 16: install record, updater and telemetry; gaming mode.
  std::function<void()> start_updater_and_telemetry;
  std::function<void()> restore_gaming_mode;
};

// Runs the whole sequence on the calling (main) thread.
void setup_app(AppHandle& app, const SetupServices& services);

// The hotword initialisation (runs as a task): "hotword.initialize" with the
// dictionary folder and the bundled dictionaries deployed.
void init_hotwords(const EngineCall& engine, const std::filesystem::path& dir);

// The clip clearing after a session ended (runs as a task): "audio.clip_clear";
// an engine without the operation is left alone, other failures are logged.
void clear_clips_on_session_expiry(const EngineCall& engine);

}  // namespace setup

}  // namespace kavrel::client
