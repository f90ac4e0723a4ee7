#pragma once
// VoiceOut: the application's one voice-output controller. It ties together
// the playback state and the playback thread (playback.h), the voice-output
// preferences (prefs_store.h), the microphone passthrough (forward.h), the
// first-run set-up (setup.h), the webview and the engine.
//
// Two modes, fixed by init(): host voice output (the engine accepted the host
// voice-output seam; the application plays the synthesized speech itself) and
// engine voice output (the engine plays it). Everything beyond init(), emit(),
// emitter() and setup_ctx() matters only in host voice output; the commands
// test host() before calling it.
//
// The cells (host, engine, webview, prefs, player) are written once and read
// without a lock; the flags are atomics. Before attach() events and player
// commands are dropped; before init() invoke_engine() fails with "no engine".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client/engine_client/engine_ops.h"
#include "client/engine_client/voice_out_seam.h"
#include "client/records/voice_prefs.h"
#include "client/voice_out/playback.h"
#include "core/json/op_error.h"
#include "core/json/value_fwd.h"
#include "core/runtime/async_mutex.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::voice_out {

class Setup;  // setup.h: the first-run set-up

// The engine's reply, or its call error (code, message, optional detail).
using EngineResult = engine_client::OpResult;

// The webview handle: sends one event (name, JSON payload text) to the front end.
using Webview = std::function<void(std::string_view name, std::string_view payload_json)>;

// Sends one event (name, JSON payload) to the front end, or drops it.
using Emit = std::function<void(std::string_view name, const json::Value& payload)>;

// The sending side of the playback thread's command channel.
using PlayerSender = playback::Sender;

// The one permit that orders every push of voice-out state to the engine (here
// and in the set-up's engine step). Hold the guard for the whole sequence.
struct GatePermit {};
using EngineGate = runtime::AsyncMutex<GatePermit>;

// The monotonic clock the language reports are spaced by (tests script it).
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What one set-up run is handed (setup.h).
struct SetupCtx {
  std::shared_ptr<engine_client::EngineOps> engine;
  Emit emit;
  std::function<bool()> is_enabled;      // the playback state's enabled switch
  std::function<bool()> session_active;  // a translation session runs
  std::shared_ptr<EngineGate> engine_gate;
};

// The snapshot the status document and the diagnostics read.
struct Counters {
  std::optional<std::string> last_error;
  std::uint64_t spoken = 0;
  std::uint64_t skipped = 0;
  std::uint64_t passthrough_fed_ms = 0;
  std::uint64_t passthrough_played_ms = 0;
  std::uint64_t passthrough_dropped_ms = 0;
  std::uint64_t audio_ms_total = 0;
  std::uint64_t refused_chunks = 0;
  bool cable_present = false;
};

class VoiceOut final : public engine_client::VoiceOutSeam {
 public:
  // The process's one controller, created on first use with every cell empty.
  static const std::shared_ptr<VoiceOut>& instance();

  // A fresh controller (tests make their own; the application uses instance()).
  explicit VoiceOut(Clock now = [] { return std::chrono::steady_clock::now(); });
  ~VoiceOut() override;
  VoiceOut(const VoiceOut&) = delete;
  VoiceOut& operator=(const VoiceOut&) = delete;

  // Once, while the application state is built. Sets the host, engine and
  // runtime cells (a cell already set keeps its value). In host voice output
  // also opens the preference store on `prefs_dir` (default prefs::default_dir()),
  // copies the saved passthrough and switch into the playback state's
  // passthrough and enabled_pref, and sync_forward().
  void init(bool host, std::shared_ptr<engine_client::EngineOps> engine, std::shared_ptr<runtime::Runtime> runtime,
            std::optional<std::filesystem::path> prefs_dir = std::nullopt);

  // The webview host's set-up step: stores the webview handle; in host voice
  // output sets the user's output (empty: none) and starts the playback thread
  // with the saved device and sidetone, keeping its sender (a failure is logged).
  // `spawn_options` reach playback::spawn (tests give their own host and wait for the thread's end).
  void attach(Webview webview, std::optional<std::string> user_output, playback::SpawnOptions spawn_options = {});
  // Stores the playback thread's sender in the player cell (the first one stays).
  // attach() calls it; tests hand their own channel.
  void set_player(PlayerSender sender);

  // Host voice output accepted; none before init().
  std::optional<bool> host() const noexcept;
  // True when init() said host voice output.
  bool host_output() const noexcept { return host().value_or(false); }
  std::shared_ptr<engine_client::EngineOps> engine() const;

  VoicePrefs prefs() const;  // the store's, or the defaults (origin "app") before it opens
  // Changes the preferences in the store (saved and mirrored); false, and
  // nothing changes, while the store is not open.
  bool update_prefs(const std::function<void(VoicePrefs&)>& change);

  void emit(std::string_view name, const json::Value& payload) const;
  Emit emitter() const;

  void set_device(std::optional<std::string> device);
  void set_monitor(bool enabled, std::optional<std::string> device);
  void set_passthrough(bool enabled);
  void set_user_output(std::optional<std::string> device);
  void sync_forward();
  void stop_playback();
  void send_to_player(playback::PlayerMsg msg) const;

  // {"name","kind","is_default","mic_name","mic_present"} per output target.
  std::expected<json::Value, std::string> output_devices() const;
  Counters counters() const;
  std::optional<SetupCtx> setup_ctx() const;
  // The application runtime given to init() (null before).
  std::shared_ptr<runtime::Runtime> runtime() const;
  // Runs `task` on the application runtime without waiting for it; dropped before init().
  void spawn(boost::asio::awaitable<void> task) const;

  // The engine call; "no engine" (code engine) while no engine is set.
  boost::asio::awaitable<EngineResult> invoke_engine(std::string op, json::Value args) const;

  boost::asio::awaitable<void> push_engine_state();
  boost::asio::awaitable<void> resync_engine();
  boost::asio::awaitable<void> apply_enabled(bool on);
  boost::asio::awaitable<void> apply_saved_enabled();
  // The player's switch: applied and saved. Switched off, it is silent before
  // the saved switch (what the status reports) says off.
  boost::asio::awaitable<void> set_enabled(bool on);
  boost::asio::awaitable<void> cancel();
  boost::asio::awaitable<void> cancel_speech();

  // The engine's events: true when the controller took the event (the router
  // then drops it); false forwards it to the webview unchanged (events.cpp).
  bool route_event(std::string_view name, const json::Value& payload) override;
  // "tts_host.audio": {} or {"stop": true} (playback::accept).
  json::Value accept(const json::Value& args, std::span<const std::uint8_t> bytes) override;

  const std::shared_ptr<playback::Shared>& shared() const noexcept { return shared_; }
  const std::shared_ptr<Setup>& setup() const noexcept { return setup_; }
  const std::shared_ptr<EngineGate>& engine_gate() const noexcept { return engine_gate_; }
  // Written by the translation session's hook (release), read with acquire.
  const std::shared_ptr<std::atomic<bool>>& session_active() const noexcept { return session_active_; }
  // Numbers the speak test's phrases: "preview-" + (++counter).
  std::atomic<std::uint64_t>& preview_counter() noexcept { return preview_counter_; }

 private:
  struct Cells;
  // Sets the live switch to `wanted()`, silences playback when that turns it
  // off, then runs `persist`, all under the switch lock; the switch before.
  bool switch_now(const std::function<bool()>& wanted, const std::function<void()>& persist);
  // The engine's side of a switch from `previous` to `on`: the cancel, the resets, the push.
  boost::asio::awaitable<void> finish_switch(bool on, bool previous);

  const std::shared_ptr<playback::Shared> shared_;
  std::mutex switch_lock_;
  const std::shared_ptr<Setup> setup_;
  const std::shared_ptr<std::atomic<bool>> session_active_;
  const std::shared_ptr<EngineGate> engine_gate_;
  std::atomic<std::uint64_t> preview_counter_{0};
  const Clock now_;
  const std::shared_ptr<Cells> cells_;  // reached weakly by the playback thread's echo-guard calls
};

// The process controller's engine call (VoiceOut::instance()->invoke_engine).
boost::asio::awaitable<EngineResult> invoke_engine(std::string op, json::Value args);

}  // namespace kavrel::client::voice_out
