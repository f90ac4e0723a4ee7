#pragma once
// Judges one voice line heard while a game runs: spoken by one of the game's
// characters (drop it), by a player (keep it), or both (keep it with the
// character's spans cut out). Two signals: fingerprint votes of the best
// matching recorded clip, carried across the interim calls of a line, and the
// keep rule's votes on spectral features that recognise player voice chat.
//
// evaluate may run on several threads at once; the database slot is a
// readers-writer lock taken only per step, the running match a mutex held
// only while it is updated.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/npc/filter_profile.h"
#include "engine/npc/fingerprint_db.h"
#include "engine/npc/spectral.h"

namespace kavrel::npc {

enum class KeepReason : std::uint8_t {
  HumanSpeech,    // the keep rule recognised player speech
  NotGameStream,  // not the game's own stream, and nothing proves a character line
  Unfiltered,     // the game stream is not filtered (untuned profile or no database)
};

enum class DropReason : std::uint8_t {
  Fingerprint,        // fingerprint votes reached a threshold
  NotHumanLike,       // a game-stream line the keep rule does not take for a player
  NoInGameVoiceChat,  // the game has no voice chat: every game-stream line is a character's
};

struct KeepVerdict {
  std::uint32_t votes = 0;
  std::uint8_t feature_votes = 0;
  KeepReason reason = KeepReason::Unfiltered;
  bool operator==(const KeepVerdict&) const = default;
};

struct KeepExceptVerdict {
  std::vector<NpcSpan> spans;  // sorted, at least one
  std::optional<std::string> name;
  std::uint32_t votes = 0;
  std::uint8_t feature_votes = 0;
  bool operator==(const KeepExceptVerdict&) const = default;
};

struct DropVerdict {
  std::optional<std::string> name;
  std::uint32_t votes = 0;
  DropReason reason = DropReason::Fingerprint;
  std::uint8_t feature_votes = 0;
  bool operator==(const DropVerdict&) const = default;
};

using NpcVerdict = std::variant<KeepVerdict, KeepExceptVerdict, DropVerdict>;

// Votes (0 to 3) of `rule` for `features`: cutoff below its maximum, crest and
// modulation above their minimums, each strict (a NaN gives none); 0 without features.
std::uint8_t feature_votes(const KeepRuleParams& rule, const std::optional<SpectralFeatures>& features);

class NpcFilter {
 public:
  explicit NpcFilter(GameFilterProfile profile) : profile_(std::move(profile)) {}
  NpcFilter(const NpcFilter&) = delete;
  NpcFilter& operator=(const NpcFilter&) = delete;

  // Judges `samples` (16 kHz mono). `final_segment`: this call closes the
  // line (and resets the evidence carried from its interim calls);
  // `game_stream`: the samples are the game's own audio.
  NpcVerdict evaluate(std::span<const float> samples, bool final_segment, bool game_stream);

  bool has_fingerprint_db() const;
  // Attaches (or replaces) the game's database; never detached.
  void set_fingerprint_db(std::shared_ptr<const FingerprintDb> db);

  const GameFilterProfile& profile() const noexcept { return profile_; }

 private:
  std::shared_ptr<const FingerprintDb> db() const;

  const GameFilterProfile profile_;

  mutable std::shared_mutex db_lock_;
  std::shared_ptr<const FingerprintDb> db_;

  struct RunningMatch {
    std::uint32_t best_votes = 0;
    std::optional<std::string> best_name;
  };
  std::mutex running_lock_;
  RunningMatch running_;
};

}  // namespace kavrel::npc
