#pragma once
// Puts the process's voiceprint capture to work: its gate is whether voice learning is
// wanted by the engine that attached voice out last, its sink hands segments to that
// engine's voice learning, it reads the microphone mute and the playback-end time of the
// voice-out passthrough block, and it listens to the session's microphone through the
// passthrough's capture tap.

namespace kavrel::tts::voiceprint_capture {

// Once per process (later calls do nothing).
void connect_process_capture();

}  // namespace kavrel::tts::voiceprint_capture
