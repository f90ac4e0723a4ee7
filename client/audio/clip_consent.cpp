#include "client/audio/clip_consent.h"

#include "client/audio/audio_buffer.h"
#include "client/audio/clip_store.h"
#include "core/log/log.h"

namespace kavrel::client::consent {

void apply_data_collection_runtime(audio::UploaderSignals& signals, audio::AudioBuffer* buffer, bool granted) {
  signals.set_consent(granted);
  if (granted) {
    signals.auth_backoff_until.store(0);
    return;
  }
  if (!buffer) return;
  if (auto purged = buffer->purge_all(); !purged)
    KLOG_WARN("[AUDIO-UP] failed to purge buffer on consent withdrawal: {}", purged.error().message());
}

}  // namespace kavrel::client::consent
