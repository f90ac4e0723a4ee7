#pragma once
// The encoder a new llama.cpp backend borrows from the cloud route when
// recognition returns to the machine while the cloud keeps serving. While its
// warming mode is on it encodes only the first request for real and answers
// every later one with rows built from that first answer, sized to the
// request's length, so the warm-up ladder runs the encoder once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/asr/qwen/backend.h"

namespace kavrel::asr::qwen {

class HandoverEncoder final : public SharedEncoder {
 public:
  explicit HandoverEncoder(std::shared_ptr<SharedEncoder> inner) : inner_(std::move(inner)) {}

  std::expected<EncodedAudio, QwenError> encode(std::span<const float> samples) override;
  bool is_onnx() const override { return inner_->is_onnx(); }
  std::uint32_t width() const override { return inner_->width(); }

  void set_warming(bool on) { warming_.store(on); }
  bool warming() const { return warming_.load(); }

 private:
  struct Template {
    std::vector<float> embeddings;
    std::uint32_t rows = 0;
    std::size_t samples = 0;
  };

  std::shared_ptr<SharedEncoder> inner_;
  std::mutex template_lock_;
  std::optional<Template> template_;
  std::atomic<bool> warming_{false};
};

}  // namespace kavrel::asr::qwen
