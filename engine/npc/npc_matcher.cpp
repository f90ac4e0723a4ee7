/*
 * Scores a speaker embedding against a loaded voice profile and turns the result into a yes or no,
 * and also works out the folder a game's profile belongs in. load_profile and unload_profile
 * change the profile under the write lock, and both clear the smoothed score and update the
 * lock-free count. match_embedding reads the profile under the shared lock, blends its best
 * similarity with the previous smoothed score, compares that with the threshold and then adds to
 * the counters outside the lock. profile_path uses none of this state; it checks the id first,
 * then where the folder really lies.
 */
#include "engine/npc/npc_matcher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "engine/npc/dot_product.h"
#include "engine/storage/game_id.h"

namespace kavrel::npc {

namespace {

constexpr float kEmbeddingNormFloor = 1e-10F;

// Millionths of a score, as the statistics keep them; negative scores count as 0.
std::uint64_t score_millionths(float score) noexcept {
  const double scaled = static_cast<double>(score) * 1'000'000.0;
  // Written as a negated test so that NaN also gives 0; converting NaN or a negative value to an
  // unsigned integer is undefined. A score of 0.25 gives 250000.
  if (!(scaled > 0.0)) return 0;
  return static_cast<std::uint64_t>(scaled);
}

// The best cosine similarity of `embedding` to any row of `profile`, in [-1, 1].
float best_similarity(const NpcProfile& profile, std::span<const float> embedding) {
  if (profile.npc_count() == 0) return 0.0F;
  float sum = 0.0F;
  for (float v : embedding) sum += v * v;
  const float norm = std::sqrt(sum);
  if (norm < kEmbeddingNormFloor) return 0.0F;
  // Apart from near-zero ones, the rows were scaled to unit length when the profile was created,
  // so once the embedding is too, a dot product is the cosine.
  std::vector<float> unit(embedding.size());
  for (std::size_t i = 0; i < embedding.size(); ++i) unit[i] = embedding[i] / norm;
  const std::size_t dim = profile.dim();
  const float* row = profile.matrix().data();
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t r = 0; r < profile.npc_count(); ++r, row += dim) {
    const float similarity = dot_product(row, unit.data(), dim);
    if (similarity > best) best = similarity;  // NaN never wins
  }
  // Rounding can push the product of two unit vectors slightly past 1. If every row gave NaN, best
  // is still minus infinity and comes out as -1.
  return std::clamp(best, -1.0F, 1.0F);
}

// A profile folder lies under `root` when root's components are its leading ones.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    // Whole components are compared, so games2/x does not pass as lying under games, which a plain
    // text prefix test would allow.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::string NpcMatcherError::message() const {
  switch (kind) {
    case Kind::dimension_mismatch:
      return "Embedding dimension mismatch: expected " + std::to_string(expected) + ", got " + std::to_string(got);
    case Kind::invalid_profile:
      return "Invalid profile: " + text;
    case Kind::profile_already_loaded:
      return "Profile already loaded, call unload_profile() first";
    case Kind::no_profile_loaded:
      return "No profile loaded";
    case Kind::computation:
      return "Computation error: " + text;
  }
  return {};
}

NpcMatcher::NpcMatcher(std::size_t dim, float threshold, float alpha) noexcept
    : dim_(dim), alpha_(alpha), threshold_(threshold) {}

std::expected<ProfileLoadOutcome, NpcMatcherError> NpcMatcher::load_profile(NpcProfile profile) {
  if (profile.dim() != dim_) {
    return std::unexpected(NpcMatcherError{NpcMatcherError::Kind::dimension_mismatch, dim_, profile.dim(), {}});
  }
  ProfileLoadOutcome outcome;
  outcome.new_npc_count = profile.npc_count();
  std::unique_lock lock(lock_);
  if (profile_) {
    outcome.replaced = true;
    outcome.old_npc_count = profile_->npc_count();
  }
  profile_ = std::move(profile);
  // Stored under the write lock, so two loads racing here leave the count of whichever profile
  // ended up installed.
  loaded_npc_count_.store(outcome.new_npc_count, std::memory_order_release);
  // Scores against the previous profile say nothing about this one.
  smoothed_.store(0.0F, std::memory_order_release);
  if (outcome.replaced) {
    KLOG_INFO("NPC profile replaced: {} -> {} NPCs", outcome.old_npc_count, outcome.new_npc_count);
  } else {
    KLOG_INFO("NPC profile loaded with {} NPCs", outcome.new_npc_count);
  }
  return outcome;
}

std::optional<std::size_t> NpcMatcher::npc_count() const {
  std::shared_lock lock(lock_);
  if (!profile_) return std::nullopt;
  return profile_->npc_count();
}

std::optional<std::string> NpcMatcher::loaded_game_id() const {
  std::shared_lock lock(lock_);
  if (!profile_) return std::nullopt;
  return profile_->game_id();
}

std::optional<std::string> NpcMatcher::loaded_language() const {
  std::shared_lock lock(lock_);
  if (!profile_) return std::nullopt;
  return profile_->language();
}

void NpcMatcher::unload_profile() {
  std::unique_lock lock(lock_);
  if (!profile_) return;
  profile_.reset();
  loaded_npc_count_.store(0, std::memory_order_release);
  smoothed_.store(0.0F, std::memory_order_release);
  KLOG_INFO("NPC profile unloaded");
}

bool NpcMatcher::match_embedding(std::span<const float> embedding) {
  const auto start = std::chrono::steady_clock::now();
  // A NaN in the embedding would turn each similarity into NaN; best_similarity would then answer
  // -1 for a profile with rows, and that would drag the smoothed score down.
  if (embedding.empty() || !std::ranges::all_of(embedding, [](float v) { return std::isfinite(v); })) {
    KLOG_WARN("[NPC-MATCHER] Invalid embedding received (NaN/Inf or empty)");
    return false;
  }
  float score = 0.0F;
  bool is_npc = false;
  {
    std::shared_lock lock(lock_);
    if (profile_) {
      if (embedding.size() != profile_->dim()) {
        KLOG_WARN("[NPC-MATCHER] Embedding dimension mismatch: expected {}, got {}", profile_->dim(),
                  embedding.size());
        return false;
      }
      score = best_similarity(*profile_, embedding);
      // An alpha of 1 skips the blend and leaves smoothed_ alone, so smoothed() then stays 0.
      if (std::abs(alpha_ - 1.0F) >= std::numeric_limits<float>::epsilon()) {
        // Two matches racing here keep one of their two updates.
        const float last = smoothed_.load(std::memory_order_acquire);
        // 0 stands for no earlier score, so the first segment counts in full. With alpha 0.25, a
        // last value of 0.8 and a new score of 0.4 give 0.1 + 0.6 = 0.7.
        if (last != 0.0F) score = score * alpha_ + (1.0F - alpha_) * last;
        smoothed_.store(score, std::memory_order_release);
      }
      is_npc = score >= threshold_.load(std::memory_order_relaxed);
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // A call with no profile loaded is counted too, as a non-NPC decision with score 0.
  calls_.fetch_add(1, std::memory_order_relaxed);
  total_time_us_.fetch_add(static_cast<std::uint64_t>(elapsed.count()), std::memory_order_relaxed);
  if (is_npc) {
    npc_decisions_.fetch_add(1, std::memory_order_relaxed);
    npc_score_sum_.fetch_add(score_millionths(score), std::memory_order_relaxed);
  } else {
    other_score_sum_.fetch_add(score_millionths(score), std::memory_order_relaxed);
  }
  return is_npc;
}

NpcMatchStats NpcMatcher::stats() const noexcept {
  return NpcMatchStats{
      calls_.load(std::memory_order_relaxed),         npc_decisions_.load(std::memory_order_relaxed),
      total_time_us_.load(std::memory_order_relaxed), npc_score_sum_.load(std::memory_order_relaxed),
      other_score_sum_.load(std::memory_order_relaxed),
  };
}

std::expected<std::filesystem::path, std::string> NpcMatcher::profile_path(const std::filesystem::path& base,
                                                                           std::string_view game_id) {
  if (auto refusal = game::validate_game_id(game_id)) return std::unexpected(std::move(*refusal));
  const std::filesystem::path profiles = base / "games";
  std::filesystem::path candidate = profiles / game_id;
  // A symbolic link counts as present even when it dangles: a link to nowhere
  // must not be handed out as a folder still to be created.
  std::error_code ec;
  const auto entry = std::filesystem::symlink_status(candidate, ec);
  // An error other than a missing path counts as present, so it goes on to canonical, which has to
  // resolve the folder or report the failure.
  const bool present = ec ? ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory
                          : entry.type() != std::filesystem::file_type::not_found;
  const std::string id{game_id};
  if (!present) {
    // Nothing exists to resolve yet, so the check works on the path text: normalising folds
    // dot-dot steps before the components are compared.
    if (lies_under(candidate.lexically_normal(), profiles.lexically_normal())) return candidate;
    return std::unexpected("Rejected game_id '" + id + "': path escapes profiles directory");
  }
  // Both sides are resolved, so a symbolic link in base itself does not make a valid folder look
  // as if it were outside.
  const auto real_profiles = std::filesystem::canonical(profiles, ec);
  if (ec) return std::unexpected("Failed to resolve profiles base dir: " + ec.message());
  const auto real_candidate = std::filesystem::canonical(candidate, ec);
  if (ec) return std::unexpected("Failed to resolve profile path for '" + id + "': " + ec.message());
  if (lies_under(real_candidate, real_profiles)) return candidate;
  return std::unexpected("Rejected game_id '" + id + "': resolved path escapes profiles directory");
}

}  // namespace kavrel::npc
