/*
 * Keeps one shared observer behind a mutex and passes cloud decode figures to it.
 */
#include "engine/asr/cloud/recognition_observer.h"

#include <mutex>
#include <utility>

namespace kavrel::asr::cloud {

namespace {
struct Slot {
  std::mutex lock;
  std::shared_ptr<RecognitionObserver> observer;
};
Slot& slot() {
  static Slot s;
  return s;
}
}  // namespace

void install_recognition_observer(std::shared_ptr<RecognitionObserver> observer) {
  std::lock_guard lock(slot().lock);
  slot().observer = std::move(observer);
}

void notify_cloud_decode(std::uint32_t audio_ms, std::uint64_t total_ms) {
  std::shared_ptr<RecognitionObserver> observer;
  {
    std::lock_guard lock(slot().lock);
    // The copy keeps the observer alive through the call even if another thread replaces it, and
    // lets the callback install an observer without deadlocking.
    observer = slot().observer;
  }
  if (observer) observer->on_cloud_decode(audio_ms, total_ms);
}

}  // namespace kavrel::asr::cloud
