/*
 * Checks how a finished utterance becomes the record a sink receives: which samples survive the
 * limit, what times they carry, which source name they get and how they are encoded. The timing
 * test goes through deliver_task into a RecordingSink, while the other two call build_record
 * directly and need no sink. The tail's expected bytes come from pcm16_bytes, so the literal byte
 * values are pinned by the last test alone.
 */
#include "engine/audio/clips/utterance_audio.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/audio/clips/wav.h"

namespace {

namespace ua = kavrel::audio::utterance_audio;

class RecordingSink final : public ua::UtteranceSink {
 public:
  void audio(ua::UtteranceAudioRecord record) override { records.push_back(std::move(record)); }
  std::vector<ua::UtteranceAudioRecord> records;
};

std::vector<float> ramp(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(i % 1000) / 1000.0F;
  return s;
}

TEST(UtteranceAudio, SendsTheTailWithItsTiming) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::size_t max;
    std::uint64_t earliest;
    std::uint64_t end;
    std::size_t sent;
    std::uint64_t start;
  };
  // Times follow from 16 samples per ms. 48000 samples cut to 32000 last 2000 ms, so the start is
  // 10000 - 2000 = 8000, unless the earliest start is later, as 9000 is. 3000 ms of audio ending
  // at 1000 must start at 0, not wrap around in unsigned arithmetic.
  const Case cases[] = {
      {"limit cuts the head; earliest start wins", 48000, 32000, 9000, 10000, 32000, 9000},
      {"end minus duration wins", 48000, 32000, 1000, 10000, 32000, 8000},
      {"fewer than the limit: all of it", 800, 32000, 0, 5000, 800, 4950},
      {"duration past the end reads 0", 48000, 48000, 0, 1000, 48000, 0},
      {"no samples", 0, 32000, 7, 100, 0, 100},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    const std::vector<float> samples = ramp(c.samples);
    ua::deliver_task({"u-1", samples, c.max, 0, c.earliest, c.end}, sink);
    // The records are read without any wait, so delivery has to be complete when deliver_task
    // returns. An utterance with no samples still yields one record.
    ASSERT_EQ(sink->records.size(), 1u) << c.name;
    const auto& r = sink->records[0];
    EXPECT_EQ(r.pcm.size(), 2 * c.sent) << c.name;
    EXPECT_EQ(r.start_ms, c.start) << c.name;
    EXPECT_EQ(r.end_ms, c.end) << c.name;
    EXPECT_EQ(r.utterance_id, "u-1");
    // The bytes are the last `sent` samples, little-endian.
    const std::vector<float> tail(samples.end() - static_cast<std::ptrdiff_t>(c.sent), samples.end());
    EXPECT_EQ(r.pcm, kavrel::audio::wav::pcm16_bytes(tail)) << c.name;
  }
}

TEST(UtteranceAudio, StreamZeroIsTheMicrophoneEveryOtherTheDesktop) {
  struct Case {
    std::uint32_t stream;
    const char* source;
  };
  for (const Case& c : {Case{0, "microphone"}, Case{1, "desktop"}, Case{2, "desktop"}, Case{4000000000u, "desktop"}}) {
    auto record = ua::build_record({"u", {0.25F}, 10, c.stream, 0, 10});
    EXPECT_EQ(record.source, c.source) << c.stream;
    EXPECT_EQ(record.stream_id, c.stream);
  }
}

TEST(UtteranceAudio, PcmIsSigned16LittleEndianWithoutMinimum) {
  // 1.5 clamps to 32767 (FF 7F) and -1.5 to -32767 (01 80), so -32768 is not produced. 0.5 scales
  // to 16383.5 and is cut to 16383 (FF 3F).
  auto record = ua::build_record({"u", {1.5F, -1.5F, 0.5F}, 10, 0, 0, 10});
  EXPECT_EQ(record.pcm, (std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F}));
}

}  // namespace
