#include "engine/pipeline/collect/clip_store.h"

#include <atomic>
#include <expected>
#include <system_error>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/channel.h"
#include "core/runtime/thread_name.h"
#include "engine/host/clip_sink.h"
#include "engine/pipeline/collect/sample_collector.h"

namespace kavrel::pipeline::collect {
namespace {

void run(runtime::Receiver<CollectedClip> clips, const std::shared_ptr<host::ClipSink>& sink,
         const runtime::CancellationToken& stop) {
  runtime::set_current_thread_name("kavrel-clip-store");
  const auto active = sink->collector_active();
  for (;;) {
    auto clip = clips.recv_blocking(stop);
    if (!clip) return;  // the collector is gone or the store stops
    if (!active->load(std::memory_order_acquire)) {
      sink->discarded(clip->id);
      continue;
    }
    sink->activity();
    host::AudioClip out;
    out.audio = std::move(clip->wav);
    out.client_sample_ref = std::move(clip->id);
    out.confidence = clip->confidence;
    sink->put(std::move(out));
  }
}

}  // namespace

ClipStore::~ClipStore() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<ClipStore>, std::string> ClipStore::start(
    const std::shared_ptr<SampleCollector>& collector, std::shared_ptr<host::ClipSink> sink) {
  if (!collector || !sink) return std::unexpected(std::string("no collector or clip sink"));
  auto clips = collector->take_receiver();
  if (!clips) return std::unexpected(std::string("the collector's clips are already taken"));
  std::unique_ptr<ClipStore> store(new ClipStore());
  try {
    store->thread_ = std::thread([clips = std::move(*clips), sink = std::move(sink), stop = store->stop_]() mutable {
      run(std::move(clips), sink, stop);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return store;
}

}  // namespace kavrel::pipeline::collect
