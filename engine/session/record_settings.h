#pragma once
// The utterance record service takes its settings ("session.set_records")
// from the engine's session control.

#include <memory>

namespace kavrel::pipeline::records {
class RecordService;
}

namespace kavrel::session {

class SessionController;

// The service reads its settings from `session` while it lives (it is not kept alive);
// everything is off once it is gone.
void follow_records_settings(pipeline::records::RecordService& service,
                             const std::shared_ptr<SessionController>& session);

}  // namespace kavrel::session
