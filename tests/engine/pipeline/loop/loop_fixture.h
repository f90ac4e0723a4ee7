#pragma once
// Doubles around the result loop: a host sink and a recorder that keep what
// they get, later stages that note their calls, a manual clock.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/loop/result_loop.h"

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
  std::vector<json::Value> named(std::string_view name) const {
    std::vector<json::Value> out;
    for (const auto& e : list)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::vector<Emitted> list;
};

class KeptRecorder final : public RecorderEvents {
 public:
  void send_event(audio::DevEvent event) override { events.push_back(std::move(event)); }
  std::vector<audio::DevEvent> events;
};

class NotedStages final : public LaterStages {
 public:
  void record_only(const AsrStreamMessage& m, bool) override { calls.push_back("record_only " + m.text); }
  void finalize_marker(const AsrStreamMessage& m, bool had) override {
    calls.push_back("finalize " + std::to_string(m.stream) + (had ? " open" : " none"));
  }
  void gated_interim(const AsrStreamMessage& m) override { calls.push_back("gated " + m.gated_text.value_or("")); }
  void drop_live_tail(std::uint32_t stream) override { calls.push_back("drop_tail " + std::to_string(stream)); }
  void process(const AsrStreamMessage& m, const ResultContext& ctx) override {
    calls.push_back("process " + m.text);
    contexts.push_back(ctx);
  }
  void abort_jobs() override { calls.push_back("abort_jobs"); }
  std::vector<std::string> calls;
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
struct Harness {
  explicit Harness(bool with_host = true) {
    languages->native = "en";
    languages->partner = "ja";
    recorder_slot->set(recorder);
    LoopInputs in;
    if (with_host) in.host = sink;
    in.languages = languages;
    in.mismatch = mismatch;
    in.recorder = recorder_slot;
    in.start_voice_out = [this] { return voice_out; };
    in.later = later;
    in.time = time;
    in.wall_ms = [this] { return *wall; };
    loop = std::make_unique<ResultLoop>(std::move(in));
  }

  void advance(std::uint64_t ms) {
    *wall += ms;
    time->advance(std::chrono::milliseconds(ms));
  }

  std::shared_ptr<KeptEvents> sink = std::make_shared<KeptEvents>();
  std::shared_ptr<LanguageSettings> languages = std::make_shared<LanguageSettings>();
  std::shared_ptr<MismatchState> mismatch = std::make_shared<MismatchState>();
  std::shared_ptr<KeptRecorder> recorder = std::make_shared<KeptRecorder>();
  std::shared_ptr<RecorderSlot> recorder_slot = std::make_shared<RecorderSlot>();
  std::shared_ptr<NotedStages> later = std::make_shared<NotedStages>();
  std::shared_ptr<NotedVoiceOut> voice_out = std::make_shared<NotedVoiceOut>();
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(kWallStart / 1000);
  std::shared_ptr<std::uint64_t> wall = std::make_shared<std::uint64_t>(kWallStart);
  std::unique_ptr<ResultLoop> loop;
};

inline AsrStreamMessage result(std::uint32_t stream, bool is_final, std::string text,
                               std::optional<std::string> language = std::nullopt) {
  AsrStreamMessage m;
  m.stream = stream;
  m.is_final = is_final;
  m.text = std::move(text);
  m.detected_language = std::move(language);
  m.confidence = 0.75F;
  return m;
}

}  // namespace kavrel::pipeline::loop::testing
