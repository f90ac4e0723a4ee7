/*
 * Turns one utterance of samples into prompt segments: a token run, a block of embedding rows and
 * a closing token run. QwenEncoder::encode picks the path from the variant it holds: two ONNX
 * sessions behind a mel stage, another encoder shared by reference, or a projector that builds the
 * segments itself. StandaloneEncoder serialises that call with a mutex and has
 * collect_encoder_rows reduce the segments to plain rows. Embedding blocks are checked for width
 * and finite values in encode_shared and collect_encoder_rows, not in encode_onnx.
 */
#include "engine/asr/qwen/encoder.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "engine/inference/ort/session.h"

namespace kavrel::asr::qwen {
namespace {

using Clock = std::chrono::steady_clock;

// An empty span passes; a single NaN or infinity is enough to refuse a whole block.
bool all_finite(std::span<const float> values) {
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Serves the error texts: dimensions 1, 50 and 896 give "[1, 50, 896]", and an empty shape gives
// "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// One run of `session` over `inputs`, answering its first output, which must hold floats. A run's
// errors start with "<stage>: ", a wrong output's with "<output>: ".
std::expected<inference::Tensor, QwenError> run_first_output(inference::Session& session,
                                                             std::span<const inference::NamedTensor> inputs,
                                                             std::string_view stage, std::string_view output) {
  auto names = session.output_names();
  if (!names || names->empty()) {
    return std::unexpected(QwenError::runtime(std::string(stage) + ": " +
                                              (names ? std::string("the model has no output") : names.error())));
  }
  // The C string points into names, so names has to stay alive until run has returned.
  const char* outputs[] = {names->front().c_str()};
  auto ran = session.run(inputs, outputs);
  if (!ran) return std::unexpected(QwenError::runtime(std::string(stage) + ": " + ran.error()));
  inference::Tensor& first = ran->front();
  // The callers read values as floats, so the element type is settled here before the tensor is
  // moved out.
  if (first.type != inference::ElementType::float32) {
    return std::unexpected(QwenError::runtime(std::string(output) + ": not a float tensor"));
  }
  return std::move(first);
}

std::expected<EncoderOutput, QwenError> encode_onnx(OnnxEncoder& onnx, std::span<const float> samples) {
  EncoderOutput out;
  const auto mel_start = Clock::now();
  mel::LogMel logmel = onnx.mel.compute(samples);
  out.mel_ms = whole_ms_since(mel_start);
  if (logmel.mels != mel::kMels) {
    return std::unexpected(QwenError::runtime("mel produced " + std::to_string(logmel.mels) +
                                              " bins, conv frontend expects " + std::to_string(mel::kMels)));
  }

  // One row of 128 bins per frame.
  const std::size_t frames = logmel.frames;
  std::vector<float> features(frames * mel::kMels);
  // The mel stage stores all frames of one bin together, while the frontend wants all bins of one
  // frame together. With 200 frames, bin 3 of frame 10 is read at 3 * 200 + 10 = 610 and written
  // at 10 * 128 + 3 = 1283.
  for (std::size_t m = 0; m < mel::kMels; ++m) {
    for (std::size_t t = 0; t < frames; ++t) features[t * mel::kMels + m] = logmel.values[m * frames + t];
  }
  // The encode time covers both sessions and the checks between them, but neither the mel stage
  // nor the transposition above.
  const auto encode_start = Clock::now();
  const std::int64_t feature_shape[] = {1, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(mel::kMels)};
  const inference::NamedTensor frontend_in[] = {
      {"input_features", inference::TensorRef::of(std::span<float>(features), feature_shape)}};
  auto front = run_first_output(*onnx.frontend, frontend_in, "conv frontend", "frontend output");
  if (!front) return std::unexpected(std::move(front.error()));
  inference::Tensor& first = *front;
  if (first.shape.size() < 3) {
    return std::unexpected(QwenError::runtime("frontend output: shape " + shape_text(first.shape) +
                                              " has fewer than three dimensions"));
  }
  const std::int64_t n = first.shape[1];
  const std::int64_t w = first.shape[2];
  // The signs are tested first because a negative dimension would become a huge unsigned factor.
  // With n = 50 and w = 896 the tensor must hold exactly 44800 floats; a batch of two would hold
  // 89600 and be refused.
  if (n < 0 || w < 0 || static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(w) != first.values.size()) {
    return std::unexpected(QwenError::runtime("frontend reshape: " + std::to_string(first.values.size()) +
                                              " values do not make [1, " + std::to_string(n) + ", " +
                                              std::to_string(w) + "]"));
  }
  const std::int64_t hidden_shape[] = {1, n, w};
  const std::int64_t mask_shape[] = {1, n};
  // One utterance goes through per run and nothing is padded, so each of the n positions is marked
  // as present.
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 1);
  const inference::NamedTensor encoder_in[] = {
      {"input_features__fp32", inference::TensorRef::of(std::span<float>(first.values), hidden_shape)},
      {"feature_attention_mask", inference::TensorRef::of_bool(std::span<std::uint8_t>(mask), mask_shape)},
  };
  auto encoded = run_first_output(*onnx.encoder, encoder_in, "encoder", "encoder output");
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  inference::Tensor& rows = *encoded;
  // The row count comes from the second dimension alone; whether the values really fill rows x
  // width is found out later by collect_encoder_rows, which knows the decoder's width.
  if (rows.shape.size() < 2 || rows.shape[1] < 0) {
    return std::unexpected(QwenError::runtime("encoder output: shape " + shape_text(rows.shape) +
                                              " has no row dimension"));
  }
  out.encode_ms = whole_ms_since(encode_start);
  out.segments.push_back(PromptSegment::token_run(onnx.audio_start));
  const auto row_count = static_cast<std::uint64_t>(rows.shape[1]);
  // Compared in 64 bits before the cast below, since a narrowed count would no longer describe the
  // block.
  if (row_count > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(QwenError::runtime("encoder output: " + std::to_string(row_count) + " rows"));
  }
  out.segments.push_back(PromptSegment::block(std::move(rows.values), static_cast<std::uint32_t>(row_count)));
  out.segments.push_back(PromptSegment::token_run(onnx.audio_end));
  return out;
}

std::expected<EncoderOutput, QwenError> encode_shared(SharedEncoderRef& shared, std::span<const float> samples) {
  auto encoded = shared.encoder->encode(samples);
  if (!encoded) return std::unexpected(encoded.error());
  // The checks run before the embeddings are moved into a segment, so a wrong size or a non-finite
  // value never reaches the prompt.
  const std::uint64_t width = shared.encoder->width();
  const std::uint64_t rows = encoded->rows;
  // Both factors fit in 32 bits, so the product cannot wrap in 64.
  if (rows * width != encoded->embeddings.size() || !all_finite(encoded->embeddings)) {
    return std::unexpected(QwenError::runtime("invalid shared encoder output"));
  }
  EncoderOutput out;
  // The shared encoder reports a single time for its work, so it is booked as encode time and
  // mel_ms stays 0.
  out.encode_ms = encoded->ms;
  out.segments.push_back(PromptSegment::token_run(shared.audio_start));
  out.segments.push_back(PromptSegment::block(std::move(encoded->embeddings), encoded->rows));
  out.segments.push_back(PromptSegment::token_run(shared.audio_end));
  return out;
}

}  // namespace

// These are defaulted here, not in the header, because the header only forward-declares Session
// and a unique_ptr needs the complete type to destroy it.
OnnxEncoder::OnnxEncoder() = default;
OnnxEncoder::~OnnxEncoder() = default;
OnnxEncoder::OnnxEncoder(OnnxEncoder&&) noexcept = default;
OnnxEncoder& OnnxEncoder::operator=(OnnxEncoder&&) noexcept = default;

// 4294967296 ms becomes 4294967295 instead of wrapping to 0.
std::uint32_t saturate_ms(std::uint64_t ms) {
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(ms);
}

std::expected<EncoderOutput, QwenError> QwenEncoder::encode(std::span<const float> samples) {
  if (auto* onnx = std::get_if<OnnxEncoder>(&kind_)) return encode_onnx(*onnx, samples);
  if (auto* shared = std::get_if<SharedEncoderRef>(&kind_)) return encode_shared(*shared, samples);
  if (auto* mtmd = std::get_if<MtmdEncoder>(&kind_)) {
    auto out = mtmd->projector->encode_audio(samples);
    if (!out) return std::unexpected(QwenError::runtime("mtmd encoder: " + out.error()));
    out->mel_ms = 0;
    return std::move(*out);
  }
  // Only MovedEncoder is left at this point: the sessions now belong to another owner, so this
  // object can no longer encode.
  return std::unexpected(QwenError::not_ready("encoder moved to the cloud-only backend"));
}

// With a width of 1024, a block of 50 rows must hold 51200 floats. Output without embedding blocks
// is no error and gives zero rows.
std::expected<EncodedAudio, QwenError> collect_encoder_rows(const EncoderOutput& output, std::uint32_t width) {
  EncodedAudio audio;
  for (const PromptSegment& segment : output.segments) {
    if (segment.kind != PromptSegment::Kind::embeddings) continue;
    const std::uint64_t expected = static_cast<std::uint64_t>(segment.rows) * width;
    if (segment.embeddings.size() != expected || !all_finite(segment.embeddings)) {
      return std::unexpected(QwenError::runtime("encoder emitted " + std::to_string(segment.embeddings.size()) +
                                                " floats for " + std::to_string(segment.rows) + " tokens"));
    }
    // The sum is formed in 64 bits before audio.rows is touched, so the 32-bit counter cannot
    // wrap.
    if (static_cast<std::uint64_t>(audio.rows) + segment.rows > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(QwenError::runtime("encoder emitted more rows than fit in 32 bits"));
    }
    audio.embeddings.insert(audio.embeddings.end(), segment.embeddings.begin(), segment.embeddings.end());
    audio.rows += segment.rows;
  }
  audio.ms = saturate_ms(output.mel_ms + output.encode_ms);
  return audio;
}

std::expected<EncodedAudio, QwenError> StandaloneEncoder::encode(std::span<const float> samples) {
  // Held through the collecting step as well; concurrent callers wait here for their turn.
  std::lock_guard lock(lock_);
  auto out = encoder_.encode(samples);
  if (!out) return std::unexpected(out.error());
  return collect_encoder_rows(*out, width_);
}

}  // namespace kavrel::asr::qwen
