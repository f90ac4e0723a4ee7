#include "engine/audio/playback/forward_stream.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/audio/playback/vmic_output.h"

namespace kavrel::audio::idle_forward {

namespace pa = platform::audio;

namespace {

// One second of samples between the two device threads; when the output falls that far
// behind the newest samples are dropped, when it runs ahead it plays silence.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : buffer_(capacity) {}

  void push(float s) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    if (tail - head >= buffer_.size()) return;
    buffer_[tail % buffer_.size()] = s;
    tail_.store(tail + 1, std::memory_order_release);
  }
  bool pop(float& s) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    s = buffer_[head % buffer_.size()];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

 private:
  std::vector<float> buffer_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
};

struct Shared {
  SampleRing ring{kForwardRate};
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

std::shared_ptr<pa::Device> find_microphone(pa::Host& device_layer, const std::string& name) {
  auto inputs = device_layer.input_devices();
  if (!inputs) return nullptr;
  for (const auto& device : *inputs)
    if (device && is_microphone(*device) && (device->name() == name || device->id() == name)) return device;
  return nullptr;
}

void take_first_channel(SampleRing& ring, const pa::InputBlock& block) noexcept {
  if (block.data == nullptr || block.format != pa::SampleFormat::F32) return;
  const std::size_t channels = block.channels == 0 ? 1 : block.channels;
  const auto* samples = static_cast<const float*>(block.data);
  for (std::size_t f = 0; f < block.frames; ++f) ring.push(samples[f * channels]);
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
        for (std::size_t at = 0; at < out.size(); at += ch) {
          float s = 0;
          if (!shared->ring.pop(s)) s = 0;
          for (std::size_t i = at; i < out.size() && i < at + ch; ++i) out[i] = s;
        }
      },
      on_error);
  if (!output) return std::unexpected(output.error().message());
  stream->output_ = std::move(*output);

  auto input = microphone->build_input_stream(
      config, [shared](const pa::InputBlock& block) { take_first_channel(shared->ring, block); }, on_error);
  if (!input) return std::unexpected("microphone: " + input.error().message);
  if (auto played = (*input)->play(); !played) return std::unexpected("microphone: " + played.error().message);
  stream->input_ = std::move(*input);
  return stream;
}

}  // namespace kavrel::audio::idle_forward
