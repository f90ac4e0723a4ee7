#include "client/collection/clip_selector.h"

#include <algorithm>
#include <cstring>

#include "client/collection/collection_owner.h"
#include "core/log/log.h"

namespace kavrel::client::collection {

namespace {

void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_tag(std::uint8_t* at, const char* tag) { std::memcpy(at, tag, 4); }

float seconds_of(std::size_t pcm_bytes) { return static_cast<float>(pcm_bytes / 2) / 16000.0F; }

}  // namespace

std::string_view to_text(ClipReason reason) noexcept {
  switch (reason) {
    case ClipReason::LowAsr: return "low_asr";
    case ClipReason::LowMt: return "low_mt";
    case ClipReason::LenAnomaly: return "len_anomaly";
    case ClipReason::HotwordUncertain: return "hotword_uncertain";
    case ClipReason::Baseline: return "baseline";
    case ClipReason::ConfGated: return "conf_gated";
    case ClipReason::UserFlagged: return "user_flagged";
  }
  return "baseline";
}

namespace clips {
std::vector<std::uint8_t> wav_from_s16le(std::span<const std::uint8_t> pcm) {
  std::vector<std::uint8_t> out(44 + pcm.size());
  std::uint8_t* h = out.data();
  const auto n = static_cast<std::uint32_t>(pcm.size());
  put_tag(h, "RIFF");
  put32(h + 4, n + 36);
  put_tag(h + 8, "WAVE");
  put_tag(h + 12, "fmt ");
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 1);
  put32(h + 24, 16000);
  put32(h + 28, 32000);
  put16(h + 32, 2);
  put16(h + 34, 16);
  put_tag(h + 36, "data");
  put32(h + 40, n);
  if (!pcm.empty()) std::memcpy(h + 44, pcm.data(), pcm.size());
  return out;
}
}  // namespace clips

ClipSelector::ClipSelector(Clock now) : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool ClipSelector::try_spend(float seconds) {
  std::lock_guard lock(budget_m_);
  const auto now = now_();
  while (!passages_.empty() && now - passages_.front().first > kBudgetWindow) passages_.pop_front();
  if (passages_.size() >= kBudgetPassages) return false;
  double used = 0;
  for (const auto& p : passages_) used += p.second;
  if (used + seconds > kBudgetSeconds) return false;
  passages_.emplace_back(now, seconds);
  return true;
}

void ClipSelector::park(Parked p) {
  std::lock_guard lock(parked_m_);
  std::erase_if(parked_, [&](const Parked& q) { return q.clip.clip_id == p.clip.clip_id; });
  parked_.push_back(std::move(p));
  auto total = [&] {
    std::size_t bytes = 0;
    for (const auto& q : parked_) bytes += q.clip.wav.size();
    return bytes;
  };
  while (!parked_.empty() && (parked_.size() > kMaxParked || total() > kMaxParkedBytes)) parked_.pop_front();
}

ClipOutcome ClipSelector::select(std::span<const std::uint8_t> pcm, const ClipFacts& facts, bool conf_gated,
                                 std::string language, std::string clip_id, std::string owner) {
  std::optional<ClipReason> reason;
  if (conf_gated) {
    reason = ClipReason::ConfGated;
  } else if (facts.confidence_measured) {
    const bool strict = facts.confidence_model == "ctc" || facts.confidence_model == "autoregressive_lm";
    if (facts.confidence.value_or(0.0F) < (strict ? 0.98F : 0.8F)) reason = ClipReason::LowAsr;
  } else if (sampled_.fetch_add(1, std::memory_order_relaxed) % 8 == 0) {
    reason = ClipReason::Baseline;
  }
  std::size_t n = pcm.size() & ~std::size_t{1};
  if (n == 0) return {};
  auto kept = pcm.subspan(0, n);
  if (n > kClipMaxPcmBytes) kept = kept.subspan(n - kClipMaxPcmBytes);
  SelectedClip clip{clips::wav_from_s16le(kept), std::move(language), std::move(clip_id), facts.confidence.value_or(0.0F)};
  if (reason && try_spend(seconds_of(kept.size()))) {
    ClipOutcome out;
    out.kind = ClipOutcome::Kind::Captured;
    out.clip = std::move(clip);
    out.reason = *reason;
    return out;
  }
  park(Parked{std::move(owner), std::move(clip)});
  ClipOutcome out;
  out.kind = ClipOutcome::Kind::Parked;
  return out;
}

std::optional<SelectedClip> ClipSelector::promote(std::string_view clip_id, std::string_view user_id) {
  std::optional<Parked> found;
  {
    std::lock_guard lock(parked_m_);
    const std::optional<std::string> subject{std::string(user_id)};
    auto it = std::find_if(parked_.begin(), parked_.end(), [&](const Parked& p) {
      return p.clip.clip_id == clip_id &&
             collection_owner::ownership(p.owner, subject) == collection_owner::Ownership::Own;
    });
    if (it == parked_.end()) return std::nullopt;
    found = std::move(*it);
    parked_.erase(it);
  }
  const std::size_t pcm = found->clip.wav.size() > 44 ? found->clip.wav.size() - 44 : 0;
  if (!try_spend(seconds_of(pcm))) {
    KLOG_WARN("[AUDIO-CAP] user-flagged clip dropped by the per-minute budget");
    return std::nullopt;
  }
  return std::move(found->clip);
}

void ClipSelector::drop_parked(std::string_view clip_id) {
  std::lock_guard lock(parked_m_);
  std::erase_if(parked_, [&](const Parked& p) { return p.clip.clip_id == clip_id; });
}

void ClipSelector::clear_parked() {
  std::lock_guard lock(parked_m_);
  if (parked_.empty()) return;
  KLOG_DEBUG("[AUDIO-CAP] dropped {} parked clip(s)", parked_.size());
  parked_.clear();
}

std::size_t ClipSelector::parked_count() const {
  std::lock_guard lock(parked_m_);
  return parked_.size();
}

}  // namespace kavrel::client::collection
