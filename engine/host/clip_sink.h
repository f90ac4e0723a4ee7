#pragma once
// The audio-clip collector's link to the host's clip store: whether collection
// is active right now, storing a clip ("clip_store.put", the audio as the byte
// payload) and the clip events "sdk-clip-activity" (at most one a second),
// "sdk-clip-discarded" and "sdk-clip-removed". Shared by every engine thread;
// each call blocks while the host answers. A missing host-call function, closed
// hooks or a failed call lose the clip silently.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::host {

class HostHooks;

// One clip for the host's store.
struct AudioClip {
  std::vector<std::uint8_t> audio;  // as the collector produced it
  std::string language;
  std::string client_sample_ref;  // ties the clip to its utterance's record
  float confidence = 0;
};

class ClipSink {
 public:
  // Milliseconds since the Unix epoch.
  using WallClock = std::function<std::uint64_t()>;

  // `wall_ms` reads the clock for the activity events; the system clock when empty.
  explicit ClipSink(std::shared_ptr<HostHooks> hooks, WallClock wall_ms = {});

  // The flag the host-state handling keeps: whether clip collection is active now.
  std::shared_ptr<const std::atomic<bool>> collector_active() const;
  // "sdk-clip-activity" {"at_ms": now}, unless one was sent less than a second ago.
  void activity();
  // "sdk-clip-discarded" {"sample_ref": ref}.
  void discarded(std::string_view sample_ref);
  // "sdk-clip-removed" {"sample_ref": ref}.
  void removed(std::string_view sample_ref);
  // "clip_store.put" {"client_sample_ref", "confidence" (null when not finite), "language"}; the
  // answer is not read.
  void put(AudioClip clip);

 private:
  std::shared_ptr<HostHooks> hooks_;
  WallClock wall_ms_;
  std::atomic<std::uint64_t> last_activity_ms_{0};
};

// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
std::uint64_t system_wall_ms() noexcept;

}  // namespace kavrel::host
