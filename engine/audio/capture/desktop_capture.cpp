#include "engine/audio/capture/desktop_capture.h"

#include <algorithm>
#include <cstring>

#include "core/log/log.h"

namespace kavrel::audio::capture {

namespace pa = platform::audio;

void DesktopDecimator::feed(std::span<const float> mono, std::vector<float>& out) {
  for (float v : mono) {
    pending_[count_++] = v;
    if (count_ == kFactor) {
      float sum = -0.0f;
      for (float p : pending_) sum += p;
      out.push_back(sum / static_cast<float>(kFactor));
      count_ = 0;
    }
  }
}

DesktopAudioOutput::DesktopAudioOutput(std::shared_ptr<CaptureRing> ring, std::shared_ptr<std::atomic<bool>> running)
    : ring_(std::move(ring)), running_(std::move(running)) {
  mono_.resize(kSliceFrames);
  out_.reserve(kSliceFrames / DesktopDecimator::kFactor + 1);
}

void DesktopAudioOutput::on_block(const pa::InputBlock& block) {
  if (!running_->load(std::memory_order_acquire)) return;
  if (block.format != pa::SampleFormat::F32 || block.data == nullptr || block.channels == 0) return;
  const auto* samples = static_cast<const float*>(block.data);
  const std::size_t ch = block.channels;
  for (std::size_t done = 0; done < block.frames;) {
    const std::size_t n = std::min(block.frames - done, kSliceFrames);
    const float* src = samples + done * ch;
    if (ch == 1) {
      std::memcpy(mono_.data(), src, n * sizeof(float));
    } else {
      const float scale = 1.0f / static_cast<float>(ch);
      for (std::size_t f = 0; f < n; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < ch; ++c) sum += src[f * ch + c];
        mono_[f] = sum * scale;
      }
    }
    out_.clear();
    decimator_.feed({mono_.data(), n}, out_);
    dc_.process(out_);
    if (!out_.empty()) ring_->lock().push_samples(out_);
    done += n;
  }
}

bool is_own_output_device(const pa::Device& device) {
  const std::string id = device.id();
  for (std::string_view own : {pa::kCableSinkId, pa::kCableSourceId, pa::kVoiceOutSinkId}) {
    if (id == own || id == std::string(own) + ".monitor") return true;
  }
  return is_own_virtual_mic(device.name());
}

DesktopCapture::DesktopCapture(std::shared_ptr<pa::Host> device_layer, std::shared_ptr<CaptureRing> ring,
                               SharedFlag stream_error)
    : device_layer_(std::move(device_layer)), ring_(std::move(ring)), stream_error_(std::move(stream_error)) {}

DesktopCapture::~DesktopCapture() { stop(); }

std::expected<void, CaptureError> DesktopCapture::start() {
  if (running_->load()) {
    KLOG_WARN("Desktop audio capture already running");
    return {};
  }
  KLOG_INFO("Starting desktop audio capture...");
  auto monitor = device_layer_->default_output_monitor();
  if (!monitor) return std::unexpected(missing_default_device(*device_layer_, false));
  std::string name = monitor->name();
  if (name.empty()) name = monitor->id();
  if (is_own_output_device(*monitor)) {
    KLOG_WARN("The default output '{}' is one of Kavrel's own devices, refusing to capture it as desktop audio", name);
    return std::unexpected(CaptureError::own_virtual_output(name));
  }
  auto output = std::make_shared<DesktopAudioOutput>(ring_, running_);
  pa::StreamConfig config{kInputChannels, kInputRate, pa::SampleFormat::F32, std::nullopt};
  auto built = monitor->build_input_stream(
      config, [output](const pa::InputBlock& block) { output->on_block(block); },
      [flag = stream_error_](const pa::LayerError& error) {
        KLOG_ERROR("Desktop audio stream error: {}", error.message);
        flag->store(true);
      });
  if (!built) return std::unexpected(stream_start_error(built.error()));
  running_->store(true, std::memory_order_release);
  if (auto played = (*built)->play(); !played) {
    running_->store(false);
    return std::unexpected(stream_start_error(played.error()));
  }
  stream_ = std::move(*built);
  device_name_ = std::move(name);
  KLOG_INFO("Desktop audio capture started ({}Hz -> {}Hz)", kInputRate, kCaptureRate);
  return {};
}

void DesktopCapture::stop() {
  if (!running_->load()) return;
  running_->store(false, std::memory_order_release);
  stream_.reset();  // no callback runs after this
  device_name_.clear();
  KLOG_INFO("Desktop audio capture stopped");
}

}  // namespace kavrel::audio::capture
