#pragma once
// The result loop with its NPC check in front of the real segment stages, a
// scripted NPC filter and a scripted translator on a manual clock. Messages
// go straight into the loop, or come from a router's channel; each is handled
// on the runtime's workers, like the loop's own task, and what the host got
// is read as a table of rows.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/language/mismatch_results.h"
#include "engine/pipeline/loop/result_loop.h"
#include "engine/pipeline/npc/npc_stage.h"
#include "engine/pipeline/records/utterance_records.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/pipeline/translation/mt_client.h"
#include "engine/timeline/timeline.h"
#include "tests/engine/pipeline/npc/scripted_filter.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/pipeline/scripted_router.h"
#include "tests/support/pipeline/temp_recorder.h"

namespace kavrel::pipeline::npc::testing {

using namespace std::chrono_literals;
inline constexpr std::uint64_t kWall = 1'700'000'000'000;
inline constexpr auto kGuard = std::chrono::seconds(20);  // a hang guard, not a timing

// Every event as one row.
inline std::string row(std::string_view name, const json::Value& p) {
  if (name == "asr-result") {
    for (const auto& [kind, b] : p.items())
      return fmt::format("asr {} {} {} '{}'", kind == "Final" ? "F" : "P", b.value("stream_id", 9),
                         b.value("utterance_id", std::string{}), b.value("text", std::string{}));
  }
  if (name == "translation-result") {
    const json::Value& m = p.contains("message") ? p.at("message") : p;
    return fmt::format("tr {} f{} '{}' {}", m.value("id", std::string{}), m.value("isFinal", false) ? 1 : 0,
                       m.value("translatedText", std::string{}), m.value("processingMode", std::string{"-"}));
  }
  if (name == "system-notification") return "note " + p.value("id", std::string{});
  if (name == "retract-messages") {
    // The stream goes as a number, the id as a string.
    if (!p.at("stream_id").is_number_unsigned() || !p.at("message_id").is_string() || p.size() != 2)
      return "retract malformed " + p.dump();
    return fmt::format("retract {} {}", p.at("stream_id").get<std::uint32_t>(), p.at("message_id").get<std::string>());
  }
  return std::string(name);
}

class RowSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    rows_.push_back(row(name, payload));
    cv_.notify_all();
  }
  std::vector<std::string> rows() const {
    std::lock_guard lock(m_);
    return rows_;
  }
  bool wait_rows(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kGuard, [&] { return rows_.size() >= n; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> rows_;
};

// Keeps each record sent as "<id> <outcome> <decision>".
class NotedRecords final : public records::Service {
 public:
  explicit NotedRecords(records::Level level) : level_(level) {}
  records::Settings settings() const override { return records::Settings{level_}; }
  std::shared_ptr<records::AudioDelivery> start_utterance_audio(const loop::AsrStreamMessage&,
                                                                std::string_view) override {
    return nullptr;
  }
  records::Record build(const records::BuildRequest& r) override {
    return records::Record{r.record_id, r.decision ? *r.decision : json::Value()};
  }
  void send(records::Record record, records::Outcome outcome, std::vector<records::SegmentResult>, bool,
            std::optional<std::uint64_t>, std::shared_ptr<records::AudioDelivery>) override {
    std::lock_guard lock(m_);
    const char* names[] = {"translated", "untranslated", "dropped", "filtered", "empty"};
    sent_.push_back(fmt::format("{} {} {}", record.id, names[static_cast<int>(outcome)], record.document.dump()));
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }

 private:
  records::Level level_;
  mutable std::mutex m_;
  std::vector<std::string> sent_;
};

// One message as the router would send it.
struct Said {
  std::uint32_t stream = 1;
  std::string text = "";
  bool final = false;
  bool audio = false;      // with analysis audio (0.5 s)
  bool flagged = false;    // NPC check asked for
  std::optional<loop::TokenTiming> tokens = std::nullopt;
  std::string language = "en";  // detected; empty: none
  std::optional<std::string> told = std::nullopt;  // the language the recognizer was told
  std::uint8_t kind = 0;   // recogniser kind
  std::optional<float> confidence = std::nullopt;
  std::optional<std::string> gated = std::nullopt;  // a gated interim's held text (the text is blank)
};

inline loop::AsrStreamMessage message_of(const Said& s) {
  loop::AsrStreamMessage m;
  m.stream = s.stream;
  m.text = s.gated ? std::string() : s.text;
  m.gated_text = s.gated;
  m.is_final = s.final;
  if (s.audio) m.analysis_audio = std::vector<float>(8000, 0.1F);
  m.npc_check = s.flagged || s.audio;
  m.token_timing = s.tokens;
  if (!s.language.empty()) m.detected_language = s.language;
  m.recognizer_language = s.told;
  m.recogniser_kind = s.kind;
  m.confidence_measured = s.confidence.has_value();
  m.confidence = s.confidence.value_or(0.0F);
  m.speech_ms = 500;
  return m;
}

struct RunOptions {
  bool filter = true;
  records::Level records = records::Level::Diagnostics;
  std::chrono::milliseconds deadline = 2s;
  // Emission asks the language-mismatch watch about final desktop messages.
  bool watch_mismatch = false;
  // A real filter in place of the scripted one.
  std::shared_ptr<UtteranceFilter> real_filter = nullptr;
};

struct NpcRun {
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(kWall / 1000);
  std::atomic<std::uint64_t> wall{kWall};
  timeline::Timeline timeline{timeline::Timeline::Clock{
      [t = time] { return std::chrono::steady_clock::time_point(t->monotonic()); }, [this] { return wall.load(); }}};
  std::unique_ptr<runtime::Runtime> rt = test::two_workers("npc-flow");
  std::shared_ptr<RowSink> sink = std::make_shared<RowSink>();
  std::shared_ptr<test::ScriptedRouter> translator = std::make_shared<test::ScriptedRouter>(time);
  std::shared_ptr<ScriptedFilter> filter = std::make_shared<ScriptedFilter>(time);
  std::shared_ptr<loop::LanguageSettings> languages = std::make_shared<loop::LanguageSettings>();
  std::shared_ptr<NotedRecords> records;
  kavrel::testing::TempDir recording_dir = kavrel::testing::TempDir::create().value();
  std::shared_ptr<audio::DevRecorder> recorder = test::start_recorder_in(recording_dir.path()).value();
  std::shared_ptr<audio::DevRecorderSlot> recorder_slot = std::make_shared<audio::DevRecorderSlot>();
  std::shared_ptr<stages::SegmentStages> stages;
  std::shared_ptr<NpcStage> npc;
  std::unique_ptr<loop::ResultLoop> loop;

  explicit NpcRun(RunOptions options = {}) : records(std::make_shared<NotedRecords>(options.records)) {
    languages->native = "en";
    languages->partner = "ja";
    languages->conversation = true;  // the desktop into the user's language
    recorder_slot->set(recorder);

    stages::StageInputs si;
    si.host = sink;
    si.time = time;
    si.timeline = &timeline;
    si.transcription_only = [this] { return languages->transcription_only.load(); };
    si.domain = [] { return std::optional<DomainContext>{}; };
    si.stopped = std::make_shared<std::atomic<bool>>(false);
    si.asr_only_notice = std::make_shared<tasks::PausedPairs>();
    si.client = std::make_shared<translation::RouterMtClient>(
        translator, translation::MtClientOptions{.wait_limit = 1h, .time = time, .usage = nullptr});
    si.launch = stages::launch_on(*rt);
    si.wall_ms = [this] { return wall.load(); };
    si.flags = std::make_shared<SessionFlags>();
    si.token_refused = [] { return std::optional<bool>(false); };  // no previews
    si.records = records;
    si.finals.spawn = [this](tasks::EmitFinalJob job) { return tasks::spawn_emit_final(*rt, std::move(job)); };
    si.finals.time = time;
    if (options.watch_mismatch) {
      auto results = std::make_shared<lang_mismatch::MismatchResultContext>();
      si.emission.results = results;
      si.finals.results = results;
    }
    stages = std::make_shared<stages::SegmentStages>(std::move(si));

    NpcInputs ni;
    if (options.real_filter) {
      ni.filter = options.real_filter;
    } else if (options.filter) {
      ni.filter = filter;
    }
    ni.stages = stages;
    ni.languages = languages;
    ni.host = sink;
    ni.recorder = recorder_slot;
    ni.runtime = rt.get();
    ni.time = time;
    ni.deadline = options.deadline;
    ni.wall_ms = [this] { return wall.load(); };
    npc = std::make_shared<NpcStage>(std::move(ni));

    loop::LoopInputs li;
    li.host = sink;
    li.languages = languages;
    li.mismatch = std::make_shared<loop::MismatchState>();
    li.recorder = recorder_slot;
    li.later = stages;
    li.check = npc;
    li.time = time;
    li.wall_ms = [this] { return wall.load(); };
    loop = std::make_unique<loop::ResultLoop>(std::move(li));
  }
  ~NpcRun() {
    loop->end();
    rt.reset();
  }

  // 32 ms later, one message through the loop on the runtime, like its task.
  runtime::JoinHandle<void> start(const Said& s) {
    time->advance(32ms);
    wall += 32;
    return rt->spawn([this, m = message_of(s)]() mutable { return loop->handle_checked(std::move(m)); });
  }
  void say(const Said& s) { ASSERT_TRUE(start(s).join()); }
  // A message as it came from the router, through the loop on the runtime.
  void hand(loop::AsrStreamMessage m) {
    time->advance(32ms);
    wall += 32;
    ASSERT_TRUE(rt->spawn([this, m = std::move(m)]() mutable { return loop->handle_checked(std::move(m)); }).join());
  }
  void say(std::initializer_list<Said> said) {
    for (const auto& s : said) say(s);
  }

  // The message id a result said `n` steps of 32 ms after the start opens.
  static std::string id(std::uint32_t stream, int n) {
    return fmt::format("stream-{}-{}", stream, kWall + 32 * static_cast<std::uint64_t>(n));
  }

  // Waits until every segment translation has ended.
  bool settle() {
    for (auto& [key, task] : stages->in_flight())
      if (!task.wait_for(kGuard)) return false;
    return true;
  }
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    for (const auto& r : translator->requests()) out.push_back(r.text);
    return out;
  }

  // The recorder's NPC events as rows; the recording is finished first.
  std::vector<std::string> npc_events() const {
    auto folder = recorder->finish();
    if (!folder) return {"unfinished: " + folder.error()};
    std::vector<std::string> out;
    std::ifstream in(*folder / "events.jsonl");
    for (std::string line; std::getline(in, line);) {
      const json::Value e = json::Value::parse(line);
      const std::string type = e.value("type", std::string{});
      if (type == "npc_check") {
        out.push_back(fmt::format("npc_check {} npc={} score={} ms={}", e.value("stream", std::string{}),
                                  e.value("is_npc", false), e.value("score", -1.0), e.value("check_ms", -1)));
      } else if (type == "npc_cached_skip") {
        out.push_back(fmt::format("npc_cached_skip {} '{}'", e.value("stream", std::string{}),
                                  e.value("text", std::string{})));
      }
    }
    return out;
  }
};

// Waits until a sleep of length `d` is under way on the manual clock.
inline bool wait_sleep_of(const host::ManualTime& time, host::TimeSource::Duration d) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (std::ranges::count(time.sleeping(), d) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace kavrel::pipeline::npc::testing
