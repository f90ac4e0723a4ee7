#pragma once
// Says whether a voice segment is a line of one of the game's characters (NPCs):
// the segment's speaker embedding is compared with every voice of the loaded
// NPC profile, and the best cosine similarity, smoothed over recent segments,
// is held against a threshold.
//
// match_embedding runs on the audio path and may run on several threads at
// once (read lock); load_profile takes the write lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "engine/npc/npc_profile.h"

namespace kavrel::npc {

struct NpcMatcherError {
  enum class Kind : std::uint8_t { dimension_mismatch, invalid_profile, profile_already_loaded, no_profile_loaded, computation };
  Kind kind = Kind::dimension_mismatch;
  std::size_t expected = 0;  // dimension_mismatch: the matcher's dimension
  std::size_t got = 0;       // dimension_mismatch: the profile's
  std::string text;          // invalid_profile, computation

  // "Embedding dimension mismatch: expected {expected}, got {got}", "Invalid profile: {text}",
  // "Profile already loaded, call unload_profile() first", "No profile loaded", "Computation error: {text}"
  std::string message() const;
  bool operator==(const NpcMatcherError&) const = default;
};

struct ProfileLoadOutcome {
  bool replaced = false;
  std::size_t old_npc_count = 0;  // 0 when nothing was replaced
  std::size_t new_npc_count = 0;
  bool operator==(const ProfileLoadOutcome&) const = default;
};

// Counters since creation. Score sums are in millionths (negative scores count as 0).
struct NpcMatchStats {
  std::uint64_t calls = 0;
  std::uint64_t npc_decisions = 0;
  std::uint64_t total_time_us = 0;
  std::uint64_t npc_score_sum = 0;
  std::uint64_t other_score_sum = 0;
  bool operator==(const NpcMatchStats&) const = default;
};

class NpcMatcher {
 public:
  // dim: the embedding width accepted; threshold: a smoothed score at or above
  // it is an NPC line; alpha: weight of the newest score in the smoothed score
  // (1 turns smoothing off).
  NpcMatcher(std::size_t dim, float threshold, float alpha) noexcept;
  NpcMatcher(const NpcMatcher&) = delete;
  NpcMatcher& operator=(const NpcMatcher&) = delete;

  // Installs `profile` (replacing a loaded one) and starts the smoothed score
  // afresh. A profile of another width is refused and dropped; the loaded one stays.
  std::expected<ProfileLoadOutcome, NpcMatcherError> load_profile(NpcProfile profile);

  // The loaded profile's NPC count; none when no profile is loaded.
  std::optional<std::size_t> npc_count() const;
  // The same without the lock: 0 when no profile is loaded.
  std::size_t loaded_npc_count() const noexcept { return loaded_npc_count_.load(std::memory_order_acquire); }

  // The loaded profile's key, each copied under its own read of the lock;
  // none when no profile is loaded.
  std::optional<std::string> loaded_game_id() const;
  std::optional<std::string> loaded_language() const;

  // Drops the loaded profile (logging "NPC profile unloaded"); the loaded NPC
  // count and the smoothed score go to 0, the match counters stay. Nothing
  // happens, and nothing is logged, when no profile is loaded.
  void unload_profile();

  // True when the segment whose embedding this is sounds like one of the
  // profile's voices. An empty or non-finite embedding, or one of the wrong
  // width, is refused (false, with a warning) and not counted.
  bool match_embedding(std::span<const float> embedding);

  // Forgets the smoothed score: the next segment is judged on its own.
  void reset_smoothed() noexcept { smoothed_.store(0.0F, std::memory_order_release); }
  float smoothed() const noexcept { return smoothed_.load(std::memory_order_acquire); }

  std::size_t dim() const noexcept { return dim_; }
  float threshold() const noexcept { return threshold_.load(std::memory_order_relaxed); }
  float alpha() const noexcept { return alpha_; }
  NpcMatchStats stats() const noexcept;

  // <base>/games/<game_id>, refused when the id fails the game-id rule or the
  // folder (followed through symbolic links when it exists) is not inside
  // <base>/games. Returns the folder as joined, not resolved.
  static std::expected<std::filesystem::path, std::string> profile_path(const std::filesystem::path& base,
                                                                        std::string_view game_id);

 private:
  const std::size_t dim_;
  const float alpha_;
  std::atomic<float> threshold_;
  std::atomic<float> smoothed_{0.0F};
  std::atomic<std::uint64_t> loaded_npc_count_{0};

  mutable std::shared_mutex lock_;
  std::optional<NpcProfile> profile_;

  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> npc_decisions_{0};
  std::atomic<std::uint64_t> total_time_us_{0};
  std::atomic<std::uint64_t> npc_score_sum_{0};
  std::atomic<std::uint64_t> other_score_sum_{0};
};

}  // namespace kavrel::npc
