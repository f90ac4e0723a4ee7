#pragma once
// The named capture sources whose rings the router reads besides the
// microphone's: the built-in desktop (stream 1) and game (stream 2) sources,
// plus further sources added at run time. The built-in ones are fixed at
// creation and read without a lock; only the list of extras is locked.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/audio/capture_ring.h"

namespace kavrel::audio {

// The ids of the built-in sources (further sources get ids of their own).
inline constexpr std::uint32_t kDesktopSourceId = 1;
inline constexpr std::uint32_t kGameSourceId = 2;

// Immutable after creation.
struct AudioSource {
  std::string name;
  std::shared_ptr<CaptureRing> ring;
  std::uint32_t id = 0;
  // Read by the router; 0 for both built-in sources.
  std::uint8_t flag_a = 0;
  // Dispatch priority: desktop 0, game 1.
  std::uint8_t priority = 0;
  // Read by the router: desktop 0, game 1.
  std::uint8_t flag_b = 0;
};

class AudioSources {
 public:
  // The desktop and game sources, each with a ring of seconds * rate samples.
  static std::shared_ptr<AudioSources> create(std::uint32_t seconds = kCaptureSeconds,
                                              std::uint32_t rate = kCaptureRate);

  const std::shared_ptr<const AudioSource>& desktop() const noexcept { return desktop_; }
  const std::shared_ptr<const AudioSource>& game() const noexcept { return game_; }

  // Desktop, game, then every extra in the order added.
  std::vector<std::shared_ptr<const AudioSource>> all() const;
  // Id 1 the desktop, id 2 the game source; any other id: the first extra carrying it.
  std::shared_ptr<const AudioSource> get(std::uint32_t id) const;
  void add_extra(std::shared_ptr<const AudioSource> source);

  // Kept for the router, which gives them their meaning.
  std::uint64_t counter = 0;
  std::uint64_t limit = 100;

 private:
  AudioSources(std::shared_ptr<const AudioSource> desktop, std::shared_ptr<const AudioSource> game)
      : desktop_(std::move(desktop)), game_(std::move(game)) {}

  const std::shared_ptr<const AudioSource> desktop_;
  const std::shared_ptr<const AudioSource> game_;
  mutable std::shared_mutex extras_lock_;
  std::vector<std::shared_ptr<const AudioSource>> extras_;
};

class DevRecorder;  // the developer recorder, written by the capture side

// The shared optional reference to the developer recorder.
class DevRecorderSlot {
 public:
  std::shared_ptr<DevRecorder> get() const {
    std::shared_lock r(lock_);
    return recorder_;
  }
  // Replaces the reference, releasing the previous one.
  void set(std::shared_ptr<DevRecorder> recorder) {
    std::shared_ptr<DevRecorder> previous;
    {
      std::unique_lock w(lock_);
      previous = std::exchange(recorder_, std::move(recorder));
    }
  }

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<DevRecorder> recorder_;
};

}  // namespace kavrel::audio
