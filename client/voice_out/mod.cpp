/*
 * Connects the engine, the webview, the saved preferences, the microphone bed and the playback
 * thread behind one controller. init fixes the mode and opens the preferences; attach then stores
 * the webview and starts the playback thread. Turning voice out on or off has two halves:
 * switch_now flips the live flag and silences playback at once under a mutex, then finish_switch
 * waits for the engine gate before it cancels, resets and pushes state. The callbacks handed to
 * other parts hold shared or weak pointers to the pieces they need, not the controller itself.
 */
#include "client/voice_out/mod.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/config/write_back.h"
#include "client/voice_out/echo.h"
#include "client/voice_out/forward.h"
#include "client/voice_out/prefs_store.h"
#include "client/voice_out/setup.h"
#include "client/voice_out/status.h"
#include "client/voice_out/targets.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::voice_out {

// The write-once cells. Each is set at most once and read under its own short
// lock (a copy comes out); nothing here is held across a call to another part.
struct VoiceOut::Cells {
  template <class T>
  struct Once {
    mutable std::mutex lock;
    std::optional<T> value;
    // A second set answers false and discards its value, so a reader never sees a cell change once
    // it has been filled.
    bool set(T v) {
      std::lock_guard held(lock);
      if (value) return false;
      value = std::move(v);
      return true;
    }
    // The copy is made under the lock and used after it is released, so a slow call through the
    // copy does not block other readers.
    std::optional<T> get() const {
      std::lock_guard held(lock);
      return value;
    }
  };

  std::atomic<int> host{-1};  // -1 unset, 0 engine voice output, 1 host voice output
  Once<std::shared_ptr<engine_client::EngineOps>> engine;
  Once<std::shared_ptr<runtime::Runtime>> runtime;
  Once<Webview> webview;
  Once<PlayerSender> player;
  std::once_flag prefs_once;
  std::unique_ptr<PrefsStore> prefs_store;
  // A non-owning view of prefs_store. Null means the store is not open, which prefs() and
  // update_prefs() test without taking a lock.
  std::atomic<PrefsStore*> prefs{nullptr};
};

namespace {

// Turns an empty name into none, so readers have only one way of saying "no device" to test for.
std::optional<std::string> none_if_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

std::string error_text(const ops::OpError& e) { return e.message(); }

}  // namespace

const std::shared_ptr<VoiceOut>& VoiceOut::instance() {
  // The static's initialization is thread-safe, so concurrent first calls share one controller.
  // The pointer is never deleted, so no destructor runs at exit under a thread that still uses it.
  static const auto* one = new std::shared_ptr<VoiceOut>(std::make_shared<VoiceOut>());  // lives until exit
  return *one;
}

VoiceOut::VoiceOut(Clock now)
    : shared_(std::make_shared<playback::Shared>()),
      setup_(std::make_shared<Setup>()),
      session_active_(std::make_shared<std::atomic<bool>>(false)),
      engine_gate_(std::make_shared<EngineGate>()),
      now_(std::move(now)),
      cells_(std::make_shared<Cells>()) {}

VoiceOut::~VoiceOut() = default;

void VoiceOut::init(bool host, std::shared_ptr<engine_client::EngineOps> engine,
                    std::shared_ptr<runtime::Runtime> runtime, std::optional<std::filesystem::path> prefs_dir) {
  int unset = -1;
  // The exchange succeeds only from -1, so the mode chosen by the first call stays for the
  // controller's life.
  cells_->host.compare_exchange_strong(unset, host ? 1 : 0, std::memory_order_acq_rel);
  // A null engine or runtime is not stored, because it would use up the write-once cell and a
  // later real one would be refused.
  if (engine) cells_->engine.set(std::move(engine));
  if (runtime) cells_->runtime.set(std::move(runtime));
  // In engine voice output no store is opened: prefs() keeps answering the defaults and
  // update_prefs() keeps answering false.
  if (!host) return;
  std::call_once(cells_->prefs_once, [&] {
    cells_->prefs_store = std::make_unique<PrefsStore>(PrefsStore::open(prefs_dir.value_or(prefs::default_dir())));
    const VoicePrefs saved = cells_->prefs_store->get();
    shared_->passthrough.store(saved.passthrough);
    shared_->enabled_pref.store(saved.enabled);
    // Published last, with release, so a thread that loads the pointer with acquire finds a fully
    // built store behind it.
    cells_->prefs.store(cells_->prefs_store.get(), std::memory_order_release);
    // The data folder deleted while the application runs: the preferences held here are written back.
    for (const char* name : {kPrefsFileName, kEnginePrefsFileName}) {
      config::write_back::hold({name, cells_->prefs_store->dir() / name,
                                [weak = std::weak_ptr<Cells>(cells_)] {
                                  // The registered callback may outlive the controller. It holds
                                  // the cells weakly and answers false once they are gone, instead
                                  // of keeping them alive.
                                  auto cells = weak.lock();
                                  return cells && cells->prefs_store && cells->prefs_store->write_back();
                                }});
    }
  });
  // Must follow the block above, since the choice to arm or disarm the bed is made from the flags
  // just loaded.
  sync_forward();
}

void VoiceOut::attach(Webview webview, std::optional<std::string> user_output, playback::SpawnOptions spawn_options) {
  // The webview is stored in both modes and before emitter() is called below, because an emitter
  // copies the handle when it is made.
  if (webview) cells_->webview.set(std::move(webview));
  if (!host_output()) return;
  // Set before the thread is spawned, so a sidetone that follows the user's output has it from the
  // start.
  set_user_output(std::move(user_output));
  const VoicePrefs p = prefs();
  // Only the on/off choice is read from the preferences, so a sidetone that is on starts on the
  // user's output, whatever device set_monitor() was given in an earlier run.
  const SidetoneTarget sidetone = p.monitor ? SidetoneTarget::follow_user_output() : SidetoneTarget::off();
  // The playback thread's echo guard tells the engine which inputs to ignore,
  // one request after the other and waiting for each (every request replaces
  // the lane's window, so they must reach the engine in order). It reaches the
  // cells weakly: they hold the thread's sender, and the thread ends once its
  // last sender is gone.
  playback::SuppressFn suppress = echo::make_suppress_hook(
      [weak = std::weak_ptr<Cells>(cells_)](const json::Value& args) -> std::expected<json::Value, std::string> {
        auto cells = weak.lock();
        auto client = cells ? cells->engine.get().value_or(nullptr) : nullptr;
        auto rt = cells ? cells->runtime.get().value_or(nullptr) : nullptr;
        if (!client || !rt) return std::unexpected(std::string("no engine"));
        auto done = rt->block_on(client->call(std::string("audio.suppress_input"), args));
        // Two layers can fail: the outer result is the runtime's wait, the inner one the engine's
        // answer. Both become plain error text for the hook.
        if (!done) return std::unexpected(done.error().message);
        if (!*done) return std::unexpected(done->error().message());
        return std::move(**done);
      });
  auto started = playback::spawn(shared_, emitter(), std::move(suppress), p.device, sidetone, std::move(spawn_options));
  if (!started) {
    // The player cell stays empty after a failed start, so later player messages are dropped by
    // send_to_player().
    KLOG_WARN("[TTS] the playback thread did not start: {}", started.error());
    return;
  }
  set_player(std::move(*started));
}

void VoiceOut::set_player(PlayerSender sender) { cells_->player.set(std::move(sender)); }

std::optional<bool> VoiceOut::host() const noexcept {
  const int h = cells_->host.load(std::memory_order_acquire);
  if (h < 0) return std::nullopt;
  return h == 1;
}

std::shared_ptr<engine_client::EngineOps> VoiceOut::engine() const { return cells_->engine.get().value_or(nullptr); }

std::shared_ptr<runtime::Runtime> VoiceOut::runtime() const { return cells_->runtime.get().value_or(nullptr); }

void VoiceOut::spawn(boost::asio::awaitable<void> task) const {
  if (auto rt = runtime()) rt->spawn(std::move(task)).detach();
}

VoicePrefs VoiceOut::prefs() const {
  if (auto* store = cells_->prefs.load(std::memory_order_acquire)) return store->get();
  return prefs::defaults();
}

bool VoiceOut::update_prefs(const std::function<void(VoicePrefs&)>& change) {
  auto* store = cells_->prefs.load(std::memory_order_acquire);
  if (!store) return false;
  store->update(change);
  return true;
}

void VoiceOut::emit(std::string_view name, const json::Value& payload) const {
  auto webview = cells_->webview.get();
  if (!webview || !*webview) return;
  (*webview)(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The handle is captured now: an emitter made before attach() drops its events for good, even
// after a webview arrives. Text that is not valid UTF-8 gets replacement characters instead of
// making dump throw.
Emit VoiceOut::emitter() const {
  auto webview = cells_->webview.get();
  if (!webview || !*webview) return [](std::string_view, const json::Value&) {};
  return [w = std::move(*webview)](std::string_view name, const json::Value& payload) {
    w(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
}

void VoiceOut::set_device(std::optional<std::string> device) {
  // The lambda copies the name because the next line moves it. While the store is not open nothing
  // is saved, but the player still receives the device.
  update_prefs([&](VoicePrefs& p) { p.device = device; });
  send_to_player(playback::SetDevice{std::move(device)});
}

void VoiceOut::set_monitor(bool enabled, std::optional<std::string> device) {
  update_prefs([&](VoicePrefs& p) { p.monitor = enabled; });
  SidetoneTarget target = SidetoneTarget::off();
  if (enabled) {
    target = device && !device->empty() ? SidetoneTarget::on_device(std::move(*device))
                                        : SidetoneTarget::follow_user_output();
  }
  send_to_player(playback::SetSidetone{std::move(target)});
  KLOG_INFO("[TTS] sidetone enabled={}", enabled);
}

void VoiceOut::set_passthrough(bool enabled) {
  update_prefs([&](VoicePrefs& p) { p.passthrough = enabled; });
  shared_->passthrough.store(enabled);
  sync_forward();
  KLOG_INFO("[TTS] passthrough enabled={}", enabled);
}

void VoiceOut::set_user_output(std::optional<std::string> device) {
  device = none_if_empty(std::move(device));
  std::lock_guard held(shared_->user_output.lock);
  shared_->user_output.value = std::move(device);
}

// Decides who owns the microphone path. With passthrough on, the bed is armed whatever the switch
// says. With passthrough off, it is armed only when voice out is off and no saved "on" is pending:
// enabled false with enabled_pref true still disarms.
void VoiceOut::sync_forward() {
  PassthroughBed& bed = passthrough_bed();
  if (shared_->passthrough.load()) {
    bed.arm();
  } else if (shared_->enabled.load()) {
    bed.disarm();
  } else if (shared_->enabled_pref.load()) {
    bed.disarm();  // voice out is about to come back on
  } else {
    bed.arm();
  }
  // Sent after the bed has changed, so the woken playback thread sees the new state.
  send_to_player(playback::Wake{});
}

void VoiceOut::stop_playback() {
  // The shared state is stopped first, directly, so the stop does not depend on the thread
  // reaching the Stop message in its queue.
  shared_->stop_now();
  emit(playback::kStoppedEvent, json::Value::object());
  send_to_player(playback::Stop{});
}

void VoiceOut::send_to_player(playback::PlayerMsg msg) const {
  std::lock_guard held(cells_->player.lock);
  // The send result is ignored, so a message to a thread that has ended is lost without an error.
  if (cells_->player.value) (void)cells_->player.value->send(std::move(msg));
}

std::expected<json::Value, std::string> VoiceOut::output_devices() const {
  json::Value out = json::Value::array();
  for (const sink::OutputTarget& t : sink::list_output_targets()) {
    out.push_back(json::Value{{"name", t.name},
                              {"kind", sink::kind_name(t.kind)},
                              {"is_default", t.is_default},
                              {"mic_name", t.mic_name ? json::Value(*t.mic_name) : json::Value()},
                              {"mic_present", t.mic_present}});
  }
  // dump is strict by default and throws on invalid UTF-8. One bad device name therefore turns the
  // whole list into an error.
  try {
    (void)out.dump();  // a name that is not UTF-8 cannot reach the front end
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

Counters VoiceOut::counters() const {
  Counters c;
  {
    std::lock_guard held(shared_->last_open_error.lock);
    c.last_error = shared_->last_open_error.value;
  }
  c.spoken = shared_->clips_played.load();
  c.skipped = shared_->requests_failed.load();
  const BedCounters bed = passthrough_bed().counters();
  // Whole milliseconds, rounded down: 2500 microseconds are reported as 2.
  c.passthrough_fed_ms = bed.pushed_us / 1000;
  c.passthrough_played_ms = bed.played_ms;
  c.passthrough_dropped_ms = bed.dropped_ms;
  c.audio_ms_total = shared_->ms_played.load();
  c.refused_chunks = shared_->chunks_refused.load();
  c.cable_present = sink::kavrel_cable_present();
  return c;
}

std::optional<SetupCtx> VoiceOut::setup_ctx() const {
  auto client = engine();
  if (!client) return std::nullopt;
  // The callbacks capture the shared flags rather than the controller, so a set-up run can keep
  // using them on its own.
  return SetupCtx{std::move(client), emitter(), [shared = shared_] { return shared->enabled.load(); },
                  [active = session_active_] { return active->load(std::memory_order_acquire); }, engine_gate_};
}

boost::asio::awaitable<EngineResult> VoiceOut::invoke_engine(std::string op, json::Value args) const {
  // The local pointer lives in the coroutine frame and keeps the engine client alive until the
  // call completes.
  auto client = engine();
  if (!client) co_return std::unexpected(ops::OpError::engine("no engine"));
  co_return co_await client->call(std::move(op), std::move(args));
}

boost::asio::awaitable<EngineResult> invoke_engine(std::string op, json::Value args) {
  return VoiceOut::instance()->invoke_engine(std::move(op), std::move(args));
}

// Takes no permit itself; resync_engine() and finish_switch() hold the gate around it. The three
// requests go out in order, and a failed one is logged without stopping the next.
boost::asio::awaitable<void> VoiceOut::push_engine_state() {
  const VoicePrefs p = prefs();
  // Reads the live switch, not the caller's value. If a switch on waits for the gate while a
  // switch off flips the flag, the first push already sends "off", so the engine ends at the
  // latest state.
  const bool on = shared_->enabled.load();
  json::Value session = binding_args(p, on);
  if (auto r = co_await invoke_engine(std::string("tts.speak_session"), std::move(session)); !r)
    KLOG_WARN("[TTS] tts.speak_session failed: {}", error_text(r.error()));
  const std::string mode = on ? "session" : "off";
  json::Value residency = json::Value::object();
  residency["mode"] = mode;
  if (auto r = co_await invoke_engine(std::string("tts.set_residency"), std::move(residency)); !r)
    KLOG_WARN("[TTS] tts.set_residency {} failed: {}", mode, error_text(r.error()));
  const bool learning = on && p.use_my_voice;
  json::Value learning_args = json::Value::object();
  learning_args["enabled"] = learning;
  // A failure is logged only when learning was wanted; a failed request to turn it off is passed
  // over silently.
  if (auto r = co_await invoke_engine(std::string("tts.learning"), std::move(learning_args)); !r && learning)
    KLOG_INFO("[TTS] learning not started: {}", error_text(r.error()));
}

boost::asio::awaitable<void> VoiceOut::resync_engine() {
  auto permit = co_await engine_gate_->lock();
  co_await push_engine_state();
}

bool VoiceOut::switch_now(const std::function<bool()>& wanted, const std::function<void()>& persist) {
  // A plain mutex is enough because nothing here suspends: the lock is gone before the callers
  // reach their co_await.
  std::lock_guard switching(switch_lock_);
  const bool on = wanted();
  // The exchange returns the old value in the same step, so of two switches off in a row only the
  // first sees true and stops playback.
  const bool previous = shared_->enabled.exchange(on);
  passthrough_bed().set_voice_out_on(on);
  const bool turned_off = previous && !on;
  if (turned_off) stop_playback();  // heard at once, even while another push holds the gate
  if (persist) persist();
  return previous;
}

boost::asio::awaitable<void> VoiceOut::apply_enabled(bool on) {
  const bool previous = switch_now([on] { return on; }, {});
  co_await finish_switch(on, previous);
}

boost::asio::awaitable<void> VoiceOut::set_enabled(bool on) {
  const bool previous =
      switch_now([on] { return on; }, [this, on] { update_prefs([on](VoicePrefs& p) { p.enabled = on; }); });
  co_await finish_switch(on, previous);
}

// Acts on the edge from previous to on: off cancels the engine's speech, on clears the per-run
// notices and language sets. With no edge, as in on to on, only the forwarding and the engine push
// are repeated.
boost::asio::awaitable<void> VoiceOut::finish_switch(bool on, bool previous) {
  auto permit = co_await engine_gate_->lock();
  if (previous && !on) co_await cancel();
  if (on && !previous) {
    shared_->no_cable_notified.store(false);
    {
      std::lock_guard held(shared_->preset_voice_langs.lock);
      shared_->preset_voice_langs.value.clear();
    }
    {
      std::lock_guard held(shared_->unavailable_langs.lock);
      shared_->unavailable_langs.value.clear();
    }
  }
  sync_forward();
  co_await push_engine_state();
}

boost::asio::awaitable<void> VoiceOut::apply_saved_enabled() {
  // Ends the "about to come back on" state. If the saved switch turns out to be off, the sync in
  // finish_switch() can then arm the bed.
  shared_->enabled_pref.store(false);
  // Read under the switch lock: a switch being saved meanwhile is not undone.
  bool on = false;
  const bool previous = switch_now(
      [this, &on] {
        on = prefs().enabled;
        return on;
      },
      {});
  co_await finish_switch(on, previous);
}

boost::asio::awaitable<void> VoiceOut::cancel() {
  auto reply = co_await invoke_engine(std::string("tts.cancel"), json::Value::object());
  if (reply) {
    const auto epoch = reply->is_object() ? reply->find("epoch") : reply->end();
    // Accepts only a whole, non-negative epoch: 7 raises the minimum, while -1, 7.5 or a missing
    // field leaves it as it was.
    const bool whole = epoch != reply->end() && (epoch->is_number_unsigned() ||
                                                 (epoch->is_number_integer() && epoch->get<std::int64_t>() >= 0));
    if (whole) shared_->raise_min_epoch(epoch->get<std::uint64_t>());
  } else {
    KLOG_WARN("[TTS] tts.cancel failed: {}", error_text(reply.error()));
  }
  // Reached on failure too, so a stop does not stay unacknowledged because the engine call failed.
  shared_->stop_acknowledged();
}

boost::asio::awaitable<void> VoiceOut::cancel_speech() {
  // Silences the local side first, since the engine's reply may take a while.
  stop_playback();
  co_await cancel();
}

json::Value VoiceOut::accept(const json::Value& args, std::span<const std::uint8_t> bytes) {
  // The local copy keeps the sender alive for the call below, which gets a null pointer while no
  // player is set.
  auto sender = cells_->player.get();
  return playback::accept(*shared_, sender ? &*sender : nullptr, args, bytes);
}

}  // namespace kavrel::client::voice_out
