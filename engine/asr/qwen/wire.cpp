/*
 * Builds and reads the binary frames byte by byte, so the layout does not depend on the machine's
 * byte order or on struct padding. Outgoing values pass through put, which appends to a growing
 * buffer, and incoming ones through get, which reads at fixed offsets. The encoders cut counts
 * down to what their 16-bit fields hold before writing the header, and the parser checks sizes
 * before it reads. Nothing here keeps state between calls.
 */
#include "engine/asr/qwen/wire.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/text/white_space.h"

namespace kavrel::asr::qwen::wire {
namespace {

constexpr std::size_t kMaxCount = 0xFFFF;

// Appends the low byte first: 0x1234 goes out as 34 12. The unsigned copy makes the shifts well
// defined for negative samples. The type argument sets the field's width, so an argument of
// another integer type needs an explicit T.
template <typename T>
void put(Bytes& out, T value) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    if constexpr (sizeof(T) > 1) u = static_cast<U>(u >> 8);
  }
}

// Starts at the highest byte and works down, so 34 12 reads back as 0x1234. There is no bounds
// check: the caller must ensure that at + sizeof(T) lies within the span.
template <typename T>
T get(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::make_unsigned_t<T> u = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) u = static_cast<std::make_unsigned_t<T>>((u << 8) | bytes[at + i]);
  return static_cast<T>(u);
}

void put_magic(Bytes& out, std::string_view magic) {
  for (const char c : magic) out.push_back(static_cast<std::uint8_t>(c));
}

// The common "KASR" header and the language indices.
void put_request_header(Bytes& out, std::uint8_t flags, std::uint16_t rows, std::uint64_t request_number,
                        std::uint64_t stream_id, std::uint64_t attempt, std::uint64_t hash,
                        std::span<const std::int16_t> languages) {
  // The fields add up to kRequestHeaderBytes: 4 + 1 + 1 + 2 + 4 x 8 + 2 = 42. A change here must
  // change that constant too. The language count is narrowed to 16 bits, so callers cut the list
  // first.
  put_magic(out, "KASR");
  put<std::uint8_t>(out, 1);
  put<std::uint8_t>(out, flags);
  put<std::uint16_t>(out, rows);
  put(out, request_number);
  put(out, stream_id);
  put(out, attempt);
  put(out, hash);
  put(out, static_cast<std::uint16_t>(languages.size()));
  for (const auto index : languages) put(out, index);
}

}  // namespace

std::int16_t to_s16(float x) {
  // Tested first because clamp passes a NaN through, and lround of it has no defined result.
  if (std::isnan(x)) return 0;
  // In double the product is exact, so only the final rounding decides a half.
  return static_cast<std::int16_t>(std::lround(static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 32767.0));
}

std::vector<std::int16_t> to_s16(std::span<const float> samples) {
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (const float x : samples) out.push_back(to_s16(x));
  return out;
}

std::uint64_t biasing_hash(std::string_view biasing_text) {
  if (kavrel::text::is_blank(biasing_text)) return 0;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : biasing_text) {
    // The cast to unsigned keeps a byte above 0x7F from being sign-extended and flipping the upper
    // bits of the hash.
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h < 2 ? 1 : h;
}

// Magnitudes from 65520 upward become infinity, as the largest finite half is 65504; 1.0 gives
// 0x3C00.
std::uint16_t to_half(float x) { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(x)); }

Bytes encode_audio_frame(std::uint64_t upload_tag, std::uint64_t upload_key, std::uint32_t first_sample,
                         std::span<const std::int16_t> samples) {
  Bytes out;
  out.reserve(kAudioFrameHeaderBytes + 2 * samples.size());
  put_magic(out, "KAPC");
  put<std::uint8_t>(out, 1);
  put<std::uint8_t>(out, 0);
  put<std::uint16_t>(out, 0);
  put(out, upload_tag);
  put(out, upload_key);
  put(out, first_sample);
  for (const auto s : samples) put(out, s);
  return out;
}

std::vector<Bytes> audio_frames(std::uint64_t upload_tag, std::uint64_t upload_key, std::uint32_t first_sample,
                                std::span<const std::int16_t> samples) {
  std::vector<Bytes> out;
  // 70000 samples starting at index 100 give frames of 32768, 32768 and 4464 samples, with first
  // indices 100, 32868 and 65636.
  for (std::size_t at = 0; at < samples.size(); at += kAudioFrameSamples) {
    const auto part = samples.subspan(at, std::min(kAudioFrameSamples, samples.size() - at));
    out.push_back(encode_audio_frame(upload_tag, upload_key, static_cast<std::uint32_t>(first_sample + at), part));
  }
  return out;
}

Bytes encode_embedding_frame(bool final, std::uint64_t request_number, std::uint64_t stream_id,
                             std::uint64_t attempt, std::uint64_t biasing_hash, std::span<const std::int16_t> languages,
                             std::span<const float> values, std::size_t width) {
  // Guards the division below. The width itself is not written to the frame, so the receiver has
  // to know it or work it out from the row count and the frame's length.
  width = std::max<std::size_t>(width, 1);
  const std::size_t rows = std::min(values.size() / width, kMaxCount);
  // Cut before the flag and the header are made, so both describe the same list; 65536 indices
  // would otherwise be counted as 0.
  languages = languages.first(std::min(languages.size(), kMaxCount));
  std::uint8_t flags = kFlagEncoderOutput;
  if (final) flags |= kFlagFinal;
  if (!languages.empty()) flags |= kFlagLanguages;
  Bytes out;
  out.reserve(kRequestHeaderBytes + 2 * languages.size() + 2 * rows * width);
  put_request_header(out, flags, static_cast<std::uint16_t>(rows), request_number, stream_id, attempt, biasing_hash,
                     languages);
  for (const float v : values.first(rows * width)) put(out, to_half(v));
  return out;
}

Bytes encode_cloud_audio_frame(const CloudAudioRequest& request) {
  const auto languages = std::span(request.languages).first(std::min(request.languages.size(), kMaxCount));
  auto flags = static_cast<std::uint8_t>(kFlagUploadedAudio | request.final);
  if (!languages.empty()) flags |= kFlagLanguages;
  Bytes out;
  // The extra 12 bytes are the 8-byte audio id and the 4-byte sample count, which take the place
  // of rows; the row count is therefore 0.
  out.reserve(kRequestHeaderBytes + 2 * languages.size() + 12);
  put_request_header(out, flags, 0, request.request_number, request.stream_id, request.attempt, request.biasing_hash,
                     languages);
  put(out, request.audio_id);
  put(out, request.sample_count);
  return out;
}

std::string FrameError::fmt() const {
  switch (kind) {
    case Kind::TooShort: return "audio frame shorter than its header";
    case Kind::BadVersion: return "audio frame version " + std::to_string(version);
    case Kind::OddPayload: return "audio frame payload is not whole s16 samples";
  }
  return "audio frame shorter than its header";
}

std::expected<SynthesisAudio, FrameError> parse_audio_frame(std::span<const std::uint8_t> bytes) {
  // Must come first, since the checks and reads below index into the header. A frame of exactly 16
  // bytes passes and yields no samples, yet can still carry the last flag.
  if (bytes.size() < kSynthesisHeaderBytes) return std::unexpected(FrameError{FrameError::Kind::TooShort});
  if (bytes[0] != 1) return std::unexpected(FrameError{FrameError::Kind::BadVersion, bytes[0]});
  // The header's length is even, so testing the whole frame tests the payload.
  if (bytes.size() % 2 != 0) return std::unexpected(FrameError{FrameError::Kind::OddPayload});
  SynthesisAudio out;
  out.last = (bytes[1] & 1) != 0;
  out.sequence = get<std::uint32_t>(bytes, 4);
  out.request_id = get<std::uint64_t>(bytes, 8);
  out.samples.reserve((bytes.size() - kSynthesisHeaderBytes) / 2);
  for (std::size_t at = kSynthesisHeaderBytes; at < bytes.size(); at += 2) {
    // Divides by 32768 while to_s16 multiplies by 32767: -32768 becomes exactly -1.0, and 32767
    // stays just below 1.0.
    out.samples.push_back(static_cast<float>(get<std::int16_t>(bytes, at)) / 32768.0f);
  }
  return out;
}

}  // namespace kavrel::asr::qwen::wire
