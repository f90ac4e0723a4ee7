#pragma once
// The record service of the engine's own sessions: records go to the engine's
// host as events, clips through the host call "utterance_host.audio", the
// timeline is the process's, and the settings are those the session control
// holds ("session.set_records"); until a session control is followed, and
// after it is gone, everything is off.

#include <memory>

#include "engine/pipeline/records/record_service.h"

namespace kavrel::host {
class HostHooks;
}
namespace kavrel::session {
class SessionController;
}

namespace kavrel::pipeline::records {

// Hands clips to the host through its hooks; a refused or failed call is only logged.
class HostUtteranceSink final : public audio::utterance_audio::UtteranceSink {
 public:
  explicit HostUtteranceSink(std::shared_ptr<host::HostHooks> hooks) : hooks_(std::move(hooks)) {}
  void audio(audio::utterance_audio::UtteranceAudioRecord record) override;

 private:
  std::shared_ptr<host::HostHooks> hooks_;
};

std::shared_ptr<RecordService> engine_record_service(runtime::Runtime& runtime,
                                                     std::shared_ptr<host::HostHooks> hooks);

// Reads the settings from `session` while it lives (it is not kept alive).
void follow_session(RecordService& service, const std::shared_ptr<session::SessionController>& session);

}  // namespace kavrel::pipeline::records
