// The segment stage hands every result to emission and records the results
// the loop drops without showing them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/time_source.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/timeline/timeline.h"
#include "tests/engine/pipeline/loop/loop_fixture.h"

namespace kavrel::pipeline::stages {
namespace {

using namespace std::chrono_literals;
using loop::AsrStreamMessage;

// Keeps the record ids and outcomes it is asked to send.
class StageRecords final : public records::Service {
 public:
  // Sets the level and leaves every other setting at its default; the records expected below are
  // sent under this level.
  records::Settings settings() const override {
    records::Settings s;
    s.records = records::Level::Public;
    return s;
  }
  // No audio accompanies the records, so the stage has to manage with a null delivery.
  std::shared_ptr<records::AudioDelivery> start_utterance_audio(const AsrStreamMessage&, std::string_view) override {
    return nullptr;
  }
  // Notes the shown message id, "-" when there is none, and returns the requested record id, which
  // comes back in `send`. The two lists can therefore be read side by side, one entry per record.
  records::Record build(const records::BuildRequest& r) override {
    shown_ids.push_back(r.shown_message_id.value_or("-"));
    return {r.record_id, json::Value::object()};
  }
  void send(records::Record record, records::Outcome outcome, std::vector<records::SegmentResult> segments, bool,
            std::optional<std::uint64_t>, std::shared_ptr<records::AudioDelivery>) override {
    // The outcome is kept as its number, so reordering that enum would change the expected texts.
    sent.push_back(record.id + " " + std::to_string(static_cast<int>(outcome)));
    for (const auto& s : segments) targets.push_back(s.target_language);
  }
  std::vector<std::string> shown_ids;
  std::vector<std::string> sent;
  // The target language of each segment sent.
  std::vector<std::string> targets;
};

// A stage with a host sink and a record service but no translation launcher:
// committed segments of translated results stay pending until a test stores
// their translation.
struct StageRig {
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  timeline::Timeline timeline{timeline::Timeline::Clock{
      [t = time] { return std::chrono::steady_clock::time_point(t->monotonic()); }, [] { return 1'700'000'000'000ULL; }}};
  std::shared_ptr<loop::testing::KeptEvents> sink = std::make_shared<loop::testing::KeptEvents>();
  std::shared_ptr<StageRecords> records = std::make_shared<StageRecords>();
  std::unique_ptr<SegmentStages> stages;

  // The stage gets a plain pointer to the timeline. That works because `timeline` is declared
  // before `stages` and so is destroyed after it.
  StageRig() {
    StageInputs in;
    in.host = sink;
    in.time = time;
    in.timeline = &timeline;
    in.stopped = std::make_shared<std::atomic<bool>>(false);
    // A fixed wall clock makes generated record ids predictable, such as
    // "stream-0-1700000000777-1".
    in.wall_ms = [] { return std::uint64_t{1'700'000'000'777}; };
    in.records = records;
    stages = std::make_unique<SegmentStages>(std::move(in));
  }

  // "id isFinal/asrFinal translatedText" of each event the call sent.
  std::vector<std::string> process(std::uint32_t stream, std::string text, bool is_final, bool translate) {
    AsrStreamMessage m;
    m.stream = stream;
    m.text = std::move(text);
    m.is_final = is_final;
    loop::ResultContext c;
    c.timestamp_ms = 1'700'000'000'100;
    // The id depends on the stream alone, so repeated calls on a stream count as updates of one
    // message.
    c.message_id = "m-" + std::to_string(stream);
    c.language.source = "en";
    c.language.target = translate ? "de" : "en";
    c.language.translate = translate;
    const std::size_t before = sink->list.size();
    stages->process(m, c);
    std::vector<std::string> out;
    for (std::size_t i = before; i < sink->list.size(); ++i) {
      // Read through a const reference, a missing key is not created, so processingMode is looked
      // up only after `contains` has confirmed it.
      const json::Value& msg = sink->list[i].payload["message"];
      // "FF" is final on both counts and "-F" is recognised but still awaiting translation. An
      // empty translation leaves a trailing space, as in "m-1-seg-0 -F ".
      out.push_back(msg["id"].get<std::string>() + " " + (msg["isFinal"].get<bool>() ? "F" : "-") +
                    (msg["asrFinal"].get<bool>() ? "F " : "- ") + msg["translatedText"].get<std::string>() +
                    (msg.contains("processingMode") ? " [" + msg["processingMode"].get<std::string>() + "]" : ""));
    }
    return out;
  }
};

TEST(StageEmission, UntranslatedResultsAreSentOncePerChange) {
  StageRig rig;
  using V = std::vector<std::string>;
  // The first sentence is complete and therefore final, even though the result as a whole is an
  // interim one; "Next" remains the open tail.
  EXPECT_EQ(rig.process(0, "Hello there. Next", false, false),
            (V{"m-0-seg-0 FF Hello there. [same_language_bypass]", "m-0-seg-1 -- Next [same_language_bypass]"}));
  EXPECT_EQ(rig.process(0, "Hello there. Next", false, false), V{});
  // Only the tail differs from what was shown, so segment 0 is not sent again.
  EXPECT_EQ(rig.process(0, "Hello there. Next one", false, false),
            (V{"m-0-seg-1 -- Next one [same_language_bypass]"}));
}

TEST(StageEmission, PendingSegmentTurnsFinalWhenItsTranslationArrives) {
  StageRig rig;
  using V = std::vector<std::string>;
  EXPECT_EQ(rig.process(1, "Good game. Next", false, true), (V{"m-1-seg-0 -F ", "m-1-seg-1 -- "}));
  // Plays the part of a finished translation by storing it under stream 1, segment 0. Nothing is
  // emitted until the next result of that stream is processed.
  segment_mt::store_translation(rig.stages->finished(), 1, 0, "Gutes Spiel.");
  // The recognised text is the same as before; the stored translation alone turns segment 0 final,
  // and the unchanged tail stays silent.
  EXPECT_EQ(rig.process(1, "Good game. Next", false, true), (V{"m-1-seg-0 FF Gutes Spiel."}));
  EXPECT_EQ(rig.stages->shown().size(), 2U);
  // Both entries belonged to stream 1, so forgetting it empties the table.
  rig.stages->forget_shown(1);
  EXPECT_TRUE(rig.stages->shown().empty());
}

TEST(StageEmission, AShownFinalIsRecordedUnderItsMessageIdWithItsTargetLanguage) {
  StageRig rig;
  rig.process(0, "Hello there. Bye.", true, false);
  // Two sentences make one record with two segments, filed under the id the host was shown.
  EXPECT_EQ(rig.records->shown_ids, (std::vector<std::string>{"m-0"}));
  EXPECT_EQ(rig.records->sent, (std::vector<std::string>{"m-0 1"}));
  EXPECT_EQ(rig.records->targets, (std::vector<std::string>{"en", "en"}));
}

TEST(StageEmission, UnshownResultsAreRecordedUnderTheOpenMessage) {
  StageRig rig;
  // An interim result leaves message "m-0" open and is not recorded itself, which is why the lists
  // below start with the first dropped result.
  rig.process(0, "Hello", false, true);
  AsrStreamMessage dropped;
  dropped.kind = 1;
  dropped.stream = 0;
  dropped.is_final = true;
  // With a partial open, the record names "m-0" as the shown message but still gets a generated id
  // of its own.
  rig.stages->record_only(dropped, /*was_partial_open=*/true);
  rig.stages->record_only(dropped, /*was_partial_open=*/false);

  AsrStreamMessage marker;
  marker.stream = 0;
  marker.is_final = true;
  // With a message present, the marker's record takes "m-0" as its own id and names no shown
  // message. It uses up no generated number, so the next marker gets 3.
  rig.stages->finalize_marker(marker, /*had_message=*/true);
  rig.stages->finalize_marker(marker, /*had_message=*/false);

  EXPECT_EQ(rig.records->shown_ids, (std::vector<std::string>{"m-0", "-", "-", "-"}));
  EXPECT_EQ(rig.records->sent, (std::vector<std::string>{"stream-0-1700000000777-1 2", "stream-0-1700000000777-2 2",
                                                         "m-0 4", "stream-0-1700000000777-3 4"}));
  EXPECT_TRUE(rig.sink->named("utterance-record").empty()) << "the service sends records, not the stage";
}

}  // namespace
}  // namespace kavrel::pipeline::stages
