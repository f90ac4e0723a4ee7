/*
 * Takes the queue's lock for each clear or count, and builds the one passthrough on first use.
 */
#include "client/voice_out/passthrough.h"

namespace kavrel::client::voice_out {

void Passthrough::clear_queue() {
  std::lock_guard held(queue_lock);
  queue.clear();
}

std::size_t Passthrough::queued() {
  std::lock_guard held(queue_lock);
  return queue.size();
}

Passthrough& passthrough() {
  static Passthrough one;
  return one;
}

}  // namespace kavrel::client::voice_out
