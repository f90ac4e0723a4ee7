/*
 * Builds a complete result loop whose surroundings a test can inspect and steer. `Harness` wires
 * the loop to the doubles; a test feeds it messages made by `result`, and each double appends what
 * reaches it to a public list, in call order. Settings and clocks are held through shared
 * pointers, so a test can change them after construction, between two messages. `recorded()`
 * closes the recording and parses it back, so it belongs after the last message to be checked.
 */
#pragma once
// Doubles around the result loop: a host sink that keeps what it gets, later
// stages that note their calls, a manual clock; the developer recorder is a
// real one writing into a temporary folder.

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/language/lang_mismatch.h"
#include "engine/pipeline/loop/result_loop.h"
#include "platform/paths/paths.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::pipeline::loop::testing {

struct Emitted {
  std::string name;
  json::Value payload;
};

class KeptEvents final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    list.push_back({std::string(name), payload});
  }
  // Returns copies, so a list taken earlier does not grow when more events arrive.
  std::vector<json::Value> named(std::string_view name) const {
    std::vector<json::Value> out;
    for (const auto& e : list)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<Emitted> list;
};

// A developer recorder in a fresh temporary folder.
inline std::shared_ptr<audio::DevRecorder> start_recorder(const kavrel::testing::TempDir& dir) {
  platform::PathEnv env;
  // Answers one variable and denies the rest; with no passwd home either, this environment never
  // names the real user's home. The path is captured by value, so the lambda does not depend on
  // `dir`.
  env.getenv = [home = dir.path().string()](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return home;
    return std::nullopt;
  };
  env.passwd_home = [] { return std::optional<std::string>(); };
  audio::DevSessionMeta meta;
  meta.session_id = "loop";
  auto started = audio::DevRecorder::start(meta, {env, {}});
  // Throws because gtest's fatal assertions need a function that returns void.
  if (!started) throw std::runtime_error(started.error());
  return std::move(*started);
}

class NotedStages final : public LaterStages {
 public:
  void record_only(const AsrStreamMessage& m, bool) override { calls.push_back("record_only " + m.text); }
  void finalize_marker(const AsrStreamMessage& m, bool had) override {
    calls.push_back("finalize " + std::to_string(m.stream) + (had ? " open" : " none"));
    // Tests for presence, not content: an empty held-back text on stream 1 is still noted as "1 ".
    if (m.gated_text) held.push_back(std::to_string(m.stream) + " " + *m.gated_text);
  }
  void gated_interim(const AsrStreamMessage& m) override { calls.push_back("gated " + m.gated_text.value_or("")); }
  void drop_live_tail(std::uint32_t stream) override { calls.push_back("drop_tail " + std::to_string(stream)); }
  void process(const AsrStreamMessage& m, const ResultContext& ctx) override {
    calls.push_back("process " + m.text);
    // Contexts are added by `process` alone, so entry 0 belongs to the first processed message,
    // not to the first call noted.
    contexts.push_back(ctx);
  }
  void abort_jobs() override { calls.push_back("abort_jobs"); }
  std::vector<std::string> calls;
  // "S TEXT" of each final marker that carried held-back text.
  std::vector<std::string> held;
  std::vector<ResultContext> contexts;
};

class NotedVoiceOut final : public VoiceOutLink {
 public:
  struct Submitted {
    std::string id;
    std::string text;
    std::optional<std::string> detected;
    std::optional<std::string> target;
  };
  void submit_final(const std::string& id, const std::string& text, const std::optional<std::string>& detected,
                    const std::optional<std::string>& target) override {
    submitted.push_back({id, text, detected, target});
  }
  void stop() override { ++stops; }
  std::vector<Submitted> submitted;
  int stops = 0;
};

inline constexpr std::uint64_t kWallStart = 1'700'000'000'000;

// A loop over the doubles; the wall clock reads `wall` and moves only when told.
// The speech measurements the loop reports, as "stream:speech_ms".
class KeptSpeech final : public SpeechMetrics {
 public:
  void asr_speech(std::uint32_t stream, std::uint32_t speech_ms) override {
    calls.push_back(std::to_string(stream) + ":" + std::to_string(speech_ms));
  }
  std::vector<std::string> calls;
};

struct Harness {
  // Without a host the sink is still there but not connected, so a test can check that it stayed
  // empty.
  explicit Harness(bool with_host = true) {
    lang_mismatch::reset();  // the watch is process-wide: each harness starts a session
    languages->native = "en";
    languages->partner = "ja";
    recorder_slot->set(recorder);
    LoopInputs in;
    if (with_host) in.host = sink;
    in.languages = languages;
    in.mismatch = mismatch;
    in.recorder = recorder_slot;
    // This lambda and the wall clock's hold `this`, so a harness must stay at the address where it
    // was built.
    in.start_voice_out = [this] { return voice_out; };
    in.later = later;
    in.metrics = speech;
    in.time = time;
    in.wall_ms = [this] { return *wall; };
    loop = std::make_unique<ResultLoop>(std::move(in));
  }

  // Finishes the recording and reads back its events.jsonl; nothing sent
  // afterwards is recorded.
  std::vector<audio::DevEvent> recorded() const {
    auto folder = recorder->finish();
    if (!folder) throw std::runtime_error(folder.error());
    std::vector<audio::DevEvent> events;
    std::ifstream in(*folder / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto event = json::from_text<audio::DevEvent>(line);
      // A line that cannot be parsed stops the test instead of being skipped, so a short list
      // cannot pass as complete.
      if (!event) throw std::runtime_error("unreadable event line: " + line);
      events.push_back(std::move(*event));
    }
    return events;
  }

  void advance(std::uint64_t ms) {
    *wall += ms;
    // Both clocks move by the same amount, so ages measured on the monotonic clock agree with
    // wall-clock stamps.
    time->advance(std::chrono::milliseconds(ms));
  }

  std::shared_ptr<KeptEvents> sink = std::make_shared<KeptEvents>();
  std::shared_ptr<KeptSpeech> speech = std::make_shared<KeptSpeech>();
  std::shared_ptr<LanguageSettings> languages = std::make_shared<LanguageSettings>();
  std::shared_ptr<MismatchState> mismatch = std::make_shared<MismatchState>();
  // Declared before the recorder, whose initializer needs the folder, and therefore also destroyed
  // after it.
  kavrel::testing::TempDir recording_dir = kavrel::testing::TempDir::create().value();
  std::shared_ptr<audio::DevRecorder> recorder = start_recorder(recording_dir);
  std::shared_ptr<audio::DevRecorderSlot> recorder_slot = std::make_shared<audio::DevRecorderSlot>();
  std::shared_ptr<NotedStages> later = std::make_shared<NotedStages>();
  std::shared_ptr<NotedVoiceOut> voice_out = std::make_shared<NotedVoiceOut>();
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(kWallStart / 1000);
  std::shared_ptr<std::uint64_t> wall = std::make_shared<std::uint64_t>(kWallStart);
  // Declared last so that it is destroyed first, while the doubles and clocks its inputs refer to
  // still exist.
  std::unique_ptr<ResultLoop> loop;
};

inline AsrStreamMessage result(std::uint32_t stream, bool is_final, std::string text,
                               std::optional<std::string> language = std::nullopt) {
  AsrStreamMessage m;
  m.stream = stream;
  m.is_final = is_final;
  m.text = std::move(text);
  m.detected_language = std::move(language);
  // 0.75 is exact in binary, so tests may compare the confidence for equality.
  m.confidence = 0.75F;
  return m;
}

}  // namespace kavrel::pipeline::loop::testing
