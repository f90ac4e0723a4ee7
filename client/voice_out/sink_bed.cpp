/*
 * Connects the sink to the process-wide objects: ProcessBed passes each BedPort call on to
 * passthrough_bed(), and the short open() and open_main() overloads supply the default audio host.
 * The sink's own logic thus depends only on the interface and can be given another bed or host.
 */
#include "client/voice_out/forward.h"
#include "client/voice_out/sink.h"
#include "platform/audio/audio_host.h"

namespace kavrel::client::voice_out::sink {
namespace {

// The process's passthrough bed as the main sink uses it.
class ProcessBed final : public BedPort {
 public:
  std::uint64_t bind_output(std::uint32_t rate) override { return passthrough_bed().bind_output(rate); }
  void release_output(std::uint64_t generation) override { passthrough_bed().release_output(generation); }
  std::size_t take(std::span<float> out) noexcept override { return passthrough_bed().take(out); }
  bool gated(std::uint64_t now_ms) const noexcept override { return passthrough_bed().gated(now_ms); }
  void count_mixed(std::uint64_t samples) noexcept override { passthrough_bed().count_mixed(samples); }
};

}  // namespace

BedPort& process_bed() {
  // Created on the first call, which open() makes for a main sink given no bed; the render
  // callback only sees the finished pointer.
  static auto* bed = new ProcessBed();  // never freed, like the bed it stands for
  return *bed;
}

std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> VoiceOutSink::open(const std::optional<std::string>& name,
                                                                                bool main) {
  return open(*platform::audio::default_host(), name, main);
}

std::expected<std::unique_ptr<VoiceOutSink>, VoiceOutError> VoiceOutSink::open_main(
    const std::optional<std::string>& name) {
  return open_main(*platform::audio::default_host(), name);
}

}  // namespace kavrel::client::voice_out::sink
