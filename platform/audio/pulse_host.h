#pragma once
// The PulseAudio implementation of the audio device layer (PipeWire serves the
// same protocol). Sinks are outputs, sources (monitors included) are inputs; a
// device's name is the server's description of it. Streams deliver and take
// samples in the format they were opened with: the server converts from the
// device's own format, the caller converts anything further.
//
// One connection per host, on libpulse's threaded main loop. It is made on the
// first call and made again on a later call after the server went away; every
// wait on the server is bounded, so a stuck server shows as an error rather
// than a hang. Change notices and stream errors are delivered on a notice
// thread of the host, so they may call back into the host.

#include <string>

#include "platform/audio/audio_host.h"

namespace kavrel::platform::audio {

// A host with its own connection to `server` (a server string such as
// "unix:/run/user/1000/pulse/native"); empty: libpulse's own lookup
// (PULSE_SERVER, then the runtime folder). `pulse_host()` is the process's one
// host with the default lookup.
std::shared_ptr<Host> make_pulse_host(std::string server = {});

// The layer's error for a libpulse error code: `what` and the server's text for the code.
LayerError pulse_error(int code, const std::string& what);

}  // namespace kavrel::platform::audio
