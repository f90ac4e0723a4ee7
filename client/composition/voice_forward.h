#pragma once
// The microphone forwarder as the application starts it: the thread
// "vmic-forward" reads the configured microphone from the settings (under
// their read lock) and the audio-device change notices once per pass.

#include <memory>

namespace kavrel::client {

struct AppState;

// Spawns the forwarder over the process's audio host and passthrough bed; a
// thread that cannot start is logged and voice out goes on without it.
void start_microphone_forward(std::shared_ptr<AppState> state);

}  // namespace kavrel::client
