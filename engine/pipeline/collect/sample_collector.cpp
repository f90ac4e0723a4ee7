/*
 * verdict() sorts a final by its confidence and passes candidates to keep(), which charges the
 * budget, encodes the clip and sends it. Utterances given to capture_rolling() wait in memory
 * under their id until flag_user_clip() sends them, or until they are forgotten, cleared or pushed
 * out by newer ones. The rolling store, the budget and the receiver each have their own lock, and
 * no two are held together.
 */
#include "engine/pipeline/collect/sample_collector.h"

#include <algorithm>

#include "core/log/log.h"
#include "engine/pipeline/collect/wav.h"

namespace kavrel::pipeline::collect {
namespace {

// Returns a view into the caller's samples, not a copy. Of 300,000 samples the first 60,000 are
// skipped.
std::span<const float> clip_tail(std::span<const float> samples) {
  if (samples.size() <= SampleCollector::kMaxClipSamples) return samples;
  return samples.last(SampleCollector::kMaxClipSamples);
}

// At or above this value a final is not kept. A confidence of 0.9 passes for a "transducer" but
// makes a LowAsr clip for any other kind.
float keep_threshold(std::string_view model_kind) { return model_kind == "transducer" ? 0.8f : 0.98f; }

}  // namespace

std::string_view clip_reason_name(ClipReason reason) {
  switch (reason) {
    case ClipReason::LowAsr: return "low_asr";
    case ClipReason::Baseline: return "baseline";
    case ClipReason::ConfGated: return "conf_gated";
    case ClipReason::UserFlagged: return "user_flagged";
    case ClipReason::None: break;
  }
  return "none";
}

// Without a consent flag it makes its own, which stays false, so nothing is ever kept.
SampleCollector::SampleCollector(std::shared_ptr<const std::atomic<bool>> consent, Clock now)
    : consent_(consent ? std::move(consent) : std::make_shared<std::atomic<bool>>(false)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {
  auto [tx, rx] = runtime::unbounded_channel<CollectedClip>();
  sender_.emplace(std::move(tx));
  receiver_.emplace(std::move(rx));
}

ClipReason SampleCollector::verdict(std::span<const float> samples, bool has_confidence, std::string_view model_kind,
                                    std::string_view text, bool collect, float confidence, std::string_view clip_id) {
  // Comes before the baseline counter, so finals without consent do not use up a turn.
  if (!collect || !consented()) return ClipReason::None;
  if (has_confidence) {
    if (confidence >= keep_threshold(model_kind)) return ClipReason::None;
    return keep(samples, text, clip_id, ClipReason::LowAsr, confidence);
  }
  // The 1st, 9th, 17th ... final without a measured confidence.
  if (baseline_.fetch_add(1, std::memory_order_relaxed) % 8 != 0) return ClipReason::None;
  return keep(samples, text, clip_id, ClipReason::Baseline, confidence);
}

ClipReason SampleCollector::keep(std::span<const float> samples, std::string_view text, std::string_view clip_id,
                                 ClipReason reason, float confidence) {
  // A confidence gate or any other caller keeps nothing on its own: consent decides here too.
  if (samples.empty() || reason == ClipReason::None || !consented()) return ClipReason::None;
  const auto tail = clip_tail(samples);
  // Asked before encoding, so a refused clip costs no encoding work.
  if (!budget_allows(static_cast<float>(tail.size()) / static_cast<float>(kWavRate))) return ClipReason::None;
  return send(CollectedClip{encode_mono16(tail), std::string(text), std::string(clip_id), confidence}, reason);
}

bool SampleCollector::capture_rolling(std::span<const float> samples, std::string_view text, bool collect,
                                      std::string_view clip_id, float confidence) {
  if (!collect || samples.empty() || !consented()) return false;
  // Encoded before the lock is taken, which keeps the lock short.
  CollectedClip clip{encode_mono16(clip_tail(samples)), std::string(text), std::string(clip_id), confidence};
  std::lock_guard lock(rolling_lock_);
  // A repeated id replaces the earlier clip and moves to the newest place.
  std::erase_if(rolling_, [&](const CollectedClip& c) { return c.id == clip_id; });
  rolling_.push_back(std::move(clip));
  std::size_t bytes = 0;
  for (const auto& c : rolling_) bytes += c.wav.size();
  // Drops the oldest first until both limits hold. Twelve full clips of 240,000 two-byte samples
  // take about 5.8 MB, so the count limit is met before the byte limit.
  while (rolling_.size() > kRollingClips || bytes > kRollingBytes) {
    bytes -= rolling_.front().wav.size();
    rolling_.pop_front();
  }
  return true;
}

ClipReason SampleCollector::flag_user_clip(std::string_view clip_id) {
  if (!consented()) return ClipReason::None;
  CollectedClip clip;
  {
    std::lock_guard lock(rolling_lock_);
    auto it = std::find_if(rolling_.begin(), rolling_.end(), [&](const CollectedClip& c) { return c.id == clip_id; });
    if (it == rolling_.end()) return ClipReason::None;
    // The clip leaves the store before the budget is asked, so a refused one is gone and a second
    // flag finds nothing.
    clip = std::move(*it);
    rolling_.erase(it);
  }
  // Guards the unsigned subtraction against wrapping. 480,000 PCM bytes are 240,000 samples.
  const std::size_t pcm_bytes = clip.wav.size() > kWavHeaderBytes ? clip.wav.size() - kWavHeaderBytes : 0;
  if (!budget_allows(static_cast<float>(pcm_bytes / 2) / static_cast<float>(kWavRate))) {
    log::warn("[AUDIO-CAP] user-flagged clip dropped by the per-minute budget");
    return ClipReason::None;
  }
  return send(std::move(clip), ClipReason::UserFlagged);
}

void SampleCollector::forget(std::string_view clip_id) {
  std::lock_guard lock(rolling_lock_);
  std::erase_if(rolling_, [&](const CollectedClip& c) { return c.id == clip_id; });
}

void SampleCollector::clear() {
  std::lock_guard lock(rolling_lock_);
  rolling_.clear();
}

// A true answer also charges the budget, so ask once per clip. An entry exactly 60 s old still
// counts.
bool SampleCollector::budget_allows(float seconds) {
  std::lock_guard lock(budget_lock_);
  const auto now = now_();
  while (!budget_.empty() && now - budget_.front().first > kBudgetWindow) budget_.pop_front();
  if (budget_.size() >= kBudgetClips) return false;
  float total = seconds;
  for (const auto& entry : budget_) total += entry.second;
  // Exactly 90 s is allowed: six 15 s clips fit, and a seventh would make 105 s.
  if (total > kBudgetSeconds) return false;
  budget_.emplace_back(now, seconds);
  return true;
}

std::optional<runtime::Receiver<CollectedClip>> SampleCollector::take_receiver() {
  std::lock_guard lock(receiver_lock_);
  // The exchange under the lock gives the receiver to one caller, even when two ask at once.
  return std::exchange(receiver_, std::nullopt);
}

std::vector<std::string> SampleCollector::rolling_ids() const {
  std::lock_guard lock(rolling_lock_);
  std::vector<std::string> ids;
  for (const auto& c : rolling_) ids.push_back(c.id);
  return ids;
}

ClipReason SampleCollector::send(CollectedClip clip, ClipReason reason) {
  // A failed send reports None, though the budget has already been charged.
  if (!sender_->send(std::move(clip))) return ClipReason::None;
  return reason;
}

}  // namespace kavrel::pipeline::collect
