#include "engine/audio/clips/event_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "core/log/log.h"
#include "tests/engine/audio/clips/wav_reader.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace {

namespace dr = kavrel::audio::dev_recorder;
using Clock = std::chrono::steady_clock;

TEST(DevRecording, SampleConversion) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{1.0F, 32767},     {-1.0F, -32767}, {-1.5F, -32768}, {1.5F, 32767},
                        {0.99999F, 32766}, {0.0F, 0},       {-0.5F, -16383}, {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(dr::recording_sample(c.in), c.out) << c.in;
}

TEST(DevRecording, EventLines) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    dr::DevEvent event;
    const char* line;
  };
  const Case cases[] = {
      {dr::VadEvent{"mic", true, 0.5F}, R"({"t_ms":12,"type":"vad","stream":"mic","is_speech":true,"probability":0.5})"},
      {dr::VadEvent{"mic", false, nan}, R"({"t_ms":12,"type":"vad","stream":"mic","is_speech":false,"probability":null})"},
      {dr::AsrFinalEvent{"desktop", "hi \"you\"", std::nullopt, 40, std::nullopt},
       R"({"t_ms":12,"type":"asr_final","stream":"desktop","text":"hi \"you\"","confidence":null,"latency_ms":40})"},
      {dr::AsrFinalEvent{"mic", "x", 0.75F, 5, "zipformer"},
       R"({"t_ms":12,"type":"asr_final","stream":"mic","text":"x","confidence":0.75,"latency_ms":5,"model":"zipformer"})"},
      {dr::MtLiveTailEvent{"mic", "commit", 3, std::nullopt, std::nullopt, std::nullopt},
       R"({"t_ms":12,"type":"mt_live_tail","stream":"mic","phase":"commit","seg_id":3})"},
      {dr::MtLiveTailEvent{"mic", "draft", 3, 10, std::nullopt, 99},
       R"({"t_ms":12,"type":"mt_live_tail","stream":"mic","phase":"draft","seg_id":3,"chars":10,"latency_ms":99})"},
      {dr::AsrTriggerEvent{"mic", "silence", 1200, 300},
       R"({"t_ms":12,"type":"asr_trigger","stream":"mic","trigger":"silence","speech_duration_ms":1200,"silence_duration_ms":300})"},
      {dr::NpcCheckEvent{"desktop", true, 0.25F, 8},
       R"({"t_ms":12,"type":"npc_check","stream":"desktop","is_npc":true,"confidence":0.25,"latency_ms":8})"},
      {dr::MtResultEvent{"mic", "a", "b", 1}, R"({"t_ms":12,"type":"mt_result","stream":"mic","source":"a","translated":"b","latency_ms":1})"},
      {dr::MtSkippedEvent{"mic", "same"}, R"({"t_ms":12,"type":"mt_skipped","stream":"mic","reason":"same"})"},
  };
  for (const Case& c : cases) {
    auto line = dr::event_line(c.event, 12);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, std::string(c.line) + "\n");
  }
}

struct Recording {
  kavrel::testing::TempDir dir;
  dr::EventWriterState state;
};

Recording make_recording(const std::filesystem::path& mic_path = {}) {
  auto dir = kavrel::testing::TempDir::create();
  EXPECT_TRUE(dir.has_value());
  auto mic = dr::WavFileWriter::create(mic_path.empty() ? dir->path() / "mic.wav" : mic_path, 16000, 1);
  auto desktop = dr::WavFileWriter::create(dir->path() / "desktop.wav", 16000, 1);
  EXPECT_TRUE(mic.has_value() && desktop.has_value());
  auto recording = std::make_shared<dr::RecordingState>();
  recording->started = Clock::time_point{} + std::chrono::seconds(100);
  dr::EventWriterState state{std::move(*mic), std::move(*desktop), dr::open_event_log(dir->path() / "events.jsonl"),
                             recording, nullptr};
  return {std::move(*dir), std::move(state)};
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether the writer ends on a stop message or because every sender went away, it writes
// the lanes and events in order and leaves two valid WAV files.
TEST(DevRecording, WriterFinalizesOnStopAndOnLostSenders) {
  for (const bool by_stop : {true, false}) {
    Recording rec = make_recording();
    // The clock reads 1.5 s after the start, then a time before the start.
    auto times = std::make_shared<std::vector<Clock::time_point>>(
        std::vector{rec.state.recording->started + std::chrono::milliseconds(1500), Clock::time_point{}});
    rec.state.now = [times] {
      auto t = times->front();
      if (times->size() > 1) times->erase(times->begin());
      return t;
    };
    kavrel::testing::CapturedLog log(kavrel::log::Level::info);
    auto [tx, rx] = kavrel::runtime::unbounded_channel<dr::WriterMessage>();
    std::thread writer(dr::event_writer, std::move(rec.state), std::move(rx));

    std::vector<float> mic(20000);  // more than one buffered chunk
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<float>(i % 200) / 200.0F - 0.5F;
    ASSERT_TRUE(tx.send(dr::AudioMessage{dr::Lane::Mic, mic}).has_value());
    ASSERT_TRUE(tx.send(dr::DevEvent{dr::MtSkippedEvent{"mic", "one"}}).has_value());
    ASSERT_TRUE(tx.send(dr::AudioMessage{dr::Lane::Desktop, {1.0F, -1.5F, 0.25F}}).has_value());
    ASSERT_TRUE(tx.send(dr::DevEvent{dr::MtSkippedEvent{"desktop", "two"}}).has_value());
    ASSERT_TRUE(tx.send(dr::AudioMessage{dr::Lane::Mic, {0.5F}}).has_value());
    if (by_stop) {
      ASSERT_TRUE(tx.send(dr::StopMessage{}).has_value());
    } else {
      auto gone = std::move(tx);
    }
    writer.join();

    const auto d = rec.dir.path();
    EXPECT_EQ(kavrel::testing::sox_format(d / "mic.wav"), "16000 1 16 20001") << by_stop;
    auto mic_back = kavrel::testing::sox_samples(d / "mic.wav");
    ASSERT_EQ(mic_back.size(), 20001u);
    for (std::size_t i = 0; i < mic.size(); ++i) ASSERT_EQ(mic_back[i], dr::recording_sample(mic[i])) << i;
    EXPECT_EQ(mic_back.back(), 16383);
    EXPECT_EQ(kavrel::testing::sox_samples(d / "desktop.wav"), (std::vector<std::int16_t>{32767, -32768, 8191}));
    EXPECT_EQ(read_text(d / "events.jsonl"),
              "{\"t_ms\":1500,\"type\":\"mt_skipped\",\"stream\":\"mic\",\"reason\":\"one\"}\n"
              "{\"t_ms\":0,\"type\":\"mt_skipped\",\"stream\":\"desktop\",\"reason\":\"two\"}\n");
    EXPECT_TRUE(log.contains("[DEV-REC] Writer thread exiting"));
  }
}

// A lane whose file cannot take data loses the failing block only, warns once per block,
// and its finalization failure is logged; the other lane and the events are unharmed.
TEST(DevRecording, WriteErrorsCostTheBlockOnly) {
  Recording rec = make_recording("/dev/full");
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  auto [tx, rx] = kavrel::runtime::unbounded_channel<dr::WriterMessage>();
  std::thread writer(dr::event_writer, std::move(rec.state), std::move(rx));
  const std::vector<float> big(20000, 0.1F);
  ASSERT_TRUE(tx.send(dr::AudioMessage{dr::Lane::Mic, big}).has_value());
  ASSERT_TRUE(tx.send(dr::AudioMessage{dr::Lane::Mic, big}).has_value());
  ASSERT_TRUE(tx.send(dr::AudioMessage{dr::Lane::Desktop, {0.5F}}).has_value());
  ASSERT_TRUE(tx.send(dr::DevEvent{dr::NpcCachedSkipEvent{"mic", "t"}}).has_value());
  ASSERT_TRUE(tx.send(dr::StopMessage{}).has_value());
  writer.join();

  std::size_t write_warnings = 0;
  for (const auto& line : log.snapshot())
    if (line.find("[DEV-REC] WAV write error: ") != std::string::npos) ++write_warnings;
  EXPECT_EQ(write_warnings, 2u);
  EXPECT_TRUE(log.contains("[DEV-REC] Failed to finalize mic.wav: "));
  EXPECT_FALSE(log.contains("Failed to finalize desktop.wav"));
  EXPECT_TRUE(log.contains("[DEV-REC] Writer thread exiting"));
  EXPECT_EQ(kavrel::testing::sox_samples(rec.dir.path() / "desktop.wav"), (std::vector<std::int16_t>{16383}));
  EXPECT_NE(read_text(rec.dir.path() / "events.jsonl").find("\"type\":\"npc_cached_skip\""), std::string::npos);
}

}  // namespace
