// The gateway's and the voice service's binary frames, byte for byte.

#include "engine/asr/qwen/wire.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

namespace kavrel::asr::qwen::wire {
namespace {

// Two lower-case digits per byte, high half first, so the expected texts below read in wire order.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Turns digit pairs into bytes. A single digit left at the end is ignored, and std::stoi throws on
// a pair that does not start with a hex digit.
Bytes unhex(std::string_view text) {
  Bytes out;
  // Comparing i + 1 with the size, instead of i with size - 1, keeps empty text from wrapping the
  // unsigned subtraction.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Reads a little-endian value; the caller must make sure that four bytes exist from the given
// offset. The top byte is widened to unsigned first, because a byte of 0x80 or more shifted by 24
// does not fit a signed int.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(RecognitionFrames, AudioUploadFrameBytes) {
  const std::int16_t samples[] = {1, -1, 32767, -32768};
  // Every byte of the three numbers is different, so a wrong byte order or two exchanged fields
  // would show in the text.
  const Bytes frame = encode_audio_frame(0x0102030405060708, 0x1112131415161718, 0x01020304, samples);
  EXPECT_EQ(hex(frame),
            "4b415043"            // "KAPC"
            "01" "00" "0000"      // version, flags, reserved
            "0807060504030201"    // upload tag
            "1817161514131211"    // upload key
            "04030201"            // first sample index
            "0100" "ffff" "ff7f" "0080");
  // Without samples the frame is still a complete header: 8 bytes plus 20 zero bytes, 28 in all.
  EXPECT_EQ(hex(encode_audio_frame(0, 0, 0, {})), "4b41504301000000" + std::string(40, '0'));
}

TEST(RecognitionFrames, AudioUploadCutIntoFrames) {
  // 70000 samples split into 32768 + 32768 + 4464.
  const std::vector<std::int16_t> samples(70000, 3);
  const struct {
    std::uint32_t start;
    std::vector<std::uint32_t> firsts;
  } rows[] = {
      {0, {0, 32768, 65536}},
      {4294967295u, {4294967295u, 32767, 65535}},  // wraps at 32 bits
  };
  for (const auto& r : rows) {
    const auto frames = audio_frames(9, 8, r.start, samples);
    ASSERT_EQ(frames.size(), 3u);
    const std::size_t counts[] = {32768, 32768, 4464};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(frames[i].size(), kAudioFrameHeaderBytes + 2 * counts[i]) << i;
      // Offset 24 holds the first sample index, after 8 bytes of preamble and two 8-byte numbers.
      // Starting at 4294967295, the second frame begins at 4294967295 + 32768, which is 32767
      // modulo 2^32.
      EXPECT_EQ(u32_at(frames[i], 24), r.firsts[i]) << i;
    }
  }
  // No samples means no frames at all, whereas encode_audio_frame turns the same input into a bare
  // header.
  EXPECT_TRUE(audio_frames(1, 2, 3, {}).empty());
}

TEST(RecognitionFrames, EncoderOutputRequestBytes) {
  const std::int16_t languages[] = {0, 5};
  // Five values at width 2 make two whole rows, so 0.1 is left out. 65504 is the largest finite
  // half float, 0x7bff.
  const float values[] = {1.0f, -2.0f, 0.5f, 65504.0f, 0.1f};
  EXPECT_EQ(hex(encode_embedding_frame(true, 7, 3, 2, 0xAABBCCDDEEFF0011, languages, values, 2)),
            "4b415352"            // "KASR"
            "01" "07" "0200"      // version, flags (final | rows | languages), 2 rows
            "0700000000000000"    // request number
            "0300000000000000"    // stream
            "0200000000000000"    // attempt
            "1100ffeeddccbbaa"    // biasing hash
            "0200" "0000" "0500"  // 2 language indices
            "003c" "00c0" "0038" "ff7b");  // half floats; the partial third row is dropped

  // The contents do not matter here, only how ten values divide into rows: width 4 gives 2 rows
  // and drops two values, width 0 counts as 1 and gives 10, width 11 gives none. The rows flag (2)
  // stays set even with 0 rows.
  const float ten[10] = {};
  const struct {
    const char* name;
    bool final;
    std::vector<std::int16_t> languages;
    std::size_t width;
    std::uint8_t flags;
    std::uint16_t rows;
  } shapes[] = {
      {"width 4", false, {}, 4, 2, 2},
      {"width 0 is 1", true, {}, 0, 3, 10},
      {"width 1", false, {1}, 1, 6, 10},
      {"width above the values", true, {1, 2}, 11, 7, 0},
  };
  for (const auto& s : shapes) {
    const Bytes f = encode_embedding_frame(s.final, 1, 1, 1, 0, s.languages, ten, s.width);
    EXPECT_EQ(f[5], s.flags) << s.name;
    EXPECT_EQ(f[6] | (f[7] << 8), s.rows) << s.name;
    // The max repeats the rule that width 0 counts as 1; without it that row would expect no
    // payload.
    EXPECT_EQ(f.size(), kRequestHeaderBytes + 2 * s.languages.size() + 2 * s.rows * std::max<std::size_t>(s.width, 1))
        << s.name;
  }
}

TEST(RecognitionFrames, CountsBeyondSixteenBitsAreCutToTheField) {
  // 65536 rows of width 1 would not fit the row count: the frame carries 65535 and says so.
  const std::vector<float> values(65536, 0.0f);
  const std::vector<std::int16_t> languages(65536, 1);
  const Bytes f = encode_embedding_frame(false, 1, 1, 1, 0, languages, values, 1);
  EXPECT_EQ(f[6] | (f[7] << 8), 0xFFFF);
  // The language count sits at offset 40, after the fixed fields, and is capped like the row
  // count.
  EXPECT_EQ(f[40] | (f[41] << 8), 0xFFFF);
  // The payloads are cut together with their counts. A reader that trusts the counts therefore
  // ends exactly at the end of the frame.
  EXPECT_EQ(f.size(), kRequestHeaderBytes + 2 * 65535 + 2 * 65535);
}

TEST(RecognitionFrames, UploadedAudioRequestBytes) {
  // 16000 samples are 0x3e80, sent low byte first as 803e0000.
  CloudAudioRequest r{.languages = {1}, .request_number = 9, .stream_id = 4, .attempt = 1, .biasing_hash = 0,
                      .audio_id = 0x55, .sample_count = 16000, .final = 1};
  EXPECT_EQ(hex(encode_cloud_audio_frame(r)),
            "4b415352"
            "01" "0d" "0000"      // flags: uploaded audio | languages | final; no rows
            "0900000000000000"
            "0400000000000000"
            "0100000000000000"
            "0000000000000000"
            "0100" "0100"         // one language index
            "5500000000000000"    // audio identifier
            "803e0000");          // sample count
  // The flags add up: 8 for uploaded audio in each row, 4 with languages and 1 when final, so 13
  // is all three. The rows flag (2) does not occur.
  const struct {
    std::vector<std::int16_t> languages;
    std::uint8_t final;
    std::uint8_t flags;
  } flags[] = {{{}, 0, 8}, {{}, 1, 9}, {{2}, 0, 12}, {{2}, 1, 13}};
  for (const auto& f : flags) {
    const Bytes b = encode_cloud_audio_frame({.languages = f.languages, .final = f.final});
    EXPECT_EQ(b[5], f.flags);
    // 54 is 40 bytes of fixed fields, 2 for the language count, 8 for the audio identifier and 4
    // for the sample count.
    EXPECT_EQ(b.size(), 54 + 2 * f.languages.size());
  }
}

TEST(RecognitionFrames, SynthesisAudioFrame) {
  const Bytes frame = unhex(
      "01" "01" "abcd"      // version, last, two bytes not read
      "05000000"            // sequence
      "2a00000000000001"    // request identifier
      "0080" "ff7f" "0000" "0100");
  const auto got = parse_audio_frame(frame);
  ASSERT_TRUE(got.has_value()) << got.error().fmt();
  // The identifier is little-endian: 2a comes first on the wire and is the lowest byte.
  EXPECT_EQ(got->request_id, 0x010000000000002aULL);
  EXPECT_EQ(got->sequence, 5u);
  EXPECT_TRUE(got->last);
  // Samples are divided by 32768, so -32768 becomes exactly -1 while 32767 stays just below 1.
  EXPECT_EQ(got->samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, std::ldexp(1.0f, -15)}));

  // Sixteen bytes are a whole header, and a frame without samples is valid.
  const auto header_only = parse_audio_frame(unhex("0100000000000000" "0000000000000000"));
  ASSERT_TRUE(header_only.has_value());
  EXPECT_TRUE(header_only->samples.empty());
  EXPECT_FALSE(header_only->last);

  const std::int16_t one[] = {1};
  // The rows also fix the order of the checks: header length, then version, then whole samples.
  // Fifteen bytes of 1 carry a good version but are refused for their length.
  const struct {
    const char* name;
    Bytes bytes;
    const char* shown;
  } bad[] = {
      {"empty", {}, "audio frame shorter than its header"},
      {"cut short", Bytes(15, 1), "audio frame shorter than its header"},
      {"version 2", unhex("0200000000000000" "0000000000000000"), "audio frame version 2"},
      {"version 0", Bytes(16, 0), "audio frame version 0"},
      // An upload frame is not a synthesis frame: its first byte 'K' is read as the version.
      {"another frame", encode_audio_frame(1, 2, 3, one), "audio frame version 75"},
      {"odd length", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, "audio frame payload is not whole s16 samples"},
      // The version is checked before the length.
      {"odd length, bad version", Bytes(17, 3), "audio frame version 3"},
  };
  for (const auto& b : bad) {
    const auto r = parse_audio_frame(b.bytes);
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().fmt(), b.shown) << b.name;
  }
}

TEST(RecognitionFrames, SampleAndHalfConversions) {
  // Input is limited to -1..1 and scaled by 32767, so -1 gives -32767 and -32768 is not reached;
  // NaN becomes 0.
  const struct {
    float x;
    std::int16_t s;
  } samples[] = {
      {0.0f, 0},          {1.0f, 32767},        {-1.0f, -32767},          {2.0f, 32767},    {-7.0f, -32767},
      {0.5f, 16384},      {-0.5f, -16384},  // 16383.5 rounds away from zero
      {1.0f / 32767.0f, 1}, {std::nanf(""), 0}, {-INFINITY, -32767},
  };
  for (const auto& c : samples) EXPECT_EQ(to_s16(c.x), c.s) << c.x;

  // Ties go to the even neighbour: 1 + 2^-11 lies midway between 0x3c00 and 0x3c01 and drops,
  // while 1 + 3 x 2^-11 lies between 0x3c01 and 0x3c02 and rises. 2^-24 is the smallest half float
  // above zero, and negative zero keeps its sign.
  const struct {
    float x;
    std::uint16_t half;
  } halves[] = {
      {1.0f, 0x3c00},  {-2.0f, 0xc000},          {65504.0f, 0x7bff}, {65520.0f, 0x7c00},  // rounds up to infinity
      {0.1f, 0x2e66},  {std::ldexp(1.0f, -24), 0x0001},               {std::ldexp(1.0f, -25), 0x0000},  // tie to even
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},  // tie to even (down)
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},  // tie to even (up)
      {-0.0f, 0x8000},
  };
  for (const auto& c : halves) EXPECT_EQ(to_half(c.x), c.half) << c.x;
}

TEST(RecognitionFrames, BiasingHash) {
  EXPECT_EQ(biasing_hash(""), 0u);
  // Blank text gives the fixed value 0 instead of the hash of its two characters.
  EXPECT_EQ(biasing_hash(" \t"), 0u);
  EXPECT_EQ(biasing_hash("a"), 0xaf63dc4c8601ec8cULL);  // FNV-1a 64 of "a"
  EXPECT_EQ(biasing_hash("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace kavrel::asr::qwen::wire
