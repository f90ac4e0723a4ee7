#include "engine/pipeline/collect/dev_recorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/engine/pipeline/collect/wav_reader.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

platform::PathEnv env_with_data_home(std::optional<std::string> data_home) {
  platform::PathEnv env;
  env.getenv = [data_home](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data_home;
    return std::nullopt;
  };
  env.passwd_home = [] { return std::optional<std::string>(); };
  return env;
}

DevSessionMeta meta_of(std::string id, std::string start_time) {
  DevSessionMeta meta;
  meta.session_id = std::move(id);
  meta.start_time = std::move(start_time);
  return meta;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DevRecorder, SessionIdIsLocalTimeAndFourHexDigits) {
  const std::regex shape("[0-9]{8}_[0-9]{6}_[0-9a-f]{4}");
  for (int i = 0; i < 3; ++i) {
    const std::string id = dev_recorder::new_session_id();
    EXPECT_EQ(id.size(), 20u) << id;
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
  }
}

TEST(DevRecorder, RecordsBothTracksEventsAndTheSessionDescription) {
  auto tmp = testing::TempDir::create();
  ASSERT_TRUE(tmp);
  Clock::time_point now{};
  DevSessionMeta meta = meta_of("20250114_093015_0c4f", "2025-01-14 09:30:15");
  meta.mic_device = "USB mic";
  meta.target_language = "en";
  auto recorder = DevRecorder::start(meta, {env_with_data_home(tmp->path().string()), [&now] { return now; }});
  ASSERT_TRUE(recorder) << recorder.error();
  const auto folder = tmp->path() / "kavrel" / "dev" / "recordings" / "20250114_093015_0c4f";
  EXPECT_EQ((*recorder)->folder(), folder);

  const std::vector<float> mic_a = {0.5f, -0.5f, 1.0f};
  const std::vector<float> mic_b = {0.25f};
  const std::vector<float> game = {-1.0f, 0.1f};
  const std::vector<float> desk = {0.75f};
  (*recorder)->write_audio("mic", mic_a);
  (*recorder)->write_audio("game", game);  // every label but "mic" is the desktop track
  (*recorder)->write_audio("mic", {});     // queues nothing
  now += 1500ms;
  (*recorder)->send_event(DevEvent::asr_final("mic", "hello there", 0.5f, 120, std::nullopt));
  (*recorder)->write_audio("desktop", desk);
  (*recorder)->write_audio("mic", mic_b);
  (*recorder)->send_event(DevEvent::mt_result("desktop", "hola", "hello", 80));
  (*recorder)->send_event(DevEvent::rate_limited("game"));

  now = Clock::time_point{} + 12340ms;
  testing::CapturedLog log(log::Level::info);
  auto finished = (*recorder)->finish();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(*finished, folder);
  (*recorder)->write_audio("mic", mic_a);  // after the finish: dropped

  auto mic = testing::parse_wav(testing::file_bytes(folder / "mic.wav"));
  ASSERT_TRUE(mic);
  EXPECT_EQ(*mic, (std::vector<std::int16_t>{16383, -16383, 32767, 8191}));
  auto desktop = testing::parse_wav(testing::file_bytes(folder / "desktop.wav"));
  ASSERT_TRUE(desktop);
  EXPECT_EQ(*desktop, (std::vector<std::int16_t>{-32767, 3276, 24575}));

  const auto events = lines_of(folder / "events.jsonl");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            R"({"t_ms":1500,"type":"asr_final","stream":"mic","text":"hello there","confidence":0.5,"latency_ms":120})");
  EXPECT_EQ(events[1],
            R"({"t_ms":1500,"type":"mt_result","stream":"desktop","source":"hola","translated":"hello","latency_ms":80})");
  EXPECT_EQ(events[2], R"({"t_ms":1500,"type":"rate_limited","stream":"game"})");

  const auto session = lines_of(folder / "session.json");
  ASSERT_EQ(session.size(), 1u);
  const auto doc = nlohmann::ordered_json::parse(session[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "start_time", "end_time", "duration_secs", "mic_device",
                                            "desktop_device", "native_language", "target_language", "asr_model",
                                            "game_name", "sample_rate"}));
  EXPECT_EQ(doc["session_id"], "20250114_093015_0c4f");
  EXPECT_EQ(doc["mic_device"], "USB mic");
  EXPECT_TRUE(doc["desktop_device"].is_null());
  EXPECT_DOUBLE_EQ(doc["duration_secs"].get<double>(), 12.34);
  EXPECT_EQ(doc["sample_rate"], 16000);
  EXPECT_TRUE(std::regex_match(doc["end_time"].get<std::string>(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));

  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[DEV-REC] Recording stopped: " + folder.string() + " (12.3s)"), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("hello"), std::string::npos);  // no recognised text in the log
}

TEST(DevRecorder, EventLinesCarryEachKindsKeys) {
  const std::pair<DevEvent, const char*> cases[] = {
      {DevEvent::asr_trigger("mic", "vad_silence", 1200, 400),
       R"({"t_ms":0,"type":"asr_trigger","stream":"mic","trigger":"vad_silence","speech_duration_ms":1200,"silence_duration_ms":400})"},
      {DevEvent::asr_partial("game", "hel", std::nullopt), R"({"t_ms":0,"type":"asr_partial","stream":"game","text":"hel"})"},
      {DevEvent::asr_final("mic", "hello", std::nullopt, 90, "zipformer"),
       R"({"t_ms":0,"type":"asr_final","stream":"mic","text":"hello","latency_ms":90,"model":"zipformer"})"},
      {DevEvent::mt_skipped("desktop", "same_language"),
       R"({"t_ms":0,"type":"mt_skipped","stream":"desktop","reason":"same_language"})"},
      {DevEvent::stale_partial_filtered("mic", "he", "prefix_stripped"),
       R"({"t_ms":0,"type":"stale_partial_filtered","stream":"mic","text":"he","reason":"prefix_stripped"})"},
      {DevEvent::npc_check("game", true, 0.25f, 14),
       R"({"t_ms":0,"type":"npc_check","stream":"game","is_npc":true,"score":0.25,"check_ms":14})"},
      {DevEvent::npc_cached_skip("game", "halt"), R"({"t_ms":0,"type":"npc_cached_skip","stream":"game","text":"halt"})"},
      {DevEvent::mt_live_tail("mic", "spawn", 3, 12, 640),
       R"({"t_ms":0,"type":"mt_live_tail","stream":"mic","phase":"spawn","seg_id":3,"chars":12,"gap_ms":640})"},
      {DevEvent::mt_live_tail("desktop", "result", 3, std::nullopt, std::nullopt),
       R"({"t_ms":0,"type":"mt_live_tail","stream":"desktop","phase":"result","seg_id":3})"},
  };
  for (const auto& [event, want] : cases) {
    auto line = json::to_text(event);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, want);
  }
}

TEST(DevRecorder, StartFailuresNameWhatFailed) {
  auto tmp = testing::TempDir::create();
  ASSERT_TRUE(tmp);
  const DevSessionMeta meta = meta_of("20250114_093015_0c4f", "t");

  auto no_home = DevRecorder::start(meta, {env_with_data_home(std::nullopt), {}});
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "Could not determine data directory");

  std::ofstream(tmp->path() / "plain-file") << "x";
  auto blocked = DevRecorder::start(meta, {env_with_data_home((tmp->path() / "plain-file").string()), {}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create session dir: ")) << blocked.error();

  // A folder where the microphone file should be.
  const auto folder = tmp->path() / "kavrel" / "dev" / "recordings" / meta.session_id;
  std::filesystem::create_directories(folder / "mic.wav");
  auto no_mic = DevRecorder::start(meta, {env_with_data_home(tmp->path().string()), {}});
  ASSERT_FALSE(no_mic);
  EXPECT_TRUE(no_mic.error().starts_with("Failed to create mic.wav: ")) << no_mic.error();
}

TEST(DevRecorder, DroppingARecorderFinishesIt) {
  auto tmp = testing::TempDir::create();
  ASSERT_TRUE(tmp);
  std::filesystem::path folder;
  {
    auto recorder = DevRecorder::start(meta_of("s", "t"),
                                       {env_with_data_home(tmp->path().string()), {}});
    ASSERT_TRUE(recorder) << recorder.error();
    folder = (*recorder)->folder();
    const std::vector<float> chunk(1600, 0.5f);
    for (int i = 0; i < 10; ++i) (*recorder)->write_audio("mic", chunk);
  }
  auto mic = testing::parse_wav(testing::file_bytes(folder / "mic.wav"));
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->size(), 16000u);
  EXPECT_TRUE(std::filesystem::exists(folder / "session.json"));
}

}  // namespace
}  // namespace kavrel::audio
