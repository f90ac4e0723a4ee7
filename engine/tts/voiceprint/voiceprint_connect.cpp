#include "engine/tts/voiceprint/voiceprint_connect.h"

#include <span>
#include <vector>

#include "engine/tts/voice_out/voice_out_hooks.h"
#include "engine/tts/output/voice_out_passthrough.h"
#include "engine/tts/voiceprint/voiceprint_capture.h"

namespace kavrel::tts::voiceprint_capture {

void connect_process_capture() {
  static const bool connected = [] {
    VoiceprintCapture& capture = VoiceprintCapture::instance();
    capture.set_gate([] { return voice_out::learning_wanted(); });
    capture.set_sink([](std::span<const float> samples) {
      voice_out::enrol_segment(std::vector<float>(samples.begin(), samples.end()), kOutputRate);
    });
    voice_out::PassthroughBlock& block = voice_out::passthrough_block();
    capture.set_voice_out_readings([&block] { return block.mic_muted.load(); },
                                   [&block] { return block.playback_end_ms->load(); });
    voice_out::set_capture_tap([&capture](std::span<const float> samples, std::uint16_t channels, std::uint32_t rate) {
      const std::size_t per_frame = channels == 0 ? 1 : channels;
      capture.push_audio(samples, samples.size() / per_frame, per_frame, rate);
    });
    return true;
  }();
  (void)connected;
}

}  // namespace kavrel::tts::voiceprint_capture
