#pragma once
// The process-wide recognition observer: the host side installs one to hear of every final the
// cloud decoded (its audio length and decode time); while none is installed nothing is told.

#include <cstdint>
#include <memory>

namespace kavrel::asr::cloud {

class RecognitionObserver {
 public:
  virtual ~RecognitionObserver() = default;
  // A final utterance of `audio_ms` was decoded on the cloud in `total_ms`.
  virtual void on_cloud_decode(std::uint32_t audio_ms, std::uint64_t total_ms) = 0;
};

// Replaces the observer (none: nobody listens).
void install_recognition_observer(std::shared_ptr<RecognitionObserver> observer);
// Tells the installed observer, if any; called outside the slot's lock.
void notify_cloud_decode(std::uint32_t audio_ms, std::uint64_t total_ms);

}  // namespace kavrel::asr::cloud
