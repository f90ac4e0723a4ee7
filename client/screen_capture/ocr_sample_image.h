#pragma once
// The pixel and line work on an OCR sample before it is stored: speaker
// names painted out of chat-region images and cut from their lines, the chat
// region blacked out of a window thumbnail, the sample's line records, and
// the size-limited encodings (PNG for chat regions, JPEG for thumbnails).
// Pure apart from painting into the image given; nothing here logs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/records/ocr_sample_records.h"
#include "client/screen_capture/frozen.h"
#include "core/contract/ocr_records.h"

namespace kavrel::client::screen_capture::sample {

using ops::records::TrackedLine;

inline constexpr std::uint32_t kRegionMaxSide = 1600;
inline constexpr std::size_t kRegionMaxBytes = 3'145'728;
inline constexpr std::uint32_t kThumbnailMaxWidth = 384;

// The share of the line's width its sender prefix takes (0..1, with a
// margin) and the text after the prefix; none without a sender prefix.
std::optional<std::pair<float, std::string>> speaker_span(std::string_view text);

// Paints each line's sender prefix black and leaves the line with the rest
// of its text, its outline narrowed to that rest. "speaker line without
// geometry" when a line with a prefix has no usable outline.
std::expected<void, std::string> redact_speakers(RgbImage& image, std::vector<TrackedLine>& lines);

// Blacks out the chat region in a thumbnail of `clip`; the share of the
// image left visible.
std::expected<float, std::string> redact_window(RgbImage& image, const ScreenRect& clip, const ScreenRect& chat_region);

// The sample's line records, outlines multiplied by `scale`.
std::vector<SampleLine> sample_lines(std::span<const TrackedLine> lines, float scale);

struct EncodedRegion {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0F;  // encoded width / input width
};
// At most 1600 pixels on the longer side and 3 MiB, shrinking by 0.8 per try (five tries).
std::expected<EncodedRegion, std::string> encode_region(const RgbImage& image);

struct EncodedThumbnail {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// At most 384 pixels wide and a quarter of the frame; baseline JPEG, quality 70, no chroma subsampling.
std::expected<EncodedThumbnail, std::string> encode_thumbnail(const RgbImage& image);

// A copy when `factor` is 1 or more or the size would not change.
RgbImage downscale(const RgbImage& image, float factor);

// `rect` in fractions of `reference`: position clamped to 0..1, size at most 1, 4 decimals.
NormRect normalize(const ScreenRect& rect, const ScreenRect& reference);

}  // namespace kavrel::client::screen_capture::sample
