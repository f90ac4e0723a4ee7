/*
 * Keeps the local side of a session's state without any I/O: callers pass in samples and the
 * current time, and get back frames to send or a decision to act on. Uploads and requests in
 * flight are linked by segment number, so finishing a request can free an upload, and an open
 * request steers eviction away from its segment. Nothing here locks, so calls on one object must
 * not overlap.
 */
#include "engine/asr/qwen/cloud/exchange.h"

#include <algorithm>
#include <cmath>

#include "engine/asr/qwen/wire.h"

namespace kavrel::asr::qwen::cloud {

void UploadTracker::track_request(std::uint64_t req_id, std::uint64_t segment, bool release) {
  in_flight_[req_id] = InFlight{segment, release};
}

void UploadTracker::finish_request(std::uint64_t req_id) {
  auto it = in_flight_.find(req_id);
  if (it == in_flight_.end()) return;
  // Copied because the erase invalidates the iterator. A release applies even while other requests
  // refer to the segment.
  const InFlight done = it->second;
  in_flight_.erase(it);
  if (done.release)
    std::erase_if(uploads_, [&](const Upload& u) { return u.segment == done.segment; });
}

std::vector<std::vector<std::uint8_t>> UploadTracker::send_audio(std::uint64_t stream, std::uint64_t segment,
                                                                 std::span<const std::int16_t> samples,
                                                                 std::uint64_t count) {
  count = std::min<std::uint64_t>(count, samples.size());
  auto it = std::find_if(uploads_.begin(), uploads_.end(), [&](const Upload& u) { return u.segment == segment; });
  std::uint64_t start = 0;
  if (it != uploads_.end()) {
    // Only the same stream with a count that has not shrunk continues the upload: with 16000 sent,
    // a count of 24000 yields samples 16000 to 23999, while 12000 starts again from 0.
    if (it->stream == stream && count >= it->sent) start = it->sent;
    it->stream = stream;
  } else {
    if (uploads_.size() >= 2) {
      auto referred = [&](const Upload& u) {
        return std::any_of(in_flight_.begin(), in_flight_.end(),
                           [&](const auto& f) { return f.second.segment == u.segment; });
      };
      auto victim = std::find_if_not(uploads_.begin(), uploads_.end(), referred);
      uploads_.erase(victim != uploads_.end() ? victim : uploads_.begin());
    }
    uploads_.push_back(Upload{segment, stream, 0});
    it = uploads_.end() - 1;
  }
  it->sent = count;
  if (count <= start) return {};
  return wire::audio_frames(stream, segment, static_cast<std::uint32_t>(start),
                            samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(count - start)));
}

std::vector<std::vector<std::uint8_t>> UploadTracker::push_audio(std::uint64_t stream, std::uint64_t segment,
                                                                 std::span<const std::int16_t> samples,
                                                                 bool restart) {
  auto it = std::find_if(uploads_.begin(), uploads_.end(), [&](const Upload& u) { return u.segment == segment; });
  if (restart && it != uploads_.end()) it->sent = 0;
  // Unlike send_audio, this turns a new segment away instead of evicting a tracked one.
  if (it == uploads_.end() && uploads_.size() >= 2) return {};
  return send_audio(stream, segment, samples, samples.size());
}

namespace keepalive {

void heard(KeepAliveState& state, Instant now) {
  state.waiting_since.reset();
  state.ping_sent_at.reset();
  state.last_heard = now;
}

Decision poll(KeepAliveState& state, Instant now, bool waiting, std::uint64_t wall_ms) {
  using namespace std::chrono_literals;
  // Silence counts from the last message, even one older than the request: heard at 0 s, waiting
  // from 5 s, the first tick pings.
  if (waiting && !state.waiting_since) state.waiting_since = state.last_heard ? *state.last_heard : now;
  if (!waiting && !state.waiting_since) return {};
  if (state.ping_sent_at) return now - *state.ping_sent_at >= 1s ? Decision{Decision::Kind::GiveUp, 0} : Decision{};
  if (now < *state.waiting_since || now - *state.waiting_since < 800ms) return {};
  state.ping_sent_at = now;
  return Decision{Decision::Kind::Ping, wall_ms};
}

}  // namespace keepalive

std::uint64_t smoothed_overhead(std::uint64_t old_tenths, double elapsed_ms, std::uint32_t node_total_ms) {
  double v = std::max(elapsed_ms - static_cast<double>(node_total_ms), 0.0);
  // A stored 500 (50.0 ms) and a new 30 ms give 40 + 6 = 46 ms, returned as 460.
  if (old_tenths != 0) v = (static_cast<double>(old_tenths) / 10.0) * 0.8 + v * 0.2;
  const double tenths = std::round(std::max(v, 0.0) * 10.0);
  // Negated so that NaN, which std::max lets through, also saturates; casting it would be
  // undefined.
  if (!(tenths < 1.8e19)) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(tenths);
}

}  // namespace kavrel::asr::qwen::cloud
