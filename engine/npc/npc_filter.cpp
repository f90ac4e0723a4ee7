/*
 * Sorts a voice line into keep, keep with cut-outs or drop by weighing fingerprint votes against
 * votes on spectral features. evaluate first settles the streams its profile decides outright,
 * then gathers evidence from the samples, merges it into the running match under a mutex and walks
 * a ladder of rules where the first that applies returns. Calls for one line build on each other
 * through that running match, so the final call has to come last. The database is fetched as a
 * shared pointer at each step, so a replacement in mid-call cannot free the one in use.
 */
#include "engine/npc/npc_filter.h"

#include <algorithm>
#include <cmath>

#include "core/log/log.h"

namespace kavrel::npc {

namespace {

constexpr std::uint32_t kSpanPasses = 4;
constexpr std::size_t kResidualWindow = 48000;  // 3 s
// Windows overlap by half: 96000 samples give starts at 0, 24000 and 48000, so speech cut by one
// window's edge falls inside the next.
constexpr std::size_t kResidualStep = 24000;
constexpr std::size_t kMostlySilenced = 24000;
constexpr float kSilence = 1e-7F;

std::size_t silent_samples(std::span<const float> window) {
  return static_cast<std::size_t>(std::ranges::count_if(window, [](float x) { return std::fabs(x) < kSilence; }));
}

}  // namespace

std::uint8_t feature_votes(const KeepRuleParams& rule, const std::optional<SpectralFeatures>& features) {
  if (!features) return 0;
  std::uint8_t votes = 0;
  if (features->cutoff_hz < rule.cutoff_hz_max) ++votes;
  if (features->crest_db > rule.crest_db_min) ++votes;
  if (features->mod_depth > rule.mod_depth_min) ++votes;
  return votes;
}

std::shared_ptr<const FingerprintDb> NpcFilter::db() const {
  std::shared_lock lock(db_lock_);
  return db_;
}

bool NpcFilter::has_fingerprint_db() const { return db() != nullptr; }

void NpcFilter::set_fingerprint_db(std::shared_ptr<const FingerprintDb> db) {
  if (db == nullptr) return;  // a database is never detached
  KLOG_INFO("[GAMING] fingerprint DB active: {} lines, {} hashes", db->names.size(), db->size());
  std::shared_ptr<const FingerprintDb> previous;
  {
    std::unique_lock lock(db_lock_);
    previous = std::exchange(db_, std::move(db));
  }
  // The previous database is let go outside the lock.
}

NpcVerdict NpcFilter::evaluate(std::span<const float> samples, bool final_segment, bool game_stream) {
  const GameFilterProfile& p = profile_;
  const std::uint32_t t = p.fp_threshold;
  const std::uint32_t h = p.fp_hard_threshold;

  // Both exits come before the running match is touched, so they neither add to it nor reset it.
  if (game_stream && !p.has_ingame_vc) return DropVerdict{std::nullopt, 0, DropReason::NoInGameVoiceChat, 0};
  if (game_stream && !p.tuned) return KeepVerdict{0, 0, KeepReason::Unfiltered};

  // This call's own fingerprint evidence.
  std::uint32_t current_votes = 0;
  std::optional<std::string> current_name;
  if (const auto database = db()) {
    if (const auto match = database->best_match(samples)) {
      current_votes = match->votes;
      // A name is recorded once the votes reach t; below that the running best can carry votes
      // with no name.
      if (current_votes >= t && match->clip < database->names.size()) current_name = database->names[match->clip];
    }
  }

  const std::uint8_t fv = feature_votes(p.keep_rule, features::extract(samples));
  const bool human = fv >= p.keep_rule.votes_required;

  // The line's evidence so far; a final call hands it over and starts afresh.
  std::uint32_t r = 0;
  std::optional<std::string> best_name;
  {
    std::lock_guard lock(running_lock_);
    // Strictly greater, so on a tie the earlier name stays. With interim calls of 5 and 12 votes
    // and a final one of 9, r is 12.
    if (current_votes > running_.best_votes) {
      running_.best_votes = current_votes;
      running_.best_name = current_name;
    }
    r = running_.best_votes;
    best_name = running_.best_name;
    if (final_segment) running_ = RunningMatch{};
  }

  if (human) {
    // The spans are searched in this call's samples, so this call's votes decide here, not the
    // running best.
    if (final_segment && p.keep_overrides_fingerprint && current_votes >= t) {
      if (const auto database = db()) {
        auto spans = database->find_spans(samples, t, kSpanPasses);
        if (!spans.empty()) return KeepExceptVerdict{std::move(spans), current_name, current_votes, fv};
      }
    }
    // An h of 0 switches the hard limit off. With t 10 and h 40, a human line at r 25 is kept if
    // the profile lets speech override, and otherwise goes on to the checks below.
    if (h >= 1 && r >= h) return DropVerdict{best_name, r, DropReason::Fingerprint, fv};
    if (p.keep_overrides_fingerprint) return KeepVerdict{r, fv, KeepReason::HumanSpeech};
  } else if (h >= 1 && r >= h) {
    return DropVerdict{best_name, r, DropReason::Fingerprint, fv};
  }

  // Residual check: player speech left once the character's spans are silenced.
  if (final_segment && game_stream) {
    if (const auto database = db()) {
      auto spans = database->find_spans(samples, t, kSpanPasses);
      if (!spans.empty() && samples.size() >= kResidualWindow) {
        std::vector<float> rest(samples.begin(), samples.end());
        for (const NpcSpan& span : spans) {
          const std::size_t from = std::min(rest.size(), static_cast<std::size_t>(span.start_ms) * kSamplesPerMs);
          const std::size_t to = std::min(rest.size(), static_cast<std::size_t>(span.end_ms) * kSamplesPerMs);
          std::fill(rest.begin() + static_cast<std::ptrdiff_t>(from), rest.begin() + static_cast<std::ptrdiff_t>(to),
                    0.0F);
        }
        const std::span<const float> all{rest};
        for (std::size_t start = 0; start + kResidualWindow <= all.size(); start += kResidualStep) {
          const auto window = all.subspan(start, kResidualWindow);
          // With half the window or more silent, 24000 of 48000 samples, too little is left to
          // judge as speech.
          if (silent_samples(window) >= kMostlySilenced) continue;
          const std::uint8_t rv = feature_votes(p.residual_keep_rule, features::extract(window));
          if (rv >= p.residual_keep_rule.votes_required) {
            return KeepExceptVerdict{std::move(spans), best_name, r, rv};
          }
        }
      }
    }
  }

  if (r >= t) return DropVerdict{best_name, r, DropReason::Fingerprint, fv};
  if (human) return KeepVerdict{r, fv, KeepReason::HumanSpeech};
  if (!game_stream) return KeepVerdict{r, fv, KeepReason::NotGameStream};
  if (has_fingerprint_db()) return DropVerdict{std::nullopt, r, DropReason::NotHumanLike, fv};
  return KeepVerdict{r, fv, KeepReason::Unfiltered};
}

}  // namespace kavrel::npc
