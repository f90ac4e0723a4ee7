/*
 * Connects the record service to the host and to the process's timeline. Both factories fill a set
 * of ports and hand them to a new RecordService; they differ in who supplies the event sink and in
 * whether clips pass a gate. Clips then reach the host through HostUtteranceSink, while
 * process_trace turns a timeline snapshot into the record's own form.
 */
#include "engine/pipeline/records/engine_records.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/host/event_sink.h"
#include "engine/host/host_calls.h"
#include "engine/host/host_hooks.h"
#include "engine/timeline/timeline.h"

namespace kavrel::pipeline::records {

namespace {

std::optional<Trace> process_trace(std::string_view id) {
  auto snapshot = timeline::global().lookup(id);
  if (!snapshot) return std::nullopt;
  Trace t;
  t.t0_ms = snapshot->start_wall_ms;
  t.truncated = snapshot->truncated;
  for (const auto& e : snapshot->events) {
    // Only an event whose a is 1 carries a value: a = 1 with b = 240 gives 240, while a = 0 gives
    // none, whatever b holds.
    t.entries.push_back({e.offset_ms, e.stage, e.a == 1 ? std::optional(e.b) : std::nullopt});
  }
  return t;
}

}  // namespace

void HostUtteranceSink::audio(audio::utterance_audio::UtteranceAudioRecord record) {
  if (!hooks_) return;
  // Declared outside the block so that the pass is still held while the host call below runs;
  // inside it, the pass would be gone before the clip is sent.
  std::optional<decltype(gate_->enter())> pass;
  if (gate_) {
    pass.emplace(gate_->enter());
    if (!*pass) return;  // the session has ended: nothing more reaches the host
  }
  // The request is given the size of the samples; the samples themselves travel beside the JSON.
  const auto request = host::UtteranceAudio::of(record.utterance_id, record.stream_id, record.source,
                                                record.pcm.size(), record.start_ms, record.end_ms);
  if (!hooks_->call("utterance_host.audio", request.to_json(), record.pcm)) {
    KLOG_DEBUG("[RECORDS] the host did not take the utterance audio");
  }
}

std::shared_ptr<RecordService> engine_record_service(runtime::Runtime& runtime,
                                                     std::shared_ptr<host::HostHooks> hooks) {
  ServicePorts ports;
  // A plain pointer: nothing here keeps the runtime alive for the service.
  ports.runtime = &runtime;
  // Copied here because the next line moves the hooks away.
  ports.events = std::make_shared<host::HostEventSink>(hooks);
  ports.audio = std::make_shared<HostUtteranceSink>(std::move(hooks));
  ports.trace = &process_trace;
  return std::make_shared<RecordService>(std::move(ports));
}

std::shared_ptr<RecordService> host_fed_record_service(runtime::Runtime& runtime,
                                                       std::shared_ptr<host::EventSink> events,
                                                       std::shared_ptr<host::HostHooks> hooks,
                                                       std::shared_ptr<host::HostHooks> gate) {
  ServicePorts ports;
  ports.runtime = &runtime;
  ports.events = std::move(events);
  ports.audio = std::make_shared<HostUtteranceSink>(std::move(hooks), std::move(gate));
  ports.trace = &process_trace;
  return std::make_shared<RecordService>(std::move(ports));
}

}  // namespace kavrel::pipeline::records
