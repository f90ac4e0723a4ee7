/*
 * Carries microphone samples to the virtual cable through one ring shared by two device callbacks.
 * The input callback pushes the first channel of each block, and the output callback pops one
 * sample per frame and copies it to all channels. Opening goes from choosing the microphone to
 * finding the cable, then the output, then the input. Both callbacks and the error handler hold
 * the shared state themselves, and an error on either side sets one flag that the stream reports
 * through failed().
 */
#include "engine/audio/playback/forward_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "engine/audio/playback/vmic_output.h"
#include "platform/audio/sample_ring.h"

namespace kavrel::audio::idle_forward {

namespace pa = platform::audio;

namespace {

// About a second of samples between the two device threads (the lock-free ring); when the output falls
// that far behind the newest samples are dropped, when it runs ahead it plays silence.
struct Shared {
  pa::SampleRing ring{kForwardRate};
  // Set by either stream's error handler and not cleared again; recovery means opening a new
  // stream. Relaxed order is enough because no other data is published through it.
  std::atomic<bool> failed{false};
};

class HostForwardStream final : public ForwardStream {
 public:
  HostForwardStream(std::shared_ptr<Shared> shared, std::string device_name)
      : shared_(std::move(shared)), device_name_(std::move(device_name)) {}
  ~HostForwardStream() override {
    input_.reset();  // no callback runs once a stream is gone
    output_.reset();
  }
  bool failed() const override { return shared_->failed.load(std::memory_order_relaxed); }
  std::optional<std::string> device_name() const override { return device_name_; }

  std::shared_ptr<Shared> shared_;
  std::string device_name_;
  std::unique_ptr<pa::Stream> input_;
  std::unique_ptr<pa::Stream> output_;
};

// Gives the first match by name or id, and null when the device list cannot be read. Monitors and
// the cable are skipped even if asked for by name.
std::shared_ptr<pa::Device> find_microphone(pa::Host& device_layer, const std::string& name) {
  auto inputs = device_layer.input_devices();
  if (!inputs) return nullptr;
  for (const auto& device : *inputs)
    if (device && is_microphone(*device) && (device->name() == name || device->id() == name)) return device;
  return nullptr;
}

// Copies through a small stack buffer, so the device thread allocates nothing here. A stereo block
// of 600 frames goes in parts of 256, 256 and 88; the second part starts at sample 512, which is
// frame 256 times 2 channels. Blocks in another format than F32 are ignored.
void take_first_channel(pa::SampleRing& ring, const pa::InputBlock& block) noexcept {
  if (block.data == nullptr || block.format != pa::SampleFormat::F32) return;
  // With a stride of zero, each frame would read the first sample again.
  const std::size_t channels = block.channels == 0 ? 1 : block.channels;
  const auto* samples = static_cast<const float*>(block.data);
  std::array<float, 256> part{};
  for (std::size_t f = 0; f < block.frames;) {
    const std::size_t n = std::min(part.size(), block.frames - f);
    for (std::size_t i = 0; i < n; ++i) part[i] = samples[(f + i) * channels];
    if (ring.push(std::span<const float>(part.data(), n)) < n) return;  // full: the rest is dropped
    f += n;
  }
}

}  // namespace

bool is_microphone(const pa::Device& device) {
  return !device.is_monitor() && device.id() != pa::kCableSourceId && device.id() != pa::kCableSinkId &&
         device.name() != pa::kCableName;
}

std::expected<std::unique_ptr<ForwardStream>, std::string> open_forward_stream(pa::Host& device_layer,
                                                                               const std::optional<std::string>& name) {
  std::shared_ptr<pa::Device> microphone;
  if (name) {
    microphone = find_microphone(device_layer, *name);
    if (!microphone) return std::unexpected("no input device named '" + *name + "'");
  } else {
    microphone = device_layer.default_input_device();
    if (!microphone) return std::unexpected(std::string("no default input device"));
    // The system default may be the cable or a monitor, so it has to pass the same test as a named
    // device.
    if (!is_microphone(*microphone))
      return std::unexpected("the default input '" + microphone->name() + "' is not a microphone");
  }
  auto cable = voice_out::find_cable(device_layer);
  if (!cable) return std::unexpected(voice_out::VmicOutputError{voice_out::VmicOutputError::Kind::NoCable, {}}.message());

  auto shared = std::make_shared<Shared>();
  auto stream = std::make_unique<HostForwardStream>(shared, microphone->name());
  const pa::StreamConfig config{1, kForwardRate, pa::SampleFormat::F32, std::nullopt};
  auto on_error = [shared](const pa::LayerError&) { shared->failed.store(true, std::memory_order_relaxed); };

  auto output = voice_out::start_output(
      *cable, config,
      [shared](std::span<float> out, std::uint16_t channels) {
        const std::size_t ch = channels == 0 ? 1 : channels;
        auto reader = shared->ring.begin_read();
        // One sample serves a whole frame: for 6 output values and 2 channels, three samples are
        // popped and each is written twice. The check against out.size() keeps a trailing partial
        // frame within the buffer.
        for (std::size_t at = 0; at < out.size(); at += ch) {
          float s = 0;
          if (!reader.pop(s)) s = 0;
          for (std::size_t i = at; i < out.size() && i < at + ch; ++i) out[i] = s;
        }
        shared->ring.end_read(reader);
      },
      on_error);
  if (!output) return std::unexpected(output.error().message());
  // Stored before the input is built, so if the microphone fails below, destroying stream also
  // closes the output.
  stream->output_ = std::move(*output);

  auto input = microphone->build_input_stream(
      config, [shared](const pa::InputBlock& block) { take_first_channel(shared->ring, block); }, on_error);
  if (!input) return std::unexpected("microphone: " + input.error().message);
  // The input joins the stream object only once it plays, so a returned stream has both sides in
  // place.
  if (auto played = (*input)->play(); !played) return std::unexpected("microphone: " + played.error().message);
  stream->input_ = std::move(*input);
  return stream;
}

}  // namespace kavrel::audio::idle_forward
