// Kept apart from the worker loop: the request records and the speaking steps each name a voice
// type of their own, so one translation unit cannot hold both.
#include <memory>

#include "engine/tts/requests/engine_synth.h"

namespace kavrel::tts::service {

void end_unrun(std::shared_ptr<SynthJob> job) {
  if (job) job_events::finish(*job, cosy::request::TtsOutcome::Unavailable, 0);
}

}  // namespace kavrel::tts::service
