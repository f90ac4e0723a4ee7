#pragma once
// The voice-out switches the host changes: voice out on or off, its output
// device, the monitor (sidetone) and the voice. Each changes the live state of
// the service, stores its one key in the voice-out preferences and tells the
// worker what it must do; and the rule that decides whether the microphone is
// forwarded into the virtual microphone while no clip plays.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/tts/service/tts_service.h"
#include "engine/tts/output/voice_out_passthrough.h"

namespace kavrel::tts::voice_out {

// Switches voice out on or off. On while the host plays synthesized audio itself changes nothing
// (a warning is logged). On: clears the unload request, enables, stores "enabled" and asks the
// worker to warm the engine. Off: disables, stores "enabled" and stops voice out.
void set_enabled(TtsService& service, bool on);

// The voice-out output device (none: automatic): kept in the state and stored as "device"; the
// worker reopens its output on it.
void set_device(TtsService& service, const std::optional<std::string>& device);

// The monitor: on whenever a name is given ("" is the user's own output). Only the switch is
// stored ("monitor"), so after a restart a monitor plays on the user's output.
void set_monitor(TtsService& service, const std::optional<std::string>& device);

// The voice: "" or "default", "my_voice" (the learned voice, once it is ready) or a preset name.
// The text is stored unchanged as "voice"; the next clip speaks with it.
void set_voice(TtsService& service, std::string_view voice);

// Told whenever the idle forwarding flag is applied: the flag, and whether audio the forwarder
// still holds must be dropped. The engine's own microphone forwarder listens here.
using IdleForwardListener = std::function<void(bool forward, bool drop_pending)>;
// Installs (or, with an empty function, removes) the process's listener.
void set_idle_forward_listener(IdleForwardListener listener);

// Applies the idle forwarding rule to `block` (the process's passthrough unless given): while the
// host plays, no forwarding and the forwarded audio not yet played is dropped; while voice out is
// on, forwarding follows the passthrough switch (dropping the forwarded audio when it is off);
// while voice out is off, the microphone is forwarded.
void sync_idle_forward(const TtsSharedState& shared, PassthroughBlock& block);
void sync_idle_forward(const TtsSharedState& shared);

}  // namespace kavrel::tts::voice_out

namespace kavrel::tts::service {

// Stops voice out: every clip under the current voice-out epoch goes stale, the requests are
// cancelled, the engine is to be unloaded, and the worker is sent Stop and then Disable.
void stop_voice_out(TtsService& service);

}  // namespace kavrel::tts::service
