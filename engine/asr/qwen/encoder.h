#pragma once
// The encoder stage of the local Qwen3-ASR recognition: one utterance of 16 kHz mono samples to
// the audio part of the prompt (the "<|audio_start|>" tokens, rows of audio embeddings as wide as
// the decoder, the "<|audio_end|>" tokens).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/asr/qwen/backend.h"
#include "engine/asr/qwen/errors.h"
#include "engine/asr/qwen/mel.h"

namespace kavrel::inference {
class Session;
}

namespace kavrel::asr::qwen {

// One piece of the prompt's audio part: a token run, or a block of `rows` embedding rows.
struct PromptSegment {
  enum class Kind : std::uint8_t { tokens, embeddings };
  Kind kind = Kind::tokens;
  std::vector<std::int32_t> tokens;
  std::vector<float> embeddings;  // rows x width, row-major
  std::uint32_t rows = 0;

  static PromptSegment token_run(std::vector<std::int32_t> ids) {
    return {Kind::tokens, std::move(ids), {}, 0};
  }
  static PromptSegment block(std::vector<float> values, std::uint32_t rows) {
    return {Kind::embeddings, {}, std::move(values), rows};
  }
};

struct EncoderOutput {
  std::uint64_t mel_ms = 0;     // 0 where the stage does not exist
  std::uint64_t encode_ms = 0;
  std::vector<PromptSegment> segments;
};

// The audio projector of llama.cpp's multimodal library, as the encoder stage drives it.
class AudioProjector {
 public:
  virtual ~AudioProjector() = default;
  // The segments and the encode time of one utterance, or the projector's error text.
  virtual std::expected<EncoderOutput, std::string> encode_audio(std::span<const float> samples) = 0;
};

// The two ONNX sessions (conv_frontend.onnx, encoder.onnx) fed by the log-mel front end.
struct OnnxEncoder {
  std::unique_ptr<inference::Session> frontend;
  std::unique_ptr<inference::Session> encoder;
  mel::MelFrontEnd mel;
  std::vector<std::int32_t> audio_start;
  std::vector<std::int32_t> audio_end;

  OnnxEncoder();
  ~OnnxEncoder();
  OnnxEncoder(OnnxEncoder&&) noexcept;
  OnnxEncoder& operator=(OnnxEncoder&&) noexcept;
};

struct MtmdEncoder {
  std::unique_ptr<AudioProjector> projector;  // places the markers itself
};

struct SharedEncoderRef {
  std::shared_ptr<SharedEncoder> encoder;
  std::vector<std::int32_t> audio_start;
  std::vector<std::int32_t> audio_end;
};

// The placeholder left when the ONNX encoder was handed to another owner.
struct MovedEncoder {};

class QwenEncoder {
 public:
  using Kind = std::variant<OnnxEncoder, MtmdEncoder, SharedEncoderRef, MovedEncoder>;

  explicit QwenEncoder(Kind kind) : kind_(std::move(kind)) {}

  std::expected<EncoderOutput, QwenError> encode(std::span<const float> samples);

  bool is_onnx_kind() const { return std::holds_alternative<OnnxEncoder>(kind_); }
  bool is_shared() const { return std::holds_alternative<SharedEncoderRef>(kind_); }
  bool is_moved() const { return std::holds_alternative<MovedEncoder>(kind_); }
  Kind& kind() { return kind_; }
  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

// The rows of every embedding block of `output` (token runs skipped), each block checked to hold
// exactly rows x width finite floats.
std::expected<EncodedAudio, QwenError> collect_encoder_rows(const EncoderOutput& output, std::uint32_t width);

// A shareable encoder outside any decoder, shared by reference count: one encode at a time.
class StandaloneEncoder final : public SharedEncoder {
 public:
  StandaloneEncoder(QwenEncoder encoder, std::uint32_t width, bool is_onnx)
      : width_(width), encoder_(std::move(encoder)), is_onnx_(is_onnx) {}

  std::expected<EncodedAudio, QwenError> encode(std::span<const float> samples) override;
  bool is_onnx() const override { return is_onnx_; }
  std::uint32_t width() const override { return width_; }

 private:
  std::uint32_t width_;
  std::mutex lock_;
  QwenEncoder encoder_;  // under lock_
  bool is_onnx_;
};

// Whole milliseconds saturated to 32 bits.
std::uint32_t saturate_ms(std::uint64_t ms);

}  // namespace kavrel::asr::qwen
