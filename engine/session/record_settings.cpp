/*
 * Gives the record service a callback that fetches the session's current record settings and
 * converts them to the service's own types.
 */
#include "engine/session/record_settings.h"

#include "engine/pipeline/records/record_service.h"
#include "engine/session/controller.h"

namespace kavrel::session {
namespace {

pipeline::records::Settings from_session(const ops::records::RecordsReply& r) {
  pipeline::records::Settings s;
  // The cast carries the number across, so both enumerations must keep the same numbering.
  s.records = static_cast<pipeline::records::Level>(r.records);
  s.utterance_audio = static_cast<std::uint8_t>(r.utterance_audio);
  s.utterance_audio_max_ms = r.utterance_audio_max_ms;
  return s;
}

}  // namespace

void follow_records_settings(pipeline::records::RecordService& service,
                             const std::shared_ptr<SessionController>& session) {
  service.set_settings_source([weak = std::weak_ptr<SessionController>(session)] {
    auto s = weak.lock();
    return s ? from_session(s->records()) : pipeline::records::Settings{};
  });
}

}  // namespace kavrel::session
