#include "client/audio/clip_store.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "client/audio/audio_buffer.h"
#include "core/log/log.h"

namespace kavrel::client::audio {

std::uint64_t now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

UploaderSignals::UploaderSignals(bool consent_on) : consent(consent_on), last_activity(now_secs()) {}

void UploaderSignals::set_consent(bool on) {
  consent.store(on);
  if (on) return;
  // The flag is off before the stop: an upload that takes the fresh source's
  // token afterwards finds the flag off.
  std::lock_guard lock(withdrawal_m_);
  withdrawal_.request_stop();
  withdrawal_ = std::stop_source{};
}

std::stop_token UploaderSignals::upload_stop() const {
  std::lock_guard lock(withdrawal_m_);
  return withdrawal_.get_token();
}

void UploaderSignals::mark_discarded(std::string_view sample_ref) {
  std::lock_guard lock(discarded_m_);
  discarded_.emplace_back(sample_ref);
  while (discarded_.size() > kDiscardedLimit) discarded_.pop_front();
}

bool UploaderSignals::take_discarded(std::string_view sample_ref) {
  std::lock_guard lock(discarded_m_);
  auto it = std::find(discarded_.begin(), discarded_.end(), sample_ref);
  if (it == discarded_.end()) return false;
  discarded_.erase(it);
  return true;
}

ClipChannel make_clip_channel(std::size_t capacity) {
  auto [tx, rx] = runtime::bounded_channel<CapturedClip>(capacity);
  auto holder = std::make_shared<runtime::AsyncMutex<std::optional<ClipReceiver>>>(std::optional<ClipReceiver>(std::move(rx)));
  return ClipChannel{std::move(tx), std::move(holder)};
}

AppClipStore::AppClipStore(std::shared_ptr<UploaderSignals> signals) : signals_(std::move(signals)) {}

AppClipStore::AppClipStore(std::shared_ptr<UploaderSignals> signals, ClipSender clips,
                           std::shared_ptr<AudioBuffer> buffer)
    : signals_(std::move(signals)), clips_(std::move(clips)), buffer_(std::move(buffer)) {}

bool AppClipStore::put(std::optional<std::string> owner, AudioSample sample) {
  if (!clips_) return false;
  CapturedClip clip{std::move(sample.audio), std::move(sample.language), std::move(sample.client_sample_ref),
                    sample.confidence, std::move(owner)};
  auto sent = clips_->try_send(std::move(clip));
  if (sent) return true;
  // A gone uploader drops clips quietly; a full channel means the uploader is far behind.
  if (sent.error().kind == runtime::SendErrorKind::Full)
    KLOG_WARN("[AUDIO-UP] clip channel full ({} waiting); clip {} dropped", kClipChannelCapacity,
              sent.error().value.sample_ref);
  return false;
}

void AppClipStore::remove_clip(std::string_view sample_ref) {
  if (buffer_) (void)buffer_->remove(sample_ref);
}

}  // namespace kavrel::client::audio
