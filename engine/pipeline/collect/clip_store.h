#pragma once
// The engine's clip store: the thread "kavrel-clip-store" takes the clips the
// sample collector keeps and stores each in the host ("clip_store.put" through
// the host's clip sink), reporting clip activity as it goes. A clip kept while
// collection was active but handed over after it stopped is discarded instead
// (the host hears "sdk-clip-discarded"). The thread belongs to the engine: it
// ends when the store is released or when the collector is gone.

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/cancellation.h"

namespace kavrel::host {
class ClipSink;
}

namespace kavrel::pipeline::collect {

class SampleCollector;

class ClipStore {
 public:
  ClipStore(const ClipStore&) = delete;
  ClipStore& operator=(const ClipStore&) = delete;
  // Stops taking clips and waits for the thread (a clip being handed over finishes first).
  ~ClipStore();

  // Takes the collector's clip receiver and starts the thread. Fails with the reason when the
  // receiver was already taken or the thread cannot start.
  static std::expected<std::unique_ptr<ClipStore>, std::string> start(const std::shared_ptr<SampleCollector>& collector,
                                                                      std::shared_ptr<host::ClipSink> sink);

 private:
  ClipStore() = default;
  runtime::CancellationToken stop_;
  std::thread thread_;
};

}  // namespace kavrel::pipeline::collect
