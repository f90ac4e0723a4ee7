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
#include <variant>
#include <vector>

#include "core/runtime/broadcast.h"
#include "engine/audio/capture/capture.h"
#include "engine/npc/filter_events.h"
#include "engine/npc/npc_filter.h"

namespace kavrel::npc {
class NpcMatcher;
class SpeakerEncoder;
}
namespace kavrel::host {
class EventSink;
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

// The game gaming mode holds as detected.
struct DetectedGame {
  std::string game_id;
  std::string display_name;  // the id when the host gave none
  std::optional<std::string> app_name;
  std::optional<std::uint32_t> pid;
  friend bool operator==(const DetectedGame&, const DetectedGame&) = default;
};

// The events of gaming mode's game-event channel.
namespace game_events {
struct Started {
  std::string game_id, display_name;
};
struct Stopped {
  std::string game_id, display_name;
};
struct ManualOverrideSet {
  std::string game_id;
};
struct ManualOverrideCleared {};
// A kind the game-event readers do not act on.
struct Other {
  std::string what;
};
}  // namespace game_events
using GameEvent = std::variant<game_events::Started, game_events::Stopped, game_events::ManualOverrideSet,
                               game_events::ManualOverrideCleared, game_events::Other>;

inline constexpr std::size_t kGameEventCapacity = 64;

// Gaming mode's settings, given at creation.
struct GamingModeSettings {
  float first = 0.5F;
  std::uint32_t min_line_ms = 300;
  std::uint32_t max_line_ms = 10000;
  float min_confidence = 0.1F;
  bool fifth = false;
  bool sixth = true;
};

class GamingModeManager {
 public:
  explicit GamingModeManager(std::shared_ptr<LineChecks> checks = nullptr, GamingModeSettings settings = {});

  const GamingModeSettings& settings() const noexcept { return settings_; }

  // ---- the switch ----
  // Turns gaming mode on: the state becomes "enabled_no_game" (also with a game held), the host
  // hears "enabled" and "state_changed", "Gaming mode enabled" is logged. False (and nothing
  // sent) when it was on already.
  bool enable();
  // Turns it off: state "disabled", "disabled" and "state_changed", "Gaming mode disabled".
  bool disable();
  bool enabled() const noexcept { return state_.gaming_mode_on.load(); }
  // The state gaming mode publishes ("state" of "state_changed").
  npc::NpcFilterState mode_state() const;
  // A profile of `npc_count` NPCs is loaded and filtering: state "enabled_filtering"; the host
  // hears "state_changed" unless the state was that already.
  void publish_state(std::uint32_t npc_count);

  // ---- the detected game ----
  // Records the game, builds its NPC filter (filter profile and fingerprint database of the
  // profile language), logs "Game started, gaming mode state updated" and sends Started. The
  // host hears "game_detected" and, while gaming mode is on, the state "enabled_game_active"
  // (loading). The game already held only has its details replaced.
  void on_game_started(DetectedGame game);
  // Clears the detected game and its NPC filter, logs "Game stopped, NPC profile unloaded" and
  // sends Stopped (with the display name of the game it held, the id when it held another).
  // The host hears "profile_unloaded" and, when the kind of state changed, "state_changed"
  // ("enabled_no_game" while gaming mode is on, else "disabled").
  void on_game_stopped(std::string_view game_id);
  std::optional<DetectedGame> current_game() const;
  // A new receiver of the game-event channel (64 events kept).
  runtime::BroadcastReceiver<GameEvent> subscribe_game_events() const { return events_.subscribe(); }
  // Sends an event to the channel's receivers (none: nothing is kept).
  void send_game_event(GameEvent event) const;

  // The sink gaming events reach the host through; replaces the previous one.
  void set_event_sink(std::shared_ptr<host::EventSink> sink);
  std::shared_ptr<host::EventSink> event_sink() const;

  // Stores the NPC profile language; when it changed while a game is current, the game's NPC
  // filter is built again for it.
  void set_npc_profile_language(std::string_view language);
  std::string npc_profile_language() const;

  // The host turned the game's audio off (true) or hears it again (false); true when that
  // changed the audio-off state.
  bool on_host_game_audio(bool audio_off);

  // The current game's NPC filter; none without a game.
  std::shared_ptr<npc::NpcFilter> npc_filter() const;
  // Builds the NPC filter of `game_id` for the stored profile language (blocking file reads).
  void setup_npc_filter(std::string_view game_id);

  // Judges a line of the game's own audio stream, or of another captured stream, with the
  // current game's NPC filter and counts it; none without a filter (no game) or for a line
  // outside the lengths checked (shorter than the minimum; on other streams also longer than the
  // maximum). On other streams a line is kept whole or dropped: a character line adds its votes
  // to the confidence sum and is told to the host as "npc_detected"; without a current game the
  // warning is logged once per stretch.
  std::optional<npc::NpcVerdict> judge_game_stream_line(std::span<const float> samples, bool final_segment);
  std::optional<npc::NpcVerdict> judge_voice_line(std::span<const float> samples, bool final_segment);
  // Counts a line passed on to translation, and one passed on unjudged.
  void count_translated();
  void count_bypassed();
  // The counters with the current game and profile facts.
  npc::NpcFilterStats stats() const;

  // The state's lock: readers hold it shared for the time of their reading.
  std::shared_mutex& state_lock() const noexcept { return state_lock_; }
  GamingModeState& state() noexcept { return state_; }
  const GamingModeState& state() const noexcept { return state_; }

  // Logs "[GAMING] Game-audio source isolation ACTIVE (NPC checks bypassed)" when it turns on.
  void set_source_isolation(bool on);

  // ---- the running session ----
  // The capture of the session that starts (none when it stops): gaming mode asks it to follow
  // the game's process as games come and go and as gaming mode is switched.
  void set_session_record(std::optional<audio::capture::AudioCaptureHandle> capture);
  // At the end of a session: the game audio it isolated is no longer isolated.
  void settle_game_audio();
  // Asks the session's capture, when one is stored, to follow the game process `pid` (active)
  // or no game process; logs the request, and a warning when the capture cannot take it.
  void request_capture_rewire(bool active, std::uint32_t pid) const;

  // The NPC matcher slot, under its own lock.
  std::shared_mutex& matcher_lock() const noexcept { return matcher_lock_; }
  const std::shared_ptr<npc::NpcMatcher>& matcher() const noexcept { return matcher_; }
  void set_matcher(std::shared_ptr<npc::NpcMatcher> matcher);

  std::optional<std::string> current_game_id() const;

  // The speaker encoder NPC voice filtering compares voices with: empty until its set-up has
  // loaded it (under its own lock; set_speaker_encoder replaces what is there).
  std::shared_ptr<npc::SpeakerEncoder> speaker_encoder() const;
  void set_speaker_encoder(std::shared_ptr<npc::SpeakerEncoder> encoder);
  // Raised while one set-up of the encoder runs, so that a second one does not start.
  std::atomic<bool>& speaker_encoder_init_running() noexcept { return speaker_encoder_init_running_; }

  // The caller holds the state read lock. Without line checks: NotChecked.
  LineCheck check_game_stream_line(std::span<const float> samples, std::uint32_t duration_ms, bool flag);
  LineCheck check_voice_line(std::span<const float> samples, std::uint32_t duration_ms, bool flag);

 private:
  mutable std::shared_mutex state_lock_;
  GamingModeState state_;
  mutable std::shared_mutex matcher_lock_;
  std::shared_ptr<npc::NpcMatcher> matcher_;
  mutable std::shared_mutex encoder_lock_;
  std::shared_ptr<npc::SpeakerEncoder> speaker_encoder_;
  std::atomic<bool> speaker_encoder_init_running_{false};
  mutable std::shared_mutex capture_lock_;
  std::optional<audio::capture::AudioCaptureHandle> capture_;
  mutable std::shared_mutex game_lock_;
  std::optional<DetectedGame> current_game_;
  std::string profile_language_ = "en";
  std::shared_ptr<npc::NpcFilter> filter_;
  std::shared_ptr<host::EventSink> sink_;
  std::shared_ptr<LineChecks> checks_;
  GamingModeSettings settings_;
  runtime::BroadcastSender<GameEvent> events_;

  std::optional<npc::NpcVerdict> judge(std::span<const float> samples, bool final_segment, bool game_stream);
  // Sends the event to the installed sink (none: nothing), without a lock held.
  void emit(const npc::NpcFilterEvent& event) const;
  // Replaces the published state; the state it replaced.
  npc::NpcFilterState replace_mode_state(npc::NpcFilterState next);

  std::atomic<bool> no_game_logged_{false};
  mutable std::shared_mutex mode_lock_;
  npc::NpcFilterState mode_state_ = npc::filter_state::Disabled{};
  struct Counters {
    std::atomic<std::uint64_t> total_segments{0}, npc_detected{0}, noise_skipped{0}, translated{0}, bypassed{0},
        total_latency_us{0};
    std::atomic<double> sum_npc_confidence{0.0};
  };
  Counters counters_;
};

}  // namespace kavrel::game
