/*
 * Polls the process list for games, holds the one found as the current game and tells listeners
 * when it starts, changes or stops. run calls step once per tick; step compares a new detection
 * with the held game, then emits events and calls the profile hook. set_manual_game can pin a game
 * while the loop runs, and override_generation_ lets a tick notice that its view has gone stale.
 * State is split over several locks; where the registry and table locks are held together, the
 * registry lock is taken first.
 */
#include "engine/game/detection_service.h"

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "engine/host/event_sink.h"

namespace kavrel::game::detection {

namespace {

// step treats this id as a weak match: it does not displace another held game, and a new pid for
// it is not announced.
constexpr std::string_view kGenericGame = "generic_game";

GameChange change_of(const DetectedGame& g) { return {g.game_id, g.display_name, g.process_name, g.pid}; }

events::GameStarted started_of(const DetectedGame& g) { return {g.game_id, g.display_name, g.process_name, g.pid}; }

}  // namespace

// The "type" tag is chosen at compile time. The last branch takes whatever kind is left and reads
// its message field, so a new event kind needs its own branch above: without one it either fails
// to compile or goes out as detection_error.
json::Value serialize(const GameDetectionEvent& event) {
  return std::visit(
      [](const auto& e) -> json::Value {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::GameStarted>)
          return {{"type", "game_started"},
                  {"game_id", e.game_id},
                  {"display_name", e.display_name},
                  {"process_name", e.process_name},
                  {"pid", e.pid}};
        else if constexpr (std::is_same_v<E, events::GameStopped>)
          return {{"type", "game_stopped"},
                  {"game_id", e.game_id},
                  {"display_name", e.display_name},
                  {"duration_secs", e.duration_secs}};
        else if constexpr (std::is_same_v<E, events::ProfileLoaded>)
          return {{"type", "profile_loaded"},
                  {"game_id", e.game_id},
                  {"npc_count", e.npc_count},
                  {"load_time_ms", e.load_time_ms}};
        else if constexpr (std::is_same_v<E, events::ProfileUnloaded>)
          return {{"type", "profile_unloaded"}, {"game_id", e.game_id}};
        else if constexpr (std::is_same_v<E, events::ManualOverrideSet>)
          return {{"type", "manual_override_set"}, {"game_id", e.game_id}};
        else if constexpr (std::is_same_v<E, events::ManualOverrideCleared>)
          return {{"type", "manual_override_cleared"}};
        else if constexpr (std::is_same_v<E, events::ServiceStarted>)
          return {{"type", "service_started"}, {"poll_interval_ms", e.poll_interval_ms}};
        else if constexpr (std::is_same_v<E, events::ServiceStopped>)
          return {{"type", "service_stopped"}};
        else
          return {{"type", "detection_error"}, {"message", e.message}};
      },
      event);
}

// The table is built from the service's clock function, so now_ has to be declared before table_
// in the class: members are initialised in declaration order, whatever the order written here.
GameDetectionService::GameDetectionService(GameDetectionConfig config, ProcessLister lister,
                                           std::function<Clock::time_point()> now)
    : config_(config),
      now_(std::move(now)),
      registry_(load_game_registry()),
      table_(std::move(lister), now_),
      events_(runtime::broadcast<GameDetectionEvent>(kDetectionEventCapacity).first) {
  // Keeps the loop's period above zero: a configured 0 becomes 1 ms, and ServiceStarted then
  // reports 1.
  if (config_.poll_interval_ms == 0) config_.poll_interval_ms = 1;
}

// The loop's task holds the service, so a service is destroyed only before its loop started or
// as the loop's task ends: there is nothing to wait for.
GameDetectionService::~GameDetectionService() = default;

void GameDetectionService::set_event_sink(std::shared_ptr<host::EventSink> sink) {
  std::unique_lock w(sink_lock_);
  sink_ = std::move(sink);
}

void GameDetectionService::set_game_change_hook(GameChangeHook hook) {
  std::unique_lock w(sink_lock_);
  hook_ = std::move(hook);
}

std::optional<DetectedGame> GameDetectionService::current_game() const {
  std::shared_lock r(current_lock_);
  return current_;
}

// The parts are read under separate locks in turn, so a pin set in between can show in one field
// and not in another.
DetectionStatus GameDetectionService::status() const {
  DetectionStatus s;
  s.current = current_game();
  s.running = running();
  {
    std::shared_lock r(manual_lock_);
    s.manual_override = manual_game_.has_value();
  }
  std::shared_lock r(registry_lock_);
  s.registry_games = registry_.size();
  return s;
}

std::vector<GameDefinition> GameDetectionService::supported_games() const {
  std::shared_lock r(registry_lock_);
  return registry_.games();
}

// Broadcast subscribers come first and are sent the event even when no sink is set. The sink is
// called with sink_lock_ held shared, so it must not call set_event_sink or set_game_change_hook
// from within: they need the lock exclusively and would wait for ever. A failed delivery is logged
// and not repeated.
void GameDetectionService::emit(const GameDetectionEvent& event) {
  (void)events_.send(event);
  std::shared_lock r(sink_lock_);
  if (!sink_) return;
  if (auto sent = host::emit_with(*sink_, kavrel::events::kGameDetectionEvent, serialize(event)); !sent)
    log::warn("Failed to emit game detection event: {}", sent.error());
}

// Gives 0 when no game is being timed or the clock went backwards, and drops fractions: 59.9 s
// counts as 59.
std::uint64_t GameDetectionService::seconds_since_start() {
  std::shared_lock r(started_lock_);
  if (!started_at_) return 0;
  const auto d = now_() - *started_at_;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// load selects which setting gates the call, and unloading passes an empty game. The hook is
// copied under the lock and called after its release, so a slow hook does not block
// set_event_sink, and a hook may replace itself.
void GameDetectionService::game_change(const std::optional<GameChange>& game, bool load, const char* message,
                                       std::string_view id) {
  if (load ? !config_.auto_load_profiles : !config_.auto_unload_profiles) return;
  GameChangeHook hook;
  {
    std::shared_lock r(sink_lock_);
    // Without a host to tell, no profile is loaded or unloaded.
    if (!hook_ || !sink_) return;
    hook = hook_;
  }
  log::info("{}{}", message, id);
  hook(game);
}

// Performs one tick. It returns false only for a requested stop; a tick dropped because of a pin
// returns true, so the loop goes on.
bool GameDetectionService::step() {
  {
    // Against a start that takes the stop back: either the loop ends here or it goes on.
    std::lock_guard run(run_lock_);
    if (stop_requested_.load(std::memory_order_acquire)) {
      emit(events::ServiceStopped{});
      running_.store(false, std::memory_order_release);
      log::info("Game detection service stopped");
      return false;
    }
  }
  // A pin set from here on makes this tick's view of the processes stale.
  const auto generation = override_generation_.load(std::memory_order_acquire);
  {
    std::shared_lock r(manual_lock_);
    if (manual_game_) {
      // Released first because the refresh rescans the processes, and set_manual_game would
      // otherwise wait for that scan to get the lock exclusively.
      r.unlock();
      refresh_manual_process();
      return true;
    }
  }
  const auto prev = current_game();
  std::optional<DetectedGame> next;
  {
    std::shared_lock reg(registry_lock_);
    std::lock_guard t(table_lock_);
    table_.refresh();
    next = detect_in_table(table_, registry_, prev);
    // A game whose process still lives is not declared stopped because its name stopped matching.
    if (prev && !next && table_.contains_pid(prev->pid)) next = prev;
  }
  // The game held may be one pinned meanwhile, which this tick must not declare stopped: the
  // next tick decides.
  if (override_generation_.load(std::memory_order_acquire) != generation) return true;
  // Replaces the game held, unless a pin was set or cleared since the tick began; checked under
  // the lock the pin writes its game with, so a later pin always wins.
  const auto hold = [&](std::optional<DetectedGame> game) {
    std::unique_lock w(current_lock_);
    if (override_generation_.load(std::memory_order_acquire) != generation) return false;
    current_ = std::move(game);
    return true;
  };
  if (!prev && !next) return true;
  if (!prev) {
    // hold fails only when a pin was set or cleared during the tick. Nothing is told then, and the
    // next tick starts over.
    if (!hold(next)) return true;
    log::info("Game detected: {} ({})", next->display_name, loggable_name(next->process_name));
    {
      std::unique_lock w(started_lock_);
      started_at_ = now_();
    }
    emit(started_of(*next));
    game_change(change_of(*next), true, "Auto-loading profile for game: ", next->game_id);
    return true;
  }
  if (!next) {
    // Read before started_at_ is reset below; afterwards it would be 0.
    const auto secs = seconds_since_start();
    if (!hold(std::nullopt)) return true;
    log::info("Game stopped: {} (played for {}s)", prev->display_name, secs);
    emit(events::GameStopped{prev->game_id, prev->display_name, secs});
    {
      std::unique_lock w(started_lock_);
      started_at_.reset();
    }
    game_change(std::nullopt, false, "Auto-unloading profile for game: ", prev->game_id);
    return true;
  }
  if (prev->game_id == next->game_id) {
    // The same game under another process, such as pid 100 followed by pid 200, is announced again
    // with the new pid. started_at_ and the profile hook are left alone, so the played time keeps
    // counting and no profile is reloaded.
    if (prev->pid != next->pid && next->game_id != kGenericGame) {
      log::info("[GAMING] {} now runs as {} (pid {}), was {} (pid {})", next->display_name,
                loggable_name(next->process_name), next->pid, loggable_name(prev->process_name), prev->pid);
      if (!hold(next)) return true;
      emit(started_of(*next));
    }
    return true;
  }
  // A held game stays when only a generic match is found. The reverse does go through: a held
  // generic game gives way to a named one below.
  if (next->game_id == kGenericGame) return true;
  // Taken before the timer restarts for the new game. After 90 s of A, a switch to B sends
  // GameStopped for A with 90, unloads A's profile, sends GameStarted for B and loads B's profile,
  // in that order.
  const auto secs = seconds_since_start();
  // The new game is held before anything is told, so a tick a pin made stale tells nothing.
  if (!hold(next)) return true;
  {
    std::unique_lock w(started_lock_);
    started_at_ = now_();
  }
  log::info("Game changed: {} -> {}", prev->display_name, next->display_name);
  emit(events::GameStopped{prev->game_id, prev->display_name, secs});
  game_change(std::nullopt, false, "Auto-unloading profile for old game: ", prev->game_id);
  emit(started_of(*next));
  game_change(change_of(*next), true, "Auto-loading profile for new game: ", next->game_id);
  return true;
}

// Raises the generation on entry and again under current_lock_ with the write. Say a tick starts
// after the first raise and reads 6, but before manual_game_ is set: it runs a normal detection,
// then finds 7 in hold and gives up. An unknown id leaves the pin as it was and at most costs one
// tick. The profile hook is not called for pins.
std::expected<void, std::string> GameDetectionService::set_manual_game(const std::optional<std::string>& game_id) {
  override_generation_.fetch_add(1, std::memory_order_acq_rel);
  if (!game_id) {
    std::optional<std::string> was;
    {
      std::unique_lock w(manual_lock_);
      was = std::exchange(manual_game_, std::nullopt);
    }
    // Clearing when nothing is pinned sends no events and keeps the detected game. After a real
    // clear current_ is empty, so the next tick can detect a running game as newly started.
    if (!was) return {};
    if (auto cur = current_game()) {
      emit(events::GameStopped{cur->game_id, cur->display_name, seconds_since_start()});
    }
    {
      std::unique_lock w(current_lock_);
      current_.reset();
      override_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    {
      std::unique_lock w(started_lock_);
      started_at_.reset();
    }
    emit(events::ManualOverrideCleared{});
    log::info("Manual game override cleared");
    return {};
  }
  // Held to the end of the function because def points into the registry and is still read when
  // current_ is filled.
  std::shared_lock reg(registry_lock_);
  const GameDefinition* def = registry_.find_by_id(*game_id);
  if (!def) return std::unexpected("Game not found: " + *game_id);
  // A game that is not running can be pinned too; it is held as "manual" with pid 0 until
  // refresh_manual_process finds its process.
  std::string process = "manual";
  std::uint32_t pid = 0;
  {
    std::lock_guard t(table_lock_);
    table_.refresh();
    if (auto found = find_game_process(table_, def->process_names)) {
      process = found->name;
      pid = found->pid;
    }
  }
  {
    std::unique_lock w(manual_lock_);
    manual_game_ = *game_id;
  }
  {
    std::unique_lock w(current_lock_);
    current_ = DetectedGame{def->id, def->display_name, process, pid, def->profile_id.has_value(), false};
    // A tick that saw the pinned game held sees the pin too.
    override_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  {
    std::unique_lock w(started_lock_);
    started_at_ = now_();
  }
  emit(events::ManualOverrideSet{*game_id});
  // Another call may have cleared the pin since the write above, so current_ is checked again and
  // the id serves as the name if it is empty.
  const std::string display = [&] {
    std::shared_lock r(current_lock_);
    return current_ ? current_->display_name : *game_id;
  }();
  emit(events::GameStarted{*game_id, display, process, pid});
  log::info("Manual game override set: {} (pid {})", *game_id, pid);
  return {};
}

// Keeps a pinned game's process up to date. Pinned at pid 0 and then launched as pid 4242, it is
// held and announced with 4242; once that process is gone with no other match, it falls back to
// "manual" and pid 0, again through a GameStarted event. The pin itself stays.
void GameDetectionService::refresh_manual_process() {
  const auto generation = override_generation_.load(std::memory_order_acquire);
  const auto cur = current_game();
  if (!cur) return;
  std::vector<std::string> names;
  {
    std::shared_lock reg(registry_lock_);
    const auto* def = registry_.find_by_id(cur->game_id);
    if (!def) return;
    // Copied so that the registry lock is not held during the process scan.
    names = def->process_names;
  }
  std::string process = "manual";
  std::uint32_t pid = 0;
  {
    std::lock_guard t(table_lock_);
    table_.refresh();
    // The name is compared as well as the pid, since the system can give the pid of an ended
    // process to an unrelated one.
    if (const auto* p = table_.find_pid(cur->pid); p && game_registry::name_matches(names, p->name)) return;
    auto found = find_game_process(table_, names);
    if (!found && cur->pid == 0) return;
    if (found) {
      process = found->name;
      pid = found->pid;
    }
  }
  {
    std::unique_lock w(current_lock_);
    // The scan ran without current_lock_, so the result is written only if the same game and pid
    // are still held and no pin was set or cleared meanwhile.
    if (!current_ || current_->game_id != cur->game_id || current_->pid != cur->pid ||
        override_generation_.load(std::memory_order_acquire) != generation)
      return;
    current_->process_name = process;
    current_->pid = pid;
  }
  if (pid != 0)
    log::info("[GAMING] manual override '{}' now tracking {} (pid {}); capture split can engage", cur->game_id,
              loggable_name(process), pid);
  else
    log::info("[GAMING] manual override '{}' lost its process (pid {} is gone); capture split released", cur->game_id,
              cur->pid);
  if (override_generation_.load(std::memory_order_acquire) == generation)
    emit(events::GameStarted{cur->game_id, cur->display_name, process, pid});
}

boost::asio::awaitable<void> GameDetectionService::run(runtime::CancellationToken token) {
  runtime::Interval interval(std::chrono::milliseconds(config_.poll_interval_ms), runtime::MissedTicks::Skip);
  emit(events::ServiceStarted{config_.poll_interval_ms});
  for (;;) {
    auto tick = co_await interval.tick(token);
    // An empty tick means the token was cancelled. The loop then ends without a ServiceStopped
    // event, which step sends only for a requested stop.
    if (!tick) {
      running_.store(false, std::memory_order_release);
      co_return;
    }
    if (!step()) co_return;
  }
}

// Returns false when a loop is already running, even if the call has just taken back a stop.
// task_lock_ is held throughout, so two starts cannot both replace task_.
bool GameDetectionService::start(runtime::Runtime& rt) {
  std::lock_guard guard(task_lock_);
  {
    std::lock_guard run(run_lock_);
    // A stop the running loop has not reached yet is taken back: that loop goes on.
    stop_requested_.store(false, std::memory_order_release);
    if (running_.exchange(true, std::memory_order_acq_rel)) return false;
  }
  // A loop that ended by itself leaves its handle here; it is joined before a new one takes its
  // place.
  if (task_) {
    task_->abort();
    task_->join();
  }
  // The loop's task owns the service while it runs, so the service must be managed by a
  // shared_ptr; otherwise shared_from_this throws.
  auto self = shared_from_this();
  task_.emplace(rt.spawn([self](runtime::CancellationToken token) { return self->run(std::move(token)); }));
  return true;
}

// Only sets a flag and returns; the loop acts on it at its next tick, so stopping can take about
// one poll interval.
void GameDetectionService::request_stop() { stop_requested_.store(true, std::memory_order_release); }

// The handle is moved out so that task_lock_ is free during the wait. Without a prior request_stop
// this waits for as long as the loop runs. It must not be called from the sink or the hook on the
// loop's own task, which would wait for itself.
void GameDetectionService::join() {
  std::optional<runtime::JoinHandle<void>> task;
  {
    std::lock_guard guard(task_lock_);
    task = std::exchange(task_, std::nullopt);
  }
  if (task) task->join();
}

// Ends the loop without waiting for a tick to see a stop flag. A caller that finds the handle
// already taken returns at once, even if another caller is still waiting.
void GameDetectionService::cancel_and_join() {
  std::optional<runtime::JoinHandle<void>> task;
  {
    std::lock_guard guard(task_lock_);
    task = std::exchange(task_, std::nullopt);
  }
  if (task) {
    task->abort();
    task->join();
  }
}

}  // namespace kavrel::game::detection
