#include "engine/game/process_match.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>

#include "core/log/log.h"
#include "platform/shell/process/running.h"

namespace kavrel::game::detection {

namespace {

// a ranks strictly above b.
bool ranks_above(const ProcessCandidate& a, bool a_parent, const ProcessCandidate& b, bool b_parent) {
  if (a.memory_bytes != b.memory_bytes) return a.memory_bytes > b.memory_bytes;
  if (a_parent != b_parent) return a_parent;
  return a.pid > b.pid;
}

std::string others_list(std::span<const ProcessCandidate> all, std::uint32_t chosen) {
  std::string out = "[";
  bool first = true;
  for (const auto& c : all) {
    if (c.pid == chosen) continue;
    if (!first) out += ", ";
    first = false;
    out += fmt::format("({}, {})", c.pid, c.memory_bytes >> 20);
  }
  return out + "]";
}

std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

}  // namespace

ProcessLister proc_process_lister() {
  return [names = std::make_shared<platform::shell::ProgramNameCache>()] {
    std::vector<ProcessReading> out;
    const double per_second = static_cast<double>(platform::shell::cpu_ticks_per_second());
    for (auto& s : platform::shell::sample_processes("/proc", names.get())) {
      out.push_back(ProcessReading{s.pid, std::move(s.name), s.parent_pid, s.memory_bytes,
                                   static_cast<double>(s.cpu_ticks) / per_second});
    }
    return out;
  };
}

ProcessTable::ProcessTable(ProcessLister lister, std::function<Clock::time_point()> now)
    : lister_(std::move(lister)), now_(std::move(now)) {}

void ProcessTable::refresh() {
  auto readings = lister_ ? lister_() : std::vector<ProcessReading>{};
  const auto at = now_();
  const bool cpu_due = !base_at_ || at - *base_at_ >= kMinCpuInterval;
  const double elapsed = base_at_ ? std::chrono::duration<double>(at - *base_at_).count() : 0.0;
  std::unordered_map<std::uint32_t, float> previous_cpu;
  if (!cpu_due)
    for (const auto& p : processes_) previous_cpu[p.pid] = p.cpu_percent;
  std::vector<ProcessEntry> next;
  next.reserve(readings.size());
  std::unordered_map<std::uint32_t, double> base;
  for (auto& r : readings) {
    ProcessEntry e{r.pid, std::move(r.name), r.parent_pid, r.memory_bytes, 0.0F};
    if (cpu_due) {
      if (auto it = cpu_base_.find(r.pid); it != cpu_base_.end() && base_at_ && elapsed > 0.0) {
        const double used = std::max(0.0, r.cpu_seconds - it->second);
        e.cpu_percent = static_cast<float>(used / elapsed * 100.0);
      }
      base[r.pid] = r.cpu_seconds;
    } else if (auto it = previous_cpu.find(r.pid); it != previous_cpu.end()) {
      e.cpu_percent = it->second;
    }
    next.push_back(std::move(e));
  }
  processes_ = std::move(next);
  if (cpu_due) {
    cpu_base_ = std::move(base);
    base_at_ = at;
  }
}

const ProcessEntry* ProcessTable::find_pid(std::uint32_t pid) const {
  if (pid == 0) return nullptr;
  for (const auto& p : processes_)
    if (p.pid == pid) return &p;
  return nullptr;
}

bool ProcessTable::contains_pid(std::uint32_t pid) const { return find_pid(pid) != nullptr; }

std::optional<ProcessCandidate> pick_game_process(std::span<const ProcessCandidate> candidates) {
  if (candidates.empty()) return std::nullopt;
  auto parent_in_set = [&](const ProcessCandidate& c) {
    if (!c.parent_pid) return false;
    return std::any_of(candidates.begin(), candidates.end(), [&](const auto& o) { return o.pid == *c.parent_pid; });
  };
  std::size_t best = 0;
  bool best_parent = parent_in_set(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const bool p = parent_in_set(candidates[i]);
    if (!ranks_above(candidates[best], best_parent, candidates[i], p)) {
      best = i;
      best_parent = p;
    }
  }
  return candidates[best];
}

std::optional<DetectedGame> detect_in_table(const ProcessTable& table, const GameRegistry& registry,
                                            const std::optional<DetectedGame>& followed) {
  struct Match {
    const ProcessEntry* row;
    const GameDefinition* game;
  };
  std::vector<Match> matches;
  for (const auto& p : table.processes())
    if (const auto* g = registry.find_by_process(p.name)) matches.push_back({&p, g});
  if (matches.empty()) return std::nullopt;

  auto candidate = [](const ProcessEntry& e) { return ProcessCandidate{e.parent_pid, e.memory_bytes, e.pid}; };
  const GameDefinition* chosen = nullptr;
  if (followed) {
    for (const auto& m : matches)
      if (m.game->id == followed->game_id) {
        chosen = m.game;
        break;
      }
  }
  if (!chosen) {
    std::vector<ProcessCandidate> all;
    for (const auto& m : matches) all.push_back(candidate(*m.row));
    const auto winner = pick_game_process(all);
    for (const auto& m : matches)
      if (m.row->pid == winner->pid) {
        chosen = m.game;
        break;
      }
  }
  std::vector<ProcessCandidate> candidates;
  std::vector<const ProcessEntry*> rows;
  for (const auto& m : matches)
    if (m.game == chosen) {
      candidates.push_back(candidate(*m.row));
      rows.push_back(m.row);
    }
  auto best = *pick_game_process(candidates);
  bool kept_followed = false;
  if (followed && followed->game_id == chosen->id) {
    auto f = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.pid == followed->pid; });
    if (f != candidates.end()) {
      const std::uint64_t base = std::max<std::uint64_t>(f->memory_bytes, 1);
      const std::uint64_t needed =
          base > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : base * 4;
      if (best.pid != f->pid && best.memory_bytes < needed) best = *f;
      kept_followed = best.pid == followed->pid;
    }
  }
  const ProcessEntry* row = nullptr;
  for (const auto* r : rows)
    if (r->pid == best.pid) row = r;
  if (candidates.size() > 1 && !kept_followed) {
    log::info("[GAMING] {} processes match {}; following {} pid {} ({} MB), others: {}", candidates.size(), chosen->id,
              loggable_name(row->name), row->pid, mib(row->memory_bytes), others_list(candidates, row->pid));
  }
  return DetectedGame{chosen->id, chosen->display_name, row->name, row->pid, chosen->profile_id.has_value(), false};
}

std::optional<FoundProcess> find_game_process(const ProcessTable& table, std::span<const std::string> process_names) {
  std::vector<const ProcessEntry*> rows;
  std::vector<ProcessCandidate> candidates;
  for (const auto& p : table.processes())
    if (game_registry::name_matches(process_names, p.name)) {
      rows.push_back(&p);
      candidates.push_back({p.parent_pid, p.memory_bytes, p.pid});
    }
  if (rows.empty()) return std::nullopt;
  const auto best = *pick_game_process(candidates);
  const ProcessEntry* row = nullptr;
  for (const auto* r : rows)
    if (r->pid == best.pid) row = r;
  if (rows.size() > 1) {
    log::info("[GAMING] {} processes match {}; following pid {} ({} MB), others: {}", rows.size(),
              loggable_name(rows.front()->name), row->pid, mib(row->memory_bytes), others_list(candidates, row->pid));
  }
  return FoundProcess{row->name, row->pid};
}

GamingStatus judge_gaming(const ProcessTable& table) {
  static constexpr std::array<std::string_view, 13> kExcluded = {
      "system",    "explorer.exe", "dwm.exe",   "svchost.exe", "chrome.exe", "firefox.exe", "msedge.exe",
      "code.exe",  "slack.exe",    "discord.exe", "spotify.exe", "claude.exe", "cursor.exe"};
  GamingStatus out;
  bool found = false;
  for (const auto& p : table.processes()) {
    std::string name = game_registry::lower(p.name);
    if (is_known_game_exe(name)) {
      out.detected_games.push_back(std::move(name));
      found = true;
      continue;
    }
    if (found || !(p.cpu_percent > 30.0F)) continue;
    if (std::any_of(kExcluded.begin(), kExcluded.end(), [&](auto e) { return name.find(e) != std::string::npos; }))
      continue;
    log::debug("High CPU process detected: {} ({}%)", loggable_name(name), p.cpu_percent);
    if (name.find("game") != std::string::npos || name.find("client") != std::string::npos || name.ends_with(".exe")) {
      out.detected_games.push_back(std::move(name));
      found = true;
    }
  }
  out.is_gaming = found;
  out.gpu_reserve_needed = found ? 50.0F : 0.0F;
  return out;
}

GamingStatus GamingDetector::detect() {
  table_.refresh();
  return judge_gaming(table_);
}

std::string loggable_name(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 128)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
  }
  if (name.size() > 128) out += "...";
  return out;
}

}  // namespace kavrel::game::detection
