#pragma once
// Hotwords text staged for recognizers that read hotwords only from a file:
// a private directory "kavrel-hw-<pid>-<six random>" in the temporary folder
// holding "h.txt", removed with its content when the handle goes away. A
// process-wide registry names the directories this process still uses, so the
// leftover sweep (once per process, on its own thread) removes only those of
// ended processes, stale ones, and this process's forgotten ones.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kavrel::asr::hotwords {

class StagedHotwords {
 public:
  StagedHotwords(std::filesystem::path dir, std::filesystem::path file) : dir_(std::move(dir)), file_(std::move(file)) {}
  ~StagedHotwords();
  StagedHotwords(StagedHotwords&& other) noexcept;
  StagedHotwords& operator=(StagedHotwords&&) = delete;
  StagedHotwords(const StagedHotwords&) = delete;
  StagedHotwords& operator=(const StagedHotwords&) = delete;

  const std::filesystem::path& dir() const noexcept { return dir_; }
  const std::string& path() const noexcept { return file_.native(); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

// None without a text; otherwise the staged file, or the I/O error.
std::expected<std::optional<StagedHotwords>, std::string> stage_hotwords_file(
    const std::shared_ptr<const std::string>& text);

// The temporary folder (TMPDIR, else /tmp).
std::filesystem::path temp_dir();
// <temp>/kavrel/hotwords, where older versions wrote their hotword files.
std::filesystem::path legacy_hotwords_dir();

// Removes "hotwords_*.txt"/".tmp" regular files at least `max_age` old, then the
// folder when it is left empty; the number of files removed.
std::size_t sweep_legacy_files(const std::filesystem::path& folder, std::chrono::nanoseconds max_age);
// Removes staging directories of this process not in the registry, of ended
// processes, and of running or unknown owners once 600 s old; the number removed.
std::size_t sweep_staging_dirs(const std::filesystem::path& folder);
// Now minus the entry's modification time (links not followed); none when
// unreadable or in the future.
std::optional<std::chrono::nanoseconds> entry_age(const std::filesystem::path& entry);

// Starts the sweep thread "kavrel-hotword-sweep" on the first call; later calls do nothing.
void start_leftover_sweep();

}  // namespace kavrel::asr::hotwords
