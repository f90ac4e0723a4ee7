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

std::expected<AudioSample, std::string> AudioSample::from_args(const json::Value& args) {
  if (!args.is_object()) return std::unexpected(std::string("expected an object"));
  AudioSample s;
  auto ref = args.find("client_sample_ref");
  if (ref == args.end()) return std::unexpected(std::string("missing field `client_sample_ref`"));
  if (!ref->is_string()) return std::unexpected(std::string("field `client_sample_ref` is not a string"));
  s.client_sample_ref = ref->get<std::string>();
  auto lang = args.find("language");
  if (lang == args.end()) return std::unexpected(std::string("missing field `language`"));
  if (!lang->is_string()) return std::unexpected(std::string("field `language` is not a string"));
  s.language = lang->get<std::string>();
  auto conf = args.find("confidence");
  if (conf == args.end()) return std::unexpected(std::string("missing field `confidence`"));
  if (!conf->is_number()) return std::unexpected(std::string("field `confidence` is not a number"));
  s.confidence = conf->get<double>();
  return s;
}

UploaderSignals::UploaderSignals(bool consent_on) : consent(consent_on), last_activity(now_secs()) {}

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
                    static_cast<float>(sample.confidence), std::move(owner)};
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
