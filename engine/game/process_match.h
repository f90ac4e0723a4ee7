#pragma once
// The engine's decisions over the process table: which known game runs and which of its
// processes to follow, the process of a given game, and the gaming-status scan. Process
// names are whatever a local program calls itself: they are matched as bytes and never
// do more than a game's name would.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/game/registry.h"

namespace kavrel::game::detection {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::uint32_t> parent_pid;
  std::uint64_t memory_bytes = 0;
  float cpu_percent = 0.0F;  // of one core, since the previous refresh
};

// One reading of the machine's processes: id, name, parent, memory and the processor
// time used so far in seconds.
struct ProcessReading {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::uint32_t> parent_pid;
  std::uint64_t memory_bytes = 0;
  double cpu_seconds = 0.0;
};
using ProcessLister = std::function<std::vector<ProcessReading>()>;

// The running processes, read from /proc. Each lister keeps the program names it read (a table
// uses its lister under its own lock: one caller at a time).
ProcessLister proc_process_lister();

// The process table a detector reads: refreshed on demand. CPU use is the processor time
// a process used between two refreshes at least kMinCpuInterval apart (a refresh sooner
// keeps the previous figures; a process seen once has 0).
class ProcessTable {
 public:
  static constexpr std::chrono::milliseconds kMinCpuInterval{250};
  using Clock = std::chrono::steady_clock;

  explicit ProcessTable(ProcessLister lister = proc_process_lister(),
                        std::function<Clock::time_point()> now = [] { return Clock::now(); });
  void refresh();
  const std::vector<ProcessEntry>& processes() const noexcept { return processes_; }
  bool contains_pid(std::uint32_t pid) const;
  const ProcessEntry* find_pid(std::uint32_t pid) const;

 private:
  ProcessLister lister_;
  std::function<Clock::time_point()> now_;
  std::vector<ProcessEntry> processes_;
  std::unordered_map<std::uint32_t, double> cpu_base_;
  std::optional<Clock::time_point> base_at_;
};

// The game the service follows.
struct DetectedGame {
  std::string game_id;
  std::string display_name;
  std::string process_name;
  std::uint32_t pid = 0;
  bool has_profile = false;
  bool manual = false;

  bool operator==(const DetectedGame&) const = default;
};

struct ProcessCandidate {
  std::optional<std::uint32_t> parent_pid;
  std::uint64_t memory_bytes = 0;
  std::uint32_t pid = 0;
};

// The candidate with the most memory; ties go to one whose parent is a candidate too, then
// to the higher pid (of two equal ones the later).
std::optional<ProcessCandidate> pick_game_process(std::span<const ProcessCandidate> candidates);

// The running known game and the process to follow; `followed` keeps its game and process
// unless another process of it uses four times the memory.
std::optional<DetectedGame> detect_in_table(const ProcessTable& table, const GameRegistry& registry,
                                            const std::optional<DetectedGame>& followed);

struct FoundProcess {
  std::string name;
  std::uint32_t pid = 0;
};
// The process of the game whose executable names are `process_names`.
std::optional<FoundProcess> find_game_process(const ProcessTable& table, std::span<const std::string> process_names);

struct GamingStatus {
  bool is_gaming = false;
  std::vector<std::string> detected_games;  // lower-cased names, in table order
  float gpu_reserve_needed = 0.0F;
};

// Whether the machine is gaming: a known game executable, or a busy process that looks like one.
class GamingDetector {
 public:
  explicit GamingDetector(ProcessTable table = ProcessTable()) : table_(std::move(table)) {}
  // Refreshes the table and judges it (runs on a blocking worker).
  GamingStatus detect();
  ProcessTable& table() noexcept { return table_; }

 private:
  ProcessTable table_;
};

// Judges an already refreshed table.
GamingStatus judge_gaming(const ProcessTable& table);

// A process name made safe for one log line: control bytes shown as '?', at most 128 bytes.
std::string loggable_name(std::string_view name);

}  // namespace kavrel::game::detection
