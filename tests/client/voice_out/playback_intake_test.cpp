// The answer to the engine's "tts_host.audio": which chunks are refused (and
// counted), what an admitted chunk carries to the playback thread, and how a
// stop silences everything at once.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

#include "client/voice_out/playback.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::client::voice_out::playback {
namespace {

using json::Value;

// Packs each float low byte first by shifting, so the bytes do not depend on the host's own byte
// order: 0.5f has the bits 0x3F000000 and becomes 00 00 00 3F.
std::vector<std::uint8_t> f32le(std::initializer_list<float> samples) {
  std::vector<std::uint8_t> out;
  for (float s : samples) {
    auto w = std::bit_cast<std::uint32_t>(s);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

// Starts from a payload the intake admits, so a test names just the field it is about. The
// "samples" count stays 2 whatever bytes go with it, even none.
Value chunk_payload(std::string id, Value extra = Value::object()) {
  Value p{{"id", std::move(id)}, {"seq", 0}, {"epoch", 1}, {"sample_rate", 24000}, {"channels", 1},
          {"format", "f32le"}, {"samples", 2}, {"piece", 0}, {"last_in_piece", false}, {"last", false},
          {"origin", "request"}};
  for (auto& [k, v] : extra.items()) {
    // A null erases the key instead of storing a null, which is how the tests below express a
    // missing field.
    if (v.is_null()) p.erase(k);
    else p[k] = v;
  }
  return p;
}

// The answer to a refused chunk; an admitted one is answered with an empty object.
const Value kStop{{"stop", true}};

// Runs the intake without a playback thread: admitted chunks wait in the channel until next()
// takes them out.
struct Intake {
  Shared shared;
  // The first half is the sending end handed to accept(), the second the receiving end that next()
  // polls.
  std::pair<Sender, runtime::Receiver<PlayerMsg>> channel = runtime::unbounded_channel<PlayerMsg>();
  Intake() { shared.enabled = true; }
  Value give(const Value& payload, std::span<const std::uint8_t> bytes = {}) {
    return accept(shared, &channel.first, payload, bytes);
  }
  // Does not wait: an empty queue gives nullopt. std::get throws if the message is anything but a
  // Chunk, so a stray control message fails the test.
  std::optional<Chunk> next() {
    auto msg = channel.second.try_recv();
    if (!msg) return std::nullopt;
    return std::get<Chunk>(std::move(*msg));
  }
};

TEST(PlaybackIntake, AdmittedChunkCarriesItsSamplesRateGenerationAndEnd) {
  Intake in;
  in.shared.stop_now();  // generation 1
  // Without the acknowledgement the stop would still be pending and the ordinary chunk below would
  // be refused.
  in.shared.stop_acknowledged();
  auto bytes = f32le({0.5f, -0.25f});
  bytes.push_back(0x7f);  // a trailing partial sample is ignored
  // Nine bytes go in: two whole samples of four bytes and one left over.
  EXPECT_EQ(in.give(chunk_payload("r1", {{"sample_rate", 16000}}), bytes), Value::object());
  auto c = in.next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "r1");
  EXPECT_EQ(c->samples, (std::vector<float>{0.5f, -0.25f}));
  EXPECT_EQ(c->sample_rate, 16000u);
  EXPECT_EQ(c->generation, 1u);
  EXPECT_FALSE(c->last);
  EXPECT_FALSE(c->preview);
  // The id stays active until its last chunk is admitted; a stop uses this set to know which
  // requests to refuse from then on.
  EXPECT_TRUE(in.shared.active.value.contains("r1"));

  // A last chunk with fewer than 4 bytes is queued empty and still ends the request.
  const std::uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(in.give(chunk_payload("r1", {{"last", true}}), three), Value::object());
  c = in.next();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->samples.empty());
  EXPECT_TRUE(c->last);
  EXPECT_FALSE(in.shared.active.value.contains("r1"));
  EXPECT_EQ(in.shared.chunks_refused, 0u);

  // No epoch counts as 0: admitted while no cancel raised the floor.
  EXPECT_EQ(in.give(chunk_payload("r2", {{"epoch", nullptr}})), Value::object());
}

TEST(PlaybackIntake, SampleRateFallsBackTo24000) {
  // The null removes the key, "16000" is text and is not parsed, and 4294967296 is 2^32, one more
  // than 32 bits hold. The fallback replaces the rate and does not refuse the chunk.
  for (Value rate : {Value(0), Value(nullptr), Value(-8000), Value(22050.5), Value("16000"), Value(4294967296ull)}) {
    Intake in;
    EXPECT_EQ(in.give(chunk_payload("r", {{"sample_rate", rate}})), Value::object()) << rate;
    auto c = in.next();
    ASSERT_TRUE(c) << rate;
    EXPECT_EQ(c->sample_rate, 24000u) << rate;
  }
}

// Each case gets a fresh Intake and must answer with a stop, raise the counter by exactly one and
// leave nothing in the queue.
TEST(PlaybackIntake, RefusalsAnswerStopAndAreCounted) {
  struct Case {
    const char* name;
    // Receives the Intake so that a case can first bring the shared state into the condition that
    // causes the refusal.
    std::function<Value(Intake&)> give;
    bool logged = false;  // the format warning
  };
  const std::vector<Case> cases = {
      {"not an object", [](Intake& in) { return in.give(Value::array({1, 2})); }},
      {"no id", [](Intake& in) { return in.give(chunk_payload("x", {{"id", nullptr}})); }},
      {"id not a text", [](Intake& in) { return in.give(chunk_payload("x", {{"id", 7}})); }},
      {"voice out off",
       [](Intake& in) {
         in.shared.enabled = false;
         return in.give(chunk_payload("r"));
       }},
      {"epoch below the floor",
       [](Intake& in) {
         // With the floor at 2, epoch 1 is too old.
         in.shared.raise_min_epoch(2);
         return in.give(chunk_payload("r", {{"epoch", 1}}));
       }},
      {"no epoch once a cancel raised the floor",
       [](Intake& in) {
         // A missing epoch counts as 0, so a floor of 1 is enough to refuse it, while the default
         // payload's epoch 1 would pass.
         in.shared.raise_min_epoch(1);
         return in.give(chunk_payload("r", {{"epoch", nullptr}}));
       }},
      {"stop not yet acknowledged",
       [](Intake& in) {
         in.shared.stop_now();
         return in.give(chunk_payload("r"));
       }},
      {"preview-like id never noted, while stopping",
       [](Intake& in) {
         // The look of the id earns no exemption: only an id registered through note_preview
         // passes during a stop.
         in.shared.stop_now();
         return in.give(chunk_payload("preview-3"));
       }},
      {"s16le", [](Intake& in) { return in.give(chunk_payload("r", {{"format", "s16le"}})); }, true},
      {"two channels", [](Intake& in) { return in.give(chunk_payload("r", {{"channels", 2}})); }, true},
      {"player not started", [](Intake& in) { return accept(in.shared, nullptr, chunk_payload("r"), {}); }},
      {"player gone",
       [](Intake& in) {
         { auto gone = std::move(in.channel.second); }
         return in.give(chunk_payload("r"));
       }},
  };
  for (const auto& c : cases) {
    Intake in;
    testing::CapturedLog log(log::Level::warn);
    EXPECT_EQ(c.give(in), kStop) << c.name;
    EXPECT_EQ(in.shared.chunks_refused, 1u) << c.name;
    // Compared with the flag in both directions, so the warning must also stay away when the
    // refusal has another cause.
    EXPECT_EQ(log.contains("[TTS] tts_host.audio: unexpected format; stopping the request"), c.logged) << c.name;
    if (in.channel.second.try_recv().has_value()) ADD_FAILURE() << c.name << ": queued";
  }
}

// Here 16 is not a text, 1.0 is not an integer, -2 is negative and the nulls remove both keys; all
// are admitted, whereas "s16le" and 2 are refused above.
TEST(PlaybackIntake, FormatChecksOnlyTheTypesTheyName) {
  for (Value extra : {Value{{"format", 16}}, Value{{"channels", 1.0}}, Value{{"channels", -2}},
                      Value{{"format", nullptr}, {"channels", nullptr}}}) {
    Intake in;
    EXPECT_EQ(in.give(chunk_payload("r", extra)), Value::object()) << extra;
  }
}

TEST(PlaybackIntake, StopMovesActiveRequestsToStoppedAndEmptiesQueues) {
  struct Queue : ClearableQueue {
    int cleared = 0;
    void clear() noexcept override { ++cleared; }
  };
  Intake in;
  auto queue = std::make_shared<Queue>();
  auto gone = std::make_shared<Queue>();
  in.shared.register_queue(queue);
  in.shared.register_queue(gone);
  // Drops the last reference. The registration must not keep a queue alive, or the size of 1
  // checked after the stop would be 2.
  gone.reset();
  in.shared.note_preview("preview-1", "Hallo", "de");
  in.give(chunk_payload("a"));
  in.give(chunk_payload("b"));
  // Empties the channel so that the next chunk taken out is the preview's. Neither "a" nor "b"
  // sent a last chunk, so both are still active when the stop comes.
  while (in.next()) {
  }

  in.shared.stop_now();
  EXPECT_EQ(queue->cleared, 1);
  EXPECT_EQ(in.shared.sink_queues.value.size(), 1u);  // the vanished queue is forgotten
  EXPECT_TRUE(in.shared.active.value.empty());
  EXPECT_EQ(in.shared.stopped.value, (std::deque<std::string>{"a", "b"}));
  EXPECT_EQ(in.shared.generation, 1u);
  EXPECT_EQ(in.shared.finish_token, 1u);
  EXPECT_FALSE(in.shared.is_preview("preview-1"));
  EXPECT_EQ(in.shared.texts.get("preview-1"), (Spoken{"Hallo", "de"}));  // the text stays for the event

  // While unacknowledged, only a noted preview is admitted.
  in.shared.note_preview("preview-2", "Hi", "en");
  EXPECT_EQ(in.give(chunk_payload("preview-2")), Value::object());
  EXPECT_TRUE(in.next().value().preview);
  EXPECT_EQ(in.give(chunk_payload("c")), kStop);

  in.shared.stop_acknowledged();
  in.shared.stop_acknowledged();  // never below zero
  EXPECT_EQ(in.shared.stopping, 0u);
  // "c" was refused during the stop but never became active, so it was not put among the stopped
  // ids and may start now.
  EXPECT_EQ(in.give(chunk_payload("c")), Value::object());
  EXPECT_EQ(in.give(chunk_payload("a")), kStop);  // a stopped request stays refused
}

// The ids r0 to r64 are 65 stops for 64 places, so the oldest, r0, drops out and r1 to r64 remain
// refused.
TEST(PlaybackIntake, OnlyTheLast64StoppedIdsAreRefused) {
  Intake in;
  for (int i = 0; i < 65; ++i) {
    // With no last chunk the id is still active, which gives the stop something to move; the
    // acknowledgement then lets the next round's chunk in.
    in.give(chunk_payload("r" + std::to_string(i)));
    in.shared.stop_now();
    in.shared.stop_acknowledged();
  }
  EXPECT_EQ(in.shared.stopped.value.size(), 64u);
  EXPECT_EQ(in.give(chunk_payload("r0")), Value::object());
  EXPECT_EQ(in.give(chunk_payload("r1")), kStop);
  EXPECT_EQ(in.give(chunk_payload("r64")), kStop);
}

// A lower value arriving late must not let already cancelled epochs back in: 5 followed by 3 stays
// 5.
TEST(PlaybackIntake, MinEpochOnlyRises) {
  Shared shared;
  shared.raise_min_epoch(5);
  shared.raise_min_epoch(3);
  EXPECT_EQ(shared.min_epoch, 5u);
}

}  // namespace
}  // namespace kavrel::client::voice_out::playback
