#pragma once
// Voice out's microphone passthrough as the mute command reaches it: whether
// voice out is on, the process-wide muted flag that the forwarding thread
// reads, and the queue of captured microphone audio waiting to be forwarded.
// Voice out's forwarder fills the queue once it lands; until then the queue
// stays empty and "on" stays false.

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace kavrel::client::voice_out {

struct Passthrough {
  std::atomic<bool> voice_out_on{false};
  // Written without ordering; the forwarding thread reads it.
  std::atomic<bool> mic_muted{false};
  std::mutex queue_lock;
  std::deque<std::vector<float>> queue;

  // Drops every captured block still waiting, under the queue's lock.
  void clear_queue();
  std::size_t queued();
};

// The process's one passthrough.
Passthrough& passthrough();

}  // namespace kavrel::client::voice_out
