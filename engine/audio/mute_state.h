#pragma once
// The engine's record of the two mute flags (microphone, desktop), optionally
// kept across restarts in "audio_mute.json" in the engine's data folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace kavrel::audio {

struct MuteFlags {
  bool mic_muted = false;
  bool desktop_muted = false;
  friend bool operator==(const MuteFlags&, const MuteFlags&) = default;
};

class AudioMuteState {
 public:
  // `file`: where the flags are written on every change; none keeps them in memory only.
  explicit AudioMuteState(std::optional<std::filesystem::path> file = std::nullopt,
                          std::optional<MuteFlags> flags = std::nullopt)
      : file_(std::move(file)), flags_(flags) {}

  // The flags; none until a file was loaded or the flags were set.
  std::optional<MuteFlags> current() const;
  bool persists() const noexcept { return file_.has_value(); }
  // Where a damaged file was moved at start, until the flags are next set: the flags then
  // stem from the damage, not from the player's choice.
  std::optional<std::filesystem::path> kept_aside() const;
  void set_kept_aside(std::filesystem::path aside);

 private:
  friend MuteFlags persist(AudioMuteState& state, MuteFlags flags);
  const std::optional<std::filesystem::path> file_;
  mutable std::shared_mutex lock_;
  std::optional<MuteFlags> flags_;
  std::optional<std::filesystem::path> kept_aside_;
  // Orders the file writes so the file always holds the pair stored last.
  std::mutex write_lock_;
};

namespace mute_state {

// The state at engine start. With persistence the flags are read from `file`: a missing file gives
// no flags; one that cannot be read or parsed logs a warning and gives both flags muted, so a
// damaged file never turns a muted microphone live; the damaged file is kept aside first
// ("audio_mute.json.corrupt-<time>"). Later changes are written there (atomically).
// Without persistence the file is neither read nor written.
std::shared_ptr<AudioMuteState> create(bool persist, const std::optional<std::filesystem::path>& file);

// The file in the engine's data folder, or none when the data folder is unknown (logged).
std::optional<std::filesystem::path> default_file();

}  // namespace mute_state

// Stores the flags (which ends a damaged file's kept_aside) and, when the state persists, writes them to its file (a failure is logged;
// the flags stay set in memory). Returns the flags.
MuteFlags persist(AudioMuteState& state, MuteFlags flags);

}  // namespace kavrel::audio
