#pragma once
// Starting the voice-out set-up by itself: when the host asks for the set-up
// status, voice out is switched on and its files are missing, the engine starts
// the set-up first, so that the status the host reads already shows it running.

#include <string>
#include <vector>

#include "engine/tts/setup/setup_state.h"

namespace kavrel::tts::setup {

// What the automatic start reads of the engine and the voice-out service, and the
// set-up task it launches.
class SetupPorts {
 public:
  virtual ~SetupPorts() = default;
  // The engine configuration's voice-out switch.
  virtual bool voice_out_enabled() const = 0;
  // The voice model's files that are missing; empty when all are present.
  virtual std::vector<std::string> missing_model_files() const = 0;
  // Whether the synthesis runtime folder holds the multimodal runtime library.
  virtual bool runtime_present() const = 0;
  // Takes the voice-out service's lock without waiting and releases it at once:
  // true when the lock was free and the service held its state value.
  virtual bool service_idle() const = 0;
  // Runs the set-up task, which clears `running` when it ends.
  virtual void launch_setup(bool user_retry) = 0;
};

// Sets the running flag with an atomic swap and launches the set-up when it was
// clear. Returns whether this call launched it.
bool start(SetupCell& state, SetupPorts& ports, bool user_retry);

// The check the "voice.setup_status" handler runs before it builds its reply: the
// first of these that fails ends it with no effect: the last set-up did not fail;
// none is running; voice out is on; a model file or the runtime is missing; the
// service is not busy. Then it logs and starts the set-up as an automatic start.
void start_if_files_missing(SetupCell& state, SetupPorts& ports);

}  // namespace kavrel::tts::setup
