#pragma once
// Gaming mode as the engine's other parts see it: its switches (read at any
// time, from any thread), the NPC voice matcher it has loaded, the game it
// detected, and its checks of one line of speech. The checks themselves (the
// speaker embedding, the profile match, the spectral tests) are gaming mode's
// own work and come in through `LineChecks`; a manager without them checks
// nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::npc {
class NpcMatcher;
}

namespace kavrel::game {

// Gaming mode's answer about one line.
struct LineCheck {
  enum class Kind : std::uint8_t {
    NotChecked,  // gaming mode off (voice lines: also while the game's audio is isolated)
    Skipped,     // with a reason code; code 3 is "checked and kept" and carries a score
    Filtered,    // the NPC match or gaming mode's rule said so
    BelowFloor,  // filtered: the score is under the configured floor
    KeptSpans,   // only the spans are kept (game-stream lines)
  };
  Kind kind = Kind::NotChecked;
  std::uint8_t reason = 0;
  float score = 0.0F;
  // Start and end of each kept span, in milliseconds of the line.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  std::uint32_t value = 0;
};

// Reason codes of a skipped line.
inline constexpr std::uint8_t kNoCurrentGame = 1;
inline constexpr std::uint8_t kNoMatcherOnGameStream = 2;
inline constexpr std::uint8_t kCheckedAndKept = 3;
inline constexpr std::uint8_t kTooShort = 4;
inline constexpr std::uint8_t kTooLong = 5;
inline constexpr std::uint8_t kNoMatcher = 6;

// The switches; each is read with a sequentially consistent load.
struct GamingModeState {
  std::atomic<bool> gaming_mode_on{false};
  std::atomic<bool> source_isolation_active{false};
  std::atomic<bool> game_audio_off{false};
  std::atomic<bool> exclusion_needs_isolation{false};
};

// What judges a line; gaming mode brings it. Called with the state read lock held.
class LineChecks {
 public:
  virtual ~LineChecks() = default;
  virtual LineCheck check_game_stream_line(const GamingModeState& state, std::span<const float> samples,
                                           std::uint32_t duration_ms, bool flag) = 0;
  virtual LineCheck check_voice_line(const GamingModeState& state, std::span<const float> samples,
                                     std::uint32_t duration_ms, bool flag) = 0;
};

class GamingModeManager {
 public:
  explicit GamingModeManager(std::shared_ptr<LineChecks> checks = nullptr) : checks_(std::move(checks)) {}

  // The state's lock: readers hold it shared for the time of their reading.
  std::shared_mutex& state_lock() const noexcept { return state_lock_; }
  GamingModeState& state() noexcept { return state_; }
  const GamingModeState& state() const noexcept { return state_; }

  // Logs "[GAMING] Game-audio source isolation ACTIVE (NPC checks bypassed)" when it turns on.
  void set_source_isolation(bool on);

  // The NPC matcher slot, under its own lock.
  std::shared_mutex& matcher_lock() const noexcept { return matcher_lock_; }
  const std::shared_ptr<npc::NpcMatcher>& matcher() const noexcept { return matcher_; }
  void set_matcher(std::shared_ptr<npc::NpcMatcher> matcher);

  std::optional<std::string> current_game_id() const;
  void set_current_game(std::optional<std::string> game);

  // The caller holds the state read lock. Without line checks: NotChecked.
  LineCheck check_game_stream_line(std::span<const float> samples, std::uint32_t duration_ms, bool flag);
  LineCheck check_voice_line(std::span<const float> samples, std::uint32_t duration_ms, bool flag);

 private:
  mutable std::shared_mutex state_lock_;
  GamingModeState state_;
  mutable std::shared_mutex matcher_lock_;
  std::shared_ptr<npc::NpcMatcher> matcher_;
  mutable std::shared_mutex game_lock_;
  std::optional<std::string> current_game_;
  std::shared_ptr<LineChecks> checks_;
};

}  // namespace kavrel::game
