#pragma once
// The synthesis worker loop in the form the voice-out service takes, for code that sets up the
// service without the worker's own headers (voice_out_worker.h).

#include "engine/tts/service/tts_service.h"

namespace kavrel::tts::service {

// The worker over the process's own surroundings: its audio host, clock, GPU readings, engine
// load and speaking steps.
VoiceOutWorker process_synthesis_worker();

}  // namespace kavrel::tts::service
