#include "engine/audio/capture/mic_callback.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kavrel::audio::capture {

namespace pa = platform::audio;

bool MicCallback::accepts(pa::SampleFormat format) noexcept {
  return format == pa::SampleFormat::I16 || format == pa::SampleFormat::U16 || format == pa::SampleFormat::F32;
}

MicCallback::MicCallback(MicProcessor processor, std::shared_ptr<CaptureRing> ring, MicTap tap)
    : processor_(std::move(processor)), ring_(std::move(ring)), tap_(tap) {
  converted_.resize(kSliceFrames * processor_.channels());
  out_.reserve(processor_.max_output(kSliceFrames));
}

void MicCallback::on_block(const pa::InputBlock& block) {
  const std::size_t ch = processor_.channels();
  const std::size_t total = block.frames * ch;
  const auto* bytes = static_cast<const unsigned char*>(block.data);
  if (bytes == nullptr && total != 0) return;
  const std::size_t width = pa::format_bytes(block.format);
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(total - done, kSliceFrames * ch);
    const unsigned char* src = bytes + done * width;
    float* dst = converted_.data();
    switch (block.format) {
      case pa::SampleFormat::I16:
        for (std::size_t i = 0; i < n; ++i) {
          std::int16_t s;
          std::memcpy(&s, src + i * 2, 2);
          dst[i] = static_cast<float>(s) / 32768.0f;
        }
        break;
      case pa::SampleFormat::U16:
        for (std::size_t i = 0; i < n; ++i) {
          std::uint16_t s;
          std::memcpy(&s, src + i * 2, 2);
          dst[i] = (static_cast<float>(s) - 32768.0f) / 32768.0f;
        }
        break;
      case pa::SampleFormat::F32:
        std::memcpy(dst, src, n * sizeof(float));
        break;
      default:
        return;  // refused when the stream was built
    }
    if (tap_) tap_(dst, n, processor_.channels(), processor_.input_rate());
    out_.clear();
    if (processor_.process({dst, n}, out_)) {
      dc_.process(out_);
      ring_->lock().push_samples(out_);
    }
    done += n;
  }
}

}  // namespace kavrel::audio::capture
