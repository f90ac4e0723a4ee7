#pragma once
// The names of the processes running on the machine, read from a /proc tree:
// each process's program name as started (the last component of argv[0], so
// "League of Legends.exe" stays whole), or its short name when the command
// line is empty (kernel threads, zombies). Processes that end while the list
// is read are passed over.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavrel::platform::shell {

std::vector<std::string> running_process_names(const std::filesystem::path& proc_root = "/proc");

}  // namespace kavrel::platform::shell

namespace kavrel::platform::shell {

// One process of a /proc tree: its id, its program name as running_process_names reads it, its
// parent, its resident memory and the processor time it has used so far (clock ticks of user
// and system time together).
struct ProcessSample {
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::uint32_t> parent_pid;
  std::uint64_t memory_bytes = 0;
  std::uint64_t cpu_ticks = 0;
};

// An open file descriptor, closed when the value goes; empty (-1) by default and after a move.
// The descriptors held this way are counted for the whole process, so that the caches that keep
// them share one budget.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(int fd) noexcept;
  ~HeldFile() { reset(); }
  HeldFile(HeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  void reset() noexcept;
  // Descriptors held open by values of this type in the process now.
  static std::size_t open_count() noexcept;

 private:
  int fd_ = -1;
};

// Program names read before, by process id, the process's start time (a reused id has another
// start time) and its short name (another program run by the same process has another), so that a
// repeated sampling reads each process's command line once and, on a real /proc, reads its stat
// file again through the descriptor opened the first time.
struct ProgramNameCache {
  struct Entry {
    std::uint64_t start_time = 0;
    std::string comm;  // the short name it was read under: another after an exec
    std::string name;
    std::uint64_t pass = 0;  // the sampling that last saw it
    HeldFile stat;           // its stat file, kept open on a real /proc (within a budget of descriptors)
  };
  std::unordered_map<std::uint32_t, Entry> entries;
  std::uint64_t pass = 0;  // samplings made with this cache
};

// Every process of the tree; one that ends while it is read is passed over. With `names`,
// program names come from it when the process is the same one, and it is left holding the
// processes of this sampling only.
std::vector<ProcessSample> sample_processes(const std::filesystem::path& proc_root = "/proc",
                                            ProgramNameCache* names = nullptr);
// Clock ticks per second of cpu_ticks.
long cpu_ticks_per_second();

}  // namespace kavrel::platform::shell
