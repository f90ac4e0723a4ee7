// Utterance records of record-only messages and finalize markers: when one
// is made, with which outcome, id, shown message id and verdict.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/pipeline/emit/dropped_records.h"
#include "engine/pipeline/loop/asr_message.h"

namespace kavrel::pipeline::emit {
namespace {

using loop::AsrStreamMessage;
using records::Level;
using records::Outcome;

// Checks when record_only and record_finalize_marker make an utterance record, and with which
// outcome and id. Both get a KeptRecords, which keeps each audio request, build request and sent
// record for comparison, and an IdCounters that the test owns and that numbers records per stream.
// A call that makes no record returns an empty optional. The fixed wall time makes the ids
// predictable.
constexpr std::uint64_t kWall = 1'700'000'000'000;

// What one send was given, with the segment results reduced to their number. The audio pointer is
// kept so that a test can check it is the very delivery that was started.
struct Sent {
  std::string id;
  Outcome outcome;
  std::size_t results;
  bool incomplete;
  std::shared_ptr<records::AudioDelivery> audio;
};

// A record service that keeps what it is asked to build and send.
class KeptRecords final : public records::Service {
 public:
  // The level is the only setting a test chooses; Off is what makes the functions decline a
  // record.
  explicit KeptRecords(Level level) { settings_.records = level; }
  records::Settings settings() const override { return settings_; }
  std::shared_ptr<records::AudioDelivery> start_utterance_audio(const AsrStreamMessage&,
                                                                std::string_view record_id) override {
    audio_asked.emplace_back(record_id);
    // The same delivery is returned each time, so its identity can be compared with what send
    // receives.
    return delivery;
  }
  records::Record build(const records::BuildRequest& r) override {
    // The copied request still points to the caller's message, so a test may look at that pointer
    // only while its message lives.
    built.push_back(r);
    return records::Record{r.record_id, json::Value{{"id", r.record_id}}};
  }
  void send(records::Record record, Outcome outcome, std::vector<records::SegmentResult> results, bool incomplete,
            std::optional<std::uint64_t>, std::shared_ptr<records::AudioDelivery> audio) override {
    sent.push_back({record.id, outcome, results.size(), incomplete, std::move(audio)});
  }

  records::Settings settings_;
  std::shared_ptr<records::AudioDelivery> delivery = std::make_shared<records::AudioDelivery>();
  std::vector<std::string> audio_asked;
  std::vector<records::BuildRequest> built;
  std::vector<Sent> sent;
};

// A final message with the other fields at their defaults. The kind is not checked, so a test can
// pass an unknown one such as 7.
AsrStreamMessage message(std::uint8_t kind, std::uint32_t stream) {
  AsrStreamMessage m;
  m.kind = kind;
  m.stream = stream;
  m.is_final = true;
  return m;
}

// id_of(2, 1) gives "stream-2-1700000000000-1". The id of a shown message has the same form
// without the last number.
std::string id_of(std::uint32_t stream, int n) {
  return "stream-" + std::to_string(stream) + "-" + std::to_string(kWall) + "-" + std::to_string(n);
}

// Kinds 0, 1 and 2 become Empty, Dropped and Filtered, and only kind 2 carries a verdict. Kind 7
// is unknown: it makes no record, asks for no audio and uses up no number.
TEST(DroppedRecords, RecordOnlyKinds) {
  struct Case {
    std::uint8_t kind;
    std::optional<Outcome> outcome;
    std::optional<json::Value> decision;
  } cases[] = {
      {0, Outcome::Empty, std::nullopt},
      {1, Outcome::Dropped, std::nullopt},
      {2, Outcome::Filtered, json::Value{{"verdict", "drop"}, {"reason", "game_lane_flush"}}},
      {7, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    KeptRecords service(Level::Diagnostics);
    records::IdCounters ids;
    // Named instead of passed as a temporary, because the address in the build request is compared
    // with it below.
    const AsrStreamMessage m = message(c.kind, 2);
    const auto id = record_only(&service, m, ids, kWall, "stream-2-1700000000000");
    if (!c.outcome) {
      EXPECT_FALSE(id);
      EXPECT_TRUE(service.audio_asked.empty());
      EXPECT_TRUE(service.sent.empty());
      EXPECT_TRUE(ids.empty()) << "no record id is used up";
      continue;
    }
    EXPECT_EQ(id, id_of(2, 1));
    EXPECT_EQ(service.audio_asked, (std::vector<std::string>{id_of(2, 1)}));
    ASSERT_EQ(service.built.size(), 1U);
    const records::BuildRequest& b = service.built[0];
    EXPECT_EQ(b.message, &m);
    EXPECT_EQ(b.record_id, id_of(2, 1));
    EXPECT_EQ(b.shown_message_id, "stream-2-1700000000000");
    EXPECT_EQ(b.level, Level::Diagnostics);
    EXPECT_EQ(b.stream, 2U);
    EXPECT_EQ(b.decision, c.decision);
    ASSERT_EQ(service.sent.size(), 1U);
    const Sent& s = service.sent[0];
    EXPECT_EQ(s.id, id_of(2, 1));
    EXPECT_EQ(s.outcome, *c.outcome);
    EXPECT_EQ(s.results, 0U);
    // No segment was translated, so the record goes out with zero results and marked incomplete.
    EXPECT_TRUE(s.incomplete);
    EXPECT_EQ(s.audio, service.delivery) << "the record waits for the audio delivery it started";
  }
}

// Kind 1 makes a record when records are on, so the refusals here come from the level or the
// missing service. The counters stay empty, which shows that the check comes before an id is
// taken.
TEST(DroppedRecords, NothingWithoutAServiceOrWithRecordsOff) {
  KeptRecords off(Level::Off);
  records::IdCounters ids;
  const AsrStreamMessage m = message(1, 0);
  EXPECT_FALSE(record_only(&off, m, ids, kWall, std::nullopt));
  EXPECT_FALSE(record_only(nullptr, m, ids, kWall, std::nullopt));
  EXPECT_FALSE(record_finalize_marker(&off, message(3, 0), ids, kWall, std::nullopt));
  EXPECT_TRUE(off.built.empty());
  EXPECT_TRUE(off.sent.empty());
  EXPECT_TRUE(ids.empty());
}

TEST(DroppedRecords, AnUnshownFinalThatBroughtItsAudioStartsItsDeliveryEvenWithRecordsOff) {
  KeptRecords off(Level::Off);
  records::IdCounters ids;
  AsrStreamMessage gated = message(3, 0);
  gated.gated_text = "mumble";
  // The samples, together with the gated text, are what set this marker apart from the plain one
  // in the test before, which asked for nothing.
  gated.utterance_audio = std::make_shared<const std::vector<float>>(1'600, 0.1F);
  EXPECT_FALSE(record_finalize_marker(&off, gated, ids, kWall, std::nullopt)) << "no record while records are off";
  // With no message open, the delivery goes under a newly numbered id even though no record is
  // returned.
  EXPECT_EQ(off.audio_asked, std::vector<std::string>{id_of(0, 1)});
  EXPECT_TRUE(off.sent.empty());
}

TEST(DroppedRecords, RecordIdsCountPerStream) {
  KeptRecords service(Level::Public);
  records::IdCounters ids;
  std::vector<std::optional<std::string>> got;
  // Streams 1, 1, 0, 1 get the numbers 1, 2, 1, 3: stream 0 starts its own count and does not
  // disturb that of stream 1.
  for (std::uint32_t stream : {1U, 1U, 0U, 1U}) got.push_back(record_only(&service, message(0, stream), ids, kWall, {}));
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{id_of(1, 1), id_of(1, 2), id_of(0, 1), id_of(1, 3)}));
  EXPECT_FALSE(service.built[0].shown_message_id);
}

// Gated text makes the outcome Dropped, even at a profile switch. Without it the outcome is Empty,
// except at a profile switch, which makes no record even if a message was open. The record takes
// over the id of the message it closes; with none open it gets a new number.
TEST(DroppedRecords, FinalizeMarkers) {
  struct Case {
    const char* name;
    std::optional<std::string> gated;
    const char* trigger;
    std::optional<std::string> closed;
    std::optional<Outcome> outcome;
    std::string id;
  } cases[] = {
      {"gated, open message", "uh", "endpoint", "stream-0-1700000000000", Outcome::Dropped, "stream-0-1700000000000"},
      {"gated, nothing open", "uh", "endpoint", std::nullopt, Outcome::Dropped, id_of(0, 1)},
      {"gated at a profile switch", "uh", "profile_switch_finalize", std::nullopt, Outcome::Dropped, id_of(0, 1)},
      {"empty, open message", std::nullopt, "stop", "stream-0-1700000000000", Outcome::Empty,
       "stream-0-1700000000000"},
      {"empty, nothing open", std::nullopt, "stop", std::nullopt, Outcome::Empty, id_of(0, 1)},
      {"profile switch", std::nullopt, "profile_switch_finalize", "stream-0-1700000000000", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptRecords service(Level::Public);
    records::IdCounters ids;
    AsrStreamMessage m = message(loop::kResultKind, 0);
    m.gated_text = c.gated;
    m.trigger = c.trigger;
    const auto id = record_finalize_marker(&service, m, ids, kWall, c.closed);
    if (!c.outcome) {
      EXPECT_FALSE(id);
      EXPECT_TRUE(service.sent.empty());
      continue;
    }
    EXPECT_EQ(id, c.id);
    ASSERT_EQ(service.sent.size(), 1U);
    EXPECT_EQ(service.sent[0].id, c.id);
    EXPECT_EQ(service.sent[0].outcome, *c.outcome);
    // Stays empty even when the record took the closed message's id: that id appears as the record
    // id only.
    EXPECT_FALSE(service.built[0].shown_message_id);
    EXPECT_FALSE(service.built[0].decision);
  }
}

}  // namespace
}  // namespace kavrel::pipeline::emit
