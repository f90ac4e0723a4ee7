#pragma once
// Synthesized speech handed to the host for playback: each chunk is the host
// call "tts_host.audio", its description as the JSON arguments and its mono
// 32-bit float samples, little-endian, as the byte payload (4 bytes a sample,
// never through JSON). The host stops the rest of that synthesis by answering
// {"stop": true}; any other answer, or none (no host-call function, closed
// hooks, a failed call, an answer that is not JSON), lets it go on.

#include <memory>
#include <optional>

#include "engine/tts/requests/speech_request.h"

namespace kavrel::host {
class HostAnswer;
class HostHooks;
}  // namespace kavrel::host

namespace kavrel::tts {

class HostAudioSink final : public cosy::request::AudioSink {
 public:
  explicit HostAudioSink(std::shared_ptr<host::HostHooks> hooks);
  // Blocks while the host answers; true when the host asks synthesis to stop.
  bool deliver(const cosy::request::AudioChunk& chunk) override;

 private:
  std::shared_ptr<host::HostHooks> hooks_;
};

// Whether a "tts_host.audio" answer asks to stop: its top-level "stop" is the literal true.
bool asks_to_stop(const std::optional<host::HostAnswer>& answer);

}  // namespace kavrel::tts
