#pragma once
// The record service of the engine's own sessions: records go to the engine's
// host as events, clips through the host call "utterance_host.audio", the
// timeline is the process's, and the settings are those the session control
// the caller sets (session control's, "session.set_records"); until then, and
// after their source is gone, everything is off.

#include <memory>

#include "engine/pipeline/records/record_service.h"

namespace kavrel::host {
class HostHooks;
}

namespace kavrel::pipeline::records {

// Hands clips to the host through its hooks; a refused or failed call is only
// logged. With a gate (a host-fed session's), a clip passes only while the
// gate is open.
class HostUtteranceSink final : public audio::utterance_audio::UtteranceSink {
 public:
  explicit HostUtteranceSink(std::shared_ptr<host::HostHooks> hooks, std::shared_ptr<host::HostHooks> gate = nullptr)
      : hooks_(std::move(hooks)), gate_(std::move(gate)) {}
  void audio(audio::utterance_audio::UtteranceAudioRecord record) override;

 private:
  std::shared_ptr<host::HostHooks> hooks_;
  std::shared_ptr<host::HostHooks> gate_;
};

std::shared_ptr<RecordService> engine_record_service(runtime::Runtime& runtime,
                                                     std::shared_ptr<host::HostHooks> hooks);

// The record service of a session fed by the host: records go out through
// `events` (the session's gated sink), clips through the engine's hooks while
// `gate` is open; settings as engine_record_service's (the caller sets their
// source).
std::shared_ptr<RecordService> host_fed_record_service(runtime::Runtime& runtime,
                                                       std::shared_ptr<host::EventSink> events,
                                                       std::shared_ptr<host::HostHooks> hooks,
                                                       std::shared_ptr<host::HostHooks> gate);

}  // namespace kavrel::pipeline::records
