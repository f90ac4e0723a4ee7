// An encoder for cloud decode tests: it gives `rows` rows of `width` floats (plus `extra` loose
// floats) for any audio, or an error once `fail` is set, and counts its calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/asr/qwen/backend.h"

namespace kavrel::asr::qwen::cloud::fakes {

class FakeEncoder final : public SharedEncoder {
 public:
  explicit FakeEncoder(std::uint32_t width, std::uint32_t rows = 3, std::size_t extra = 0)
      : width_(width), rows_(rows), extra_(extra) {}
  std::expected<EncodedAudio, QwenError> encode(std::span<const float>) override {
    ++calls;
    if (fail) return std::unexpected(QwenError::runtime("encoder fell over"));
    return EncodedAudio{std::vector<float>(rows_ * width_ + extra_, 0.5f), rows_, 7};
  }
  bool is_onnx() const override { return false; }
  std::uint32_t width() const override { return width_; }

  std::atomic<int> calls{0};
  bool fail = false;

 private:
  std::uint32_t width_;
  std::uint32_t rows_;
  std::size_t extra_;
};

}  // namespace kavrel::asr::qwen::cloud::fakes
