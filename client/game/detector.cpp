/*
 * Turns snapshots of the process table into start, stop and change events for a single current
 * game. With no override set, poll() compares a fresh detection with current_; with one set, it
 * hands over to manual_step(), which keeps the named game tied to a live process.
 * set_manual_game() and clear_manual_override() switch between the two modes. They share current_,
 * started_at_ and picked_for_ without a lock, so calls must not overlap, and the caller has to
 * deliver the returned events because the next call compares against the updated state.
 */
#include "client/game/detector.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"

namespace kavrel::client::game {

namespace detection = kavrel::game::detection;
namespace game_registry = kavrel::game::game_registry;
using detection::loggable_name;

namespace {

constexpr std::string_view kGenericGame = "generic_game";
constexpr std::string_view kManualProcess = "manual";

events::GameStarted started_event(const DetectedGame& g) {
  return events::GameStarted{g.game_id, g.display_name, g.process_name, g.pid};
}

}  // namespace

nlohmann::json set_game_doc(const std::optional<DetectedGame>& game, bool gaming, bool manual) {
  nlohmann::json doc = nlohmann::json::object();
  if (!game) {
    doc["id"] = nullptr;
  } else {
    doc["id"] = game->game_id;
    doc["pid"] = game->pid;
    // Both tests are needed: a real process called "manual" with pid 41 still gets its "exe",
    // while the placeholder with pid 0 does not.
    if (!game->process_name.empty() && !(game->pid == 0 && game->process_name == kManualProcess))
      doc["exe"] = game->process_name;
    doc["display_name"] = game->display_name;
  }
  doc["gaming"] = gaming;
  doc["manual"] = manual;
  return doc;
}

const GameRegistry& known_games() {
  static const GameRegistry registry = kavrel::game::load_game_registry();
  return registry;
}

// table_ is built from the member now_, not from the parameter, which has been moved from by then.
// This relies on now_ being declared before table_ in the class.
GameDetector::GameDetector(ProcessLister lister, std::function<Clock::time_point()> now)
    : now_(std::move(now)), table_(std::move(lister), now_), registry_(kavrel::game::load_game_registry()) {}

// Whole seconds, rounded down: 90.9 s gives 90. A start later than now gives 0, since a negative
// difference cast to unsigned would become a huge number.
std::uint64_t GameDetector::seconds_played() const {
  if (!started_at_) return 0;
  const auto now = now_();
  if (*started_at_ > now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *started_at_).count());
}

// Pid and name must both match, so a pid reused by another program does not count as the game. The
// answer is as old as the last table_.refresh().
bool GameDetector::runs_as(std::uint32_t pid, const std::vector<std::string>& names) const {
  if (pid == 0) return false;
  const auto* p = table_.find_pid(pid);
  return p != nullptr && game_registry::name_matches(names, p->name);
}

std::vector<GameEvent> GameDetector::poll() {
  if (manual_game_) return manual_step();
  const std::optional<DetectedGame> prev = current_;
  table_.refresh();
  std::optional<DetectedGame> next = detection::detect_in_table(table_, registry_, prev);
  const bool alive = prev && prev->pid != 0 && table_.contains_pid(prev->pid);
  // A detection that comes back empty does not end the game while its pid is still in the table.
  // The counter stops at its maximum because wrapping to 0 would bring it to 1 again and repeat
  // the log line.
  if (prev && !next && alive) {
    next = prev;
    if (hold_count_ != std::numeric_limits<std::uint32_t>::max()) ++hold_count_;
    if (hold_count_ == 1)
      log::debug("[GAMING] {} left the foreground but pid {} is alive; holding", prev->display_name, prev->pid);
  } else {
    hold_count_ = 0;
  }

  std::vector<GameEvent> out;
  if (!current_ && !next) return out;
  if (!current_) {
    log::info("Game detected: {} ({})", next->display_name, loggable_name(next->process_name));
    current_ = next;
    started_at_ = now_();
    out.emplace_back(started_event(*next));
    return out;
  }
  if (!next) {
    const auto secs = seconds_played();
    log::info("Game stopped: {} (played for {}s)", current_->display_name, secs);
    out.emplace_back(events::GameStopped{current_->game_id, current_->display_name, secs});
    current_.reset();
    started_at_.reset();
    return out;
  }
  // Same game under a new pid, say 100 then 200: only a start event goes out and started_at_
  // stays, so the later stop counts the time under both pids. For the generic game a new pid is
  // ignored and current_ keeps the first one.
  if (current_->game_id == next->game_id) {
    if (current_->pid == next->pid || next->game_id == kGenericGame) return out;
    log::info("[GAMING] {} now runs as {} (pid {}), was {} (pid {})", next->display_name,
              loggable_name(next->process_name), next->pid, loggable_name(current_->process_name), current_->pid);
    current_ = next;
    out.emplace_back(started_event(*next));
    return out;
  }
  if (next->game_id == kGenericGame) {
    log::debug("Ignoring generic_game detection while {} is active", current_->display_name);
    return out;
  }
  // Read the played time before started_at_ is overwritten below, or the stop event would report
  // about 0 s. The stop goes ahead of the start so that a listener closes the old game first.
  const auto secs = seconds_played();
  log::info("Game changed: {} -> {}", current_->display_name, next->display_name);
  out.emplace_back(events::GameStopped{current_->game_id, current_->display_name, secs});
  out.emplace_back(started_event(*next));
  current_ = next;
  started_at_ = now_();
  return out;
}

std::vector<GameEvent> GameDetector::manual_step() {
  if (!current_) return {};
  // A copy, because follow_manual_process() overwrites current_ and afterwards still logs the old
  // pid from `cur`.
  const DetectedGame cur = *current_;
  const GameDefinition* def = registry_.find_by_id(cur.game_id);
  if (def == nullptr) return {};
  const std::vector<std::string> names = def->process_names;
  table_.refresh();
  if (runs_as(cur.pid, names)) return {};
  // The override was picked while a process outside the game's known names was running. A process
  // with a known name takes over and drops the hint; until then the hinted process keeps the
  // override alive, and its exit ends the override.
  if (picked_for_) {
    if (auto found = detection::find_game_process(table_, names)) {
      picked_for_.reset();
      return {follow_manual_process(cur, found->name, found->pid)};
    }
    if (runs_as(cur.pid, {*picked_for_})) return {};
    log::info("[GAMING] manual override '{}' was picked for {} (pid {}), which exited; detection resumes", cur.game_id,
              loggable_name(*picked_for_), cur.pid);
    return clear_manual_override();
  }
  if (auto found = detection::find_game_process(table_, names)) return {follow_manual_process(cur, found->name, found->pid)};
  // The loss was already reported when the pid became 0, so polls stay silent until a matching
  // process appears.
  if (cur.pid == 0) return {};
  return {follow_manual_process(cur, std::string(kManualProcess), 0)};
}

GameEvent GameDetector::follow_manual_process(const DetectedGame& cur, std::string name, std::uint32_t pid) {
  if (current_) {
    current_->process_name = name;
    current_->pid = pid;
  }
  if (pid != 0)
    log::info("[GAMING] manual override '{}' now tracking {} (pid {}); capture split can engage", cur.game_id,
              loggable_name(name), pid);
  else
    log::info("[GAMING] manual override '{}' lost its process (pid {} is gone); capture split released", cur.game_id,
              cur.pid);
  return events::GameStarted{cur.game_id, cur.display_name, std::move(name), pid};
}

std::vector<GameEvent> GameDetector::clear_manual_override() {
  picked_for_.reset();
  if (!manual_game_) return {};
  manual_game_.reset();
  std::vector<GameEvent> out;
  if (current_) {
    // seconds_played() needs started_at_, so it is reset only after this event is built.
    out.emplace_back(events::GameStopped{current_->game_id, current_->display_name, seconds_played()});
    current_.reset();
  }
  started_at_.reset();
  out.emplace_back(events::ManualOverrideCleared{});
  log::info("Manual game override cleared");
  return out;
}

std::expected<std::vector<GameEvent>, std::string> GameDetector::set_manual_game(
    const std::optional<std::string>& game_id) {
  if (!game_id) return clear_manual_override();
  const GameDefinition* def = nullptr;
  for (const auto& g : registry_.games())
    if (g.id == *game_id) {
      def = &g;
      break;
    }
  if (def == nullptr) return std::unexpected("Game not found: " + *game_id);

  std::optional<std::string> hint;
  // The running process is carried over in two cases: automatic detection holds the generic game,
  // or an earlier pick already rests on such a process. The second lets the player correct a wrong
  // pick without losing the process.
  if (current_ && current_->pid != 0 && (picked_for_ || (!manual_game_ && current_->game_id == kGenericGame)))
    hint = current_->process_name;
  table_.refresh();
  const auto found = detection::find_game_process(table_, def->process_names);
  picked_for_ = (!found && hint) ? hint : std::nullopt;

  std::string process = std::string(kManualProcess);
  std::uint32_t pid = 0;
  if (found) {
    process = found->name;
    pid = found->pid;
  } else if (hint) {
    process = *hint;
    pid = current_->pid;
  }
  // State of the override changes only from here on the `hint` path's pid, which is read from
  // current_ above, before current_ is replaced.
  manual_game_ = *game_id;
  current_ = DetectedGame{def->id, def->display_name, process, pid, def->profile_id.has_value(), false};
  started_at_ = now_();
  std::vector<GameEvent> out;
  out.emplace_back(events::ManualOverrideSet{*game_id});
  out.emplace_back(events::GameStarted{*game_id, def->display_name, process, pid});
  log::info("Manual game override set: {} (pid {})", *game_id, pid);
  return out;
}

}  // namespace kavrel::client::game
