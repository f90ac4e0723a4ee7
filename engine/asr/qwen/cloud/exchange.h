#pragma once
// The bookkeeping of a connected cloud session: which audio the node already has (so a growing
// segment sends only its tail, at most two segments tracked), which requests refer to which
// segment, the keep-alive clock, and the smoothed network overhead.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace kavrel::asr::qwen::cloud {

class UploadTracker {
 public:
  struct Upload {
    std::uint64_t segment = 0;
    std::uint64_t stream = 0;
    std::uint64_t sent = 0;  // samples the node has
  };
  struct InFlight {
    std::uint64_t segment = 0;
    bool release = false;
  };

  void track_request(std::uint64_t req_id, std::uint64_t segment, bool release);
  // Forgets the request; a request with the release flag also forgets its segment's uploads.
  void finish_request(std::uint64_t req_id);

  // The "KAPC" frames that bring the node up to `count` samples of the segment, and the tracker
  // updated to match. A new segment while two are tracked evicts the first one that no request in
  // flight refers to (the oldest when all are referred to).
  std::vector<std::vector<std::uint8_t>> send_audio(std::uint64_t stream, std::uint64_t segment,
                                                    std::span<const std::int16_t> samples, std::uint64_t count);

  // What `PushAudio` sends: nothing for a third segment while two are tracked; with `restart`,
  // the segment's first entry goes back to 0 samples first.
  std::vector<std::vector<std::uint8_t>> push_audio(std::uint64_t stream, std::uint64_t segment,
                                                    std::span<const std::int16_t> samples, bool restart);

  const std::vector<Upload>& uploads() const { return uploads_; }
  const std::map<std::uint64_t, InFlight>& in_flight() const { return in_flight_; }

 private:
  std::vector<Upload> uploads_;  // oldest first, at most two
  std::map<std::uint64_t, InFlight> in_flight_;
};

namespace keepalive {

using Instant = std::chrono::steady_clock::time_point;

struct KeepAliveState {
  std::optional<Instant> waiting_since;
  std::optional<Instant> ping_sent_at;
  std::optional<Instant> last_heard;
};

struct Decision {
  enum class Kind : std::uint8_t { Nothing = 0, Ping = 1, GiveUp = 2 };
  Kind kind = Kind::Nothing;
  std::uint64_t ts_ms = 0;  // Ping: the wall-clock time to send
};

// Any message heard: the clock starts again.
void heard(KeepAliveState& state, Instant now);
// The decision of one 100 ms tick: a ping after 0.8 s of silence while a request waits, giving up
// 1 s after an unanswered ping.
Decision poll(KeepAliveState& state, Instant now, bool waiting, std::uint64_t wall_ms);

}  // namespace keepalive

// The new smoothed overhead (tenths of a millisecond) after a result that came `elapsed_ms` after
// its request was sent and took the node `node_total_ms`: the first sample as it is, later ones
// weighted 0.2 against 0.8 of the old value.
std::uint64_t smoothed_overhead(std::uint64_t old_tenths, double elapsed_ms, std::uint32_t node_total_ms);

}  // namespace kavrel::asr::qwen::cloud
