#include "engine/pipeline/records/record_service.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/loop/asr_message.h"

namespace kavrel::pipeline::records {

namespace {

// A running clip delivery; the record's emission waits for it.
class ClipDelivery final : public AudioDelivery {
 public:
  explicit ClipDelivery(runtime::JoinHandle<void> task) : task_(std::move(task)) {}
  runtime::JoinHandle<void> take() { return std::move(task_); }

 private:
  runtime::JoinHandle<void> task_;
};

}  // namespace

RecordService::RecordService(ServicePorts ports) : ports_(std::move(ports)) {}

void RecordService::set_settings_source(std::function<Settings()> settings) {
  std::lock_guard lock(lock_);
  ports_.settings = std::move(settings);
}

std::function<Settings()> RecordService::settings_source() const {
  std::lock_guard lock(lock_);
  return ports_.settings;
}

Settings RecordService::settings() const {
  const auto source = settings_source();
  Settings s = source ? source() : Settings{};
  if (!ports_.events) s.records = Level::Off;
  return s;
}

std::uint64_t RecordService::wall_ms() const {
  if (ports_.wall_ms) return ports_.wall_ms();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::chrono::milliseconds RecordService::monotonic() const {
  if (ports_.monotonic) return ports_.monotonic();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

std::shared_ptr<AudioDelivery> RecordService::start_utterance_audio(const loop::AsrStreamMessage& m,
                                                                    std::string_view record_id) {
  return spawn_clip(m, m.utterance_audio, record_id);
}

std::shared_ptr<AudioDelivery> RecordService::spawn_utterance_audio(const loop::AsrStreamMessage& m,
                                                                    std::vector<float> samples,
                                                                    std::string_view record_id) {
  if (samples.empty()) return nullptr;
  return spawn_clip(m, std::make_shared<const std::vector<float>>(std::move(samples)), record_id);
}

std::shared_ptr<AudioDelivery> RecordService::spawn_clip(const loop::AsrStreamMessage& m,
                                                         std::shared_ptr<const std::vector<float>> samples,
                                                         std::string_view record_id) {
  const Settings s = settings();
  if (!samples || samples->empty() || !audio_covers(s, m.stream) || !ports_.audio || !ports_.runtime) return nullptr;
  const auto [start, end] = utterance_window(m, wall_ms(), monotonic());
  audio::utterance_audio::DeliverInput input;
  input.utterance_id = std::string(record_id);
  input.max_samples = static_cast<std::size_t>(s.utterance_audio_max_ms) * 16;
  input.stream_id = m.stream;
  input.earliest_start_ms = start;
  input.end_ms = end;
  auto task = ports_.runtime->spawn_blocking([this_settings = settings_source(), sink = ports_.audio,
                                              samples = std::move(samples), input = std::move(input)]() mutable {
    // The user may have withdrawn the clip since the utterance ended.
    const Settings now = this_settings ? this_settings() : Settings{};
    if (!audio_covers(now, input.stream_id)) {
      KLOG_DEBUG("[RECORDS] utterance audio no longer wanted; clip dropped");
      return;
    }
    // Only the tail that is sent is copied out of the shared utterance.
    const std::size_t keep = std::min(samples->size(), input.max_samples);
    input.samples.assign(samples->end() - static_cast<std::ptrdiff_t>(keep), samples->end());
    samples.reset();
    audio::utterance_audio::deliver_task(std::move(input), sink);
  });
  return std::make_shared<ClipDelivery>(std::move(task));
}

Record RecordService::build(const BuildRequest& request) {
  Record record;
  record.id = request.record_id;
  if (!request.message) return record;
  record.document = pending_record(*request.message, request.record_id, request.level, wall_ms(), monotonic());
  if (request.shown_message_id) record.document["shown_message_id"] = *request.shown_message_id;
  if (request.level == Level::Diagnostics) {
    std::lock_guard lock(lock_);
    attach_asr_diagnostics(record.document, asr_cache_, std::nullopt, ports_.provenance, request.stream,
                           request.decision);
  }
  return record;
}

void RecordService::send(Record record, Outcome outcome, std::vector<SegmentResult> results, bool,
                         std::optional<std::uint64_t> translation_latency_ms, std::shared_ptr<AudioDelivery> audio) {
  if (!ports_.runtime || !ports_.events || record.document.is_null()) return;
  runtime::JoinHandle<void> clip;
  if (auto* delivery = dynamic_cast<ClipDelivery*>(audio.get())) clip = delivery->take();
  audio.reset();
  auto emission = [settings = settings_source(), events = ports_.events, trace = ports_.trace,
                   record = std::move(record), outcome, results = std::move(results), translation_latency_ms,
                   clip = std::move(clip)]() mutable {
    // The host gets the audio before the record; the clip's own outcome does not matter.
    if (clip.valid()) (void)clip.join();
    const Settings now = settings ? settings() : Settings{};
    if (now.records == Level::Off) {
      KLOG_DEBUG("[RECORDS] records switched off; utterance record dropped");
      return;
    }
    std::optional<Trace> timeline = trace ? trace(record.id) : std::nullopt;
    json::Value body = record_body(std::move(record.document), outcome, results, translation_latency_ms, timeline);
    host::emit(*events, events::kUtteranceRecord, body);
  };
  // Waiting for the clip blocks: the emission runs on the blocking pool.
  ports_.runtime->spawn_blocking(std::move(emission)).detach();
}

}  // namespace kavrel::pipeline::records
