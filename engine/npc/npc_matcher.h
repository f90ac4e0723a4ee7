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
  enum class Kind : std::uint8_t { dimension_mismatch };
  Kind kind = Kind::dimension_mismatch;
  std::size_t expected = 0;  // the matcher's dimension
  std::size_t got = 0;       // the profile's

  // "Embedding dimension mismatch: expected {expected}, got {got}"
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

  mutable std::shared_mutex lock_;
  std::optional<NpcProfile> profile_;

  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> npc_decisions_{0};
  std::atomic<std::uint64_t> total_time_us_{0};
  std::atomic<std::uint64_t> npc_score_sum_{0};
  std::atomic<std::uint64_t> other_score_sum_{0};
};

}  // namespace kavrel::npc
