// Two pure parts of the screen-recognition operations: the preview of
// recognised lines, and the pixel size an encoded image's header declares.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ops/handlers/ocr.h"

namespace kavrel::ops {
namespace {

kavrel::ocr::OcrLine line(std::string text) { return {std::move(text), std::nullopt, 0.9F}; }

TEST(OcrPreview, CountsEveryNonBlankLineAndKeepsTheFirstFiveCut) {
  std::vector<kavrel::ocr::OcrLine> lines;
  for (int i = 1; i <= 8; ++i) lines.push_back(line("  line " + std::to_string(i) + " "));
  lines.insert(lines.begin() + 2, line(" \t\u3000"));  // blank (an ideographic space too)
  auto preview = ocr_auto::preview_of(lines);
  EXPECT_TRUE(preview.available);
  EXPECT_EQ(preview.line_count, 8U);
  EXPECT_EQ(preview.lines, (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4", "line 5"}));

  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "한";
  // The limit is 120 characters, not bytes: `wide` is 360 bytes and stays whole, while `wide +
  // "!"` is 121 characters and loses only its last one.
  preview = ocr_auto::preview_of({line(std::string(300, 'x')), line(wide), line(wide + "!")});
  ASSERT_EQ(preview.lines.size(), 3U);
  EXPECT_EQ(preview.lines[0], std::string(120, 'x'));
  EXPECT_EQ(preview.lines[1], wide);  // 120 characters of three bytes each: whole
  EXPECT_EQ(preview.lines[2], wide);

  // No lines at all is still an available preview with a count of zero, not an unavailable one.
  preview = ocr_auto::preview_of({});
  EXPECT_TRUE(preview.available);
  EXPECT_EQ(preview.line_count, 0U);
  EXPECT_TRUE(preview.lines.empty());
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(OcrImageHeader, DeclaredSizes) {
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NUL bytes, which a plain C string would stop at. Width is
  // 0x0320 = 800 and height 0x012c = 300, both big-endian. The first 20 bytes end right after the
  // width, so the shortened case has no height to read.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x03\x20\0\0\x01\x2c\x08\x02\0\0\0"s;
  // A JPEG with an APP0 segment, then a baseline frame header of 640 x 480.
  const std::string jpeg = "\xFF\xD8\xFF\xE0\0\x04\0\0\xFF\xC0\0\x11\x08\x01\xE0\x02\x80\x03"s + std::string(12, '\0');
  // A JPEG frame header stores height before width: here 0, then 0x0010 = 16.
  const std::string progressive = "\xFF\xD8\xFF\xC2\0\x11\x08\0\0\0\x10\x03"s + std::string(9, '\0');
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  };
  const std::vector<Case> cases = {
      {"png", png, std::pair<std::uint64_t, std::uint64_t>{800, 300}},
      {"png cut short", png.substr(0, 20), std::nullopt},
      {"jpeg after a segment", jpeg, std::pair<std::uint64_t, std::uint64_t>{640, 480}},
      {"progressive jpeg of no height", progressive, std::pair<std::uint64_t, std::uint64_t>{16, 0}},
      {"jpeg whose segment runs past the end", "\xFF\xD8\xFF\xE0\xFF\xFF"s, std::nullopt},
      {"jpeg scan before any frame", "\xFF\xD8\xFF\xDA\0\x02"s, std::nullopt},
      {"text", "hello world, no image here", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = ocr::declared_image_size(bytes(c.data));
    // This must be an ASSERT: once both sides agree, a set `size` guarantees that `c.size` may be
    // dereferenced too.
    ASSERT_EQ(size.has_value(), c.size.has_value());
    if (size) {
      EXPECT_EQ(size->width, c.size->first);
      EXPECT_EQ(size->height, c.size->second);
    }
  }
  // A zero height is still a declared size, so the header reader returns 16x0 and it is the check
  // that refuses it. Bytes that declare no size pass the check.
  const auto refused = ocr::check_declared_size(bytes(progressive));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the image is empty (16x0)");
  EXPECT_TRUE(ocr::check_declared_size(bytes(png)));
  EXPECT_TRUE(ocr::check_declared_size(bytes("not an image")));  // left to the decoder
}

}  // namespace
}  // namespace kavrel::ops
