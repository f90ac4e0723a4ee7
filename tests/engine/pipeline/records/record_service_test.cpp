// The record service: records leave as "utterance-record" events after the
// utterance's clip, and neither a record nor a clip leaves once the user has
// withdrawn the setting that allowed it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/loop/asr_message.h"
#include "engine/pipeline/records/record_service.h"

namespace kavrel::pipeline::records {
namespace {

using namespace std::chrono_literals;
using audio::utterance_audio::UtteranceAudioRecord;
using loop::AsrStreamMessage;

// With both clocks fixed and messages stamped at kClipNow, ages are 0 and clip times can be
// checked to the millisecond.
constexpr std::uint64_t kClipWall = 1'700'000'000'000;
constexpr std::chrono::milliseconds kClipNow = 500'000ms;

// What left the engine, in order: "clip:<id>" and "record:<id>".
struct Outbox {
  std::mutex m;
  std::condition_variable cv;
  // Clips and records share this one list, which is what makes their relative order testable.
  std::vector<std::string> order;
  std::vector<json::Value> records;
  std::vector<UtteranceAudioRecord> clips;

  // Takes the lock itself, so a caller must not be holding `m`: std::mutex is not recursive.
  void add(std::string what) {
    std::lock_guard lock(m);
    order.push_back(std::move(what));
    cv.notify_all();
  }
  // Returns true once at least `n` things have left, or false after 10 s, so a lost event fails a
  // test instead of hanging it. Later arrivals are not ruled out.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return order.size() >= n; });
  }
};

class OutboxEvents final : public host::EventSink {
 public:
  explicit OutboxEvents(Outbox& box) : box_(box) {}
  // The payload is stored before its entry joins `order`, so a test woken by the count finds the
  // record already there. The inner block ends the first lock before add() takes it again.
  void emit(std::string_view name, const json::Value& payload) override {
    {
      std::lock_guard lock(box_.m);
      box_.records.push_back(payload);
    }
    box_.add(std::string(name) + ":" + payload.value("utterance_id", ""));
  }

 private:
  Outbox& box_;
};

class OutboxClips final : public audio::utterance_audio::UtteranceSink {
 public:
  explicit OutboxClips(Outbox& box) : box_(box) {}
  void audio(UtteranceAudioRecord record) override {
    // Copied before the record is moved into `clips`, because the id is still needed for the order
    // entry.
    std::string id = record.utterance_id;
    {
      std::lock_guard lock(box_.m);
      box_.clips.push_back(std::move(record));
    }
    box_.add("clip:" + id);
  }

 private:
  Outbox& box_;
};

// Settings that change after a given number of reads; every read is counted.
struct ScriptedSettings {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Settings> script;  // read i answers script[min(i, size-1)]
  std::size_t reads = 0;

  // Past the end of the script the last entry repeats, so a one-entry script is a constant
  // setting. With {A, B}, read 1 gives A and every later read B. An empty script makes at() throw.
  Settings read() {
    std::lock_guard lock(m);
    Settings s = script.at(std::min(reads, script.size() - 1));
    ++reads;
    cv.notify_all();
    return s;
  }
  // Lets a test wait for a read made on another thread, the only visible sign when the result is
  // that nothing is sent.
  bool wait_reads(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return reads >= n; });
  }
};

class RecordServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "records-test";
    options.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(options));
  }

  // Every settings lookup by the service goes through settings.read(), so a test can change the
  // answer between two steps of one utterance. Without events the port stays null.
  std::shared_ptr<RecordService> service(bool with_events = true) {
    ServicePorts p;
    // A plain pointer: the fixture keeps ownership of the runtime.
    p.runtime = rt.get();
    if (with_events) p.events = std::make_shared<OutboxEvents>(box);
    p.audio = std::make_shared<OutboxClips>(box);
    p.settings = [this] { return settings.read(); };
    p.wall_ms = [] { return kClipWall; };
    p.monotonic = [] { return kClipNow; };
    return std::make_shared<RecordService>(std::move(p));
  }

  // Latency and end delay are not set, so the utterance ends at kClipWall itself.
  static AsrStreamMessage utterance(std::uint32_t stream, std::uint32_t speech_ms) {
    AsrStreamMessage m;
    m.stream = stream;
    m.is_final = true;
    m.text = "hello there";
    m.created = kClipNow;
    m.speech_ms = speech_ms;
    return m;
  }

  // The request holds only a pointer to the message, which must stay alive until build() returns.
  // The level comes from the request, so a test can build a record whatever the scripted settings
  // say.
  Record build(RecordService& s, const AsrStreamMessage& m, std::string id, Level level = Level::Public) {
    BuildRequest request;
    request.message = &m;
    request.record_id = std::move(id);
    request.level = level;
    request.stream = m.stream;
    return s.build(request);
  }

  std::unique_ptr<runtime::Runtime> rt;
  Outbox box;
  ScriptedSettings settings;
};

// The record is handed the clip's handle and leaves after it, though the clip is made on the
// runtime.
TEST_F(RecordServiceTest, ClipLeavesBeforeTheRecord) {
  settings.script = {Settings{Level::Public, 1, 15000}};
  auto s = service();
  const AsrStreamMessage m = utterance(0, 20'000);
  // 20 s of speech, 15 s allowed: the last 240000 samples go.
  auto clip = s->spawn_utterance_audio(m, std::vector<float>(320'000, 0.25F), "u-1");
  ASSERT_NE(clip, nullptr);
  s->send(build(*s, m, "u-1"), Outcome::Translated, {}, true, 30, clip);
  ASSERT_TRUE(box.wait_for_count(2));
  EXPECT_EQ(box.order, (std::vector<std::string>{"clip:u-1", "utterance-record:u-1"}));
  ASSERT_EQ(box.clips.size(), 1U);
  // pcm counts bytes: 15 s × 16000 samples × 2 bytes = 480000.
  EXPECT_EQ(box.clips[0].pcm.size(), 480'000U);
  EXPECT_EQ(box.clips[0].end_ms, kClipWall);
  // The cut takes away the oldest audio, so the start moves to 15 s before the end, not the 20 s
  // the speech lasted.
  EXPECT_EQ(box.clips[0].start_ms, kClipWall - 15'000);
  EXPECT_EQ(box.clips[0].source, "microphone");
  EXPECT_EQ(box.records[0]["outcome"], "translated");
  EXPECT_EQ(box.records[0]["latency"]["mt_ms"], 30);
}

TEST_F(RecordServiceTest, TheAudioAFinalBroughtLeavesAsItsClipCutToTheLastAllowedSeconds) {
  settings.script = {Settings{Level::Public, 1, 15000}};
  auto s = service();
  AsrStreamMessage bare = utterance(0, 20'000);
  EXPECT_EQ(s->start_utterance_audio(bare, "u-0"), nullptr) << "a final without audio has no clip";

  // 20 s: the first 5 s at -0.5, the last 15 s at 0.25; only the last 15 s may go.
  std::vector<float> samples(80'000, -0.5F);
  samples.resize(320'000, 0.25F);
  AsrStreamMessage m = utterance(0, 20'000);
  m.utterance_audio = std::make_shared<const std::vector<float>>(std::move(samples));
  auto clip = s->start_utterance_audio(m, "u-3");
  ASSERT_NE(clip, nullptr);
  s->send(build(*s, m, "u-3"), Outcome::Translated, {}, true, std::nullopt, clip);
  ASSERT_TRUE(box.wait_for_count(2));
  EXPECT_EQ(box.order, (std::vector<std::string>{"clip:u-3", "utterance-record:u-3"}));
  ASSERT_EQ(box.clips.size(), 1U);
  const auto& pcm = box.clips[0].pcm;
  ASSERT_EQ(pcm.size(), 480'000U);
  // 0.25 × 32767 toward zero = 8191 = 0x1FFF, little-endian; no sample of the cut-off start.
  bool all_tail = true;
  // Steps through two-byte samples; the size asserted above is even, so i + 1 stays in range.
  for (std::size_t i = 0; i < pcm.size(); i += 2) all_tail = all_tail && pcm[i] == 0xFF && pcm[i + 1] == 0x1F;
  EXPECT_TRUE(all_tail);
  EXPECT_EQ(box.clips[0].start_ms, kClipWall - 15'000);
  EXPECT_EQ(m.utterance_audio->size(), 320'000U) << "the message's audio is shared, not taken";
}

// The setting and the stream decide together, and an empty sample list gives no clip even where
// both allow it. A null handle is the answer in each refused case.
TEST_F(RecordServiceTest, ClipOnlyWhereTheAudioSettingAllows) {
  struct Case {
    const char* name;
    std::uint8_t audio;
    std::uint32_t stream;
    std::size_t samples;
    bool clip;
  } cases[] = {
      {"off", 0, 0, 16'000, false},
      {"mic, microphone", 1, 0, 16'000, true},
      {"mic, desktop", 1, 1, 16'000, false},
      {"all, desktop", 2, 1, 16'000, true},
      {"no samples", 2, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.script = {Settings{Level::Public, c.audio, 15000}};
    auto s = service();
    auto clip = s->spawn_utterance_audio(utterance(c.stream, 1000), std::vector<float>(c.samples, 0.1F), c.name);
    EXPECT_EQ(clip != nullptr, c.clip);
  }
}

// Permission is checked twice, at the spawn and again in the task, so a non-null handle does not
// promise that a clip will leave.
TEST_F(RecordServiceTest, WithdrawnAudioConsentDropsTheClipOnItsWay) {
  // Read 1 (spawn) allows the clip; the task's own read finds it withdrawn.
  settings.script = {Settings{Level::Public, 2, 15000}, Settings{Level::Public, 0, 15000}};
  auto s = service();
  const AsrStreamMessage m = utterance(1, 1000);
  auto clip = s->spawn_utterance_audio(m, std::vector<float>(16'000, 0.1F), "u-2");
  ASSERT_NE(clip, nullptr);
  // The record still goes, as its own level stays Public; a dropped clip must not hold it back.
  s->send(build(*s, m, "u-2"), Outcome::Untranslated, {}, true, std::nullopt, clip);
  ASSERT_TRUE(box.wait_for_count(1));
  // A clip would have left ahead of its record, so seeing the record alone is enough to show that
  // none is coming.
  EXPECT_EQ(box.order, (std::vector<std::string>{"utterance-record:u-2"}));
  EXPECT_TRUE(box.clips.empty());
}

// The level is read again at emission, so a record built while records were allowed is still
// dropped once they read Off.
TEST_F(RecordServiceTest, WithdrawnRecordsConsentDropsTheRecordOnItsWay) {
  settings.script = {Settings{Level::Public, 0, 15000}, Settings{Level::Off, 0, 15000}};
  auto s = service();
  ASSERT_EQ(s->settings().records, Level::Public);  // read 1
  const AsrStreamMessage m = utterance(0, 1000);
  s->send(build(*s, m, "u-3"), Outcome::Translated, {}, false, std::nullopt, nullptr);
  // An absence cannot be waited for directly, so the test waits for the read that decides it and
  // then looks at the box.
  ASSERT_TRUE(settings.wait_reads(2));  // the emission's read
  rt->spawn_blocking([] {}).join();      // the pool has moved on
  std::lock_guard lock(box.m);
  EXPECT_TRUE(box.order.empty());
}

// Only the records level is forced to Off; the audio setting passes through unchanged, because
// clips use a separate sink.
TEST_F(RecordServiceTest, WithoutAnEventSinkRecordsReadAsOff) {
  settings.script = {Settings{Level::Diagnostics, 1, 15000}};
  auto s = service(false);
  const Settings seen = s->settings();
  EXPECT_EQ(seen.records, Level::Off);
  EXPECT_EQ(seen.utterance_audio, 1);
}

// The decision is stored under diagnostics as "filter", while the shown id sits at the top level.
TEST_F(RecordServiceTest, DiagnosticsCarryTheDecisionAndTheShownId) {
  settings.script = {Settings{Level::Diagnostics, 0, 15000}};
  auto s = service();
  const AsrStreamMessage m = utterance(1, 1000);
  BuildRequest request;
  request.message = &m;
  request.record_id = "u-4";
  request.shown_message_id = "msg-9";
  request.level = Level::Diagnostics;
  request.stream = 1;
  request.decision = json::Value{{"verdict", "drop"}, {"reason", "npc"}};
  s->send(s->build(request), Outcome::Filtered, {}, true, std::nullopt, nullptr);
  ASSERT_TRUE(box.wait_for_count(1));
  const json::Value& r = box.records.at(0);
  EXPECT_EQ(r["shown_message_id"], "msg-9");
  EXPECT_EQ(r["outcome"], "filtered");
  EXPECT_EQ(r["source"], "desktop");
  EXPECT_EQ(r["diagnostics"]["filter"]["reason"], "npc");
  // Neither the request nor the service's ports supply provenance here, and nothing is cached for
  // the stream, so the field is null.
  EXPECT_EQ(r["diagnostics"]["asr"], nullptr);
}

}  // namespace
}  // namespace kavrel::pipeline::records
