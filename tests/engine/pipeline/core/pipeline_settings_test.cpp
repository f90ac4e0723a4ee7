// Live reconfiguration of the pipeline without a recognition engine or a
// running session: the stream operations' names and errors, a language
// change's events and integration-layer targets, the setters' logs; and the
// two helpers behind the running operations: the profile switch's flush into
// the result channel and the ordered emission of segment translations.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/core/translation_pipeline.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline {
namespace {

// These tests drive the pipeline and its helpers directly and judge them by what comes out: events
// kept by a sink, log lines captured in memory, values left in small channels. A pipeline built
// from empty services is enough for the setters and stream operations. The profile flush is called
// synchronously, so its channel can be drained straight afterwards. The ordered emission runs as a
// task on a real runtime, so those tests control the order with promises and wait for the task
// before reading the sink.
constexpr auto kSettingsGuard = std::chrono::seconds(20);  // a hang guard, not a timing

class ListSink final : public host::EventSink {
 public:
  // May be called from a runtime task while the test thread reads, so the list is touched only
  // under the mutex.
  void emit(std::string_view name, const json::Value& payload) override {
    {
      std::lock_guard lock(m_);
      events.emplace_back(std::string(name), payload);
    }
    // Runs after the lock is released, so the callback may itself call taken() without deadlocking
    // on the non-recursive mutex. It still runs inside emit(), so its effect is in place before
    // the emitter continues.
    if (on_emit) on_emit();
  }
  // Read without the lock, so it has to be set before the task that emits is started.
  std::function<void()> on_emit;
  // Returns a copy, so a caller can walk the events while more are being added.
  std::vector<std::pair<std::string, json::Value>> taken() {
    std::lock_guard lock(m_);
    return events;
  }
  std::mutex m_;
  std::vector<std::pair<std::string, json::Value>> events;
};

// Matches a part of a line, so a prefix or a tail around the text does not matter.
bool has_line(const kavrel::testing::CapturedLog& log, std::string_view text) {
  const auto lines = log.snapshot();
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(PipelineSettings, StreamNamesAndTheirErrorsWithoutARouter) {
  TranslationPipeline p({});
  struct Row {
    const char* name;
    bool mic, desktop;
  };
  // Two names lead to each stream. A fresh pipeline per row keeps one row's mute from showing up
  // in the next.
  for (const Row& row : {Row{"mic", true, false}, Row{"microphone", true, false}, Row{"system", false, true},
                         Row{"desktop", false, true}}) {
    SCOPED_TRACE(row.name);
    std::vector<bool> told;  // what the microphone's mute listener heard
    PipelineServices services;
    // The listener holds a reference to the vector, which is declared before the pipeline and so
    // outlives it.
    services.mic_mute_changed = [&told](bool muted) { told.push_back(muted); };
    TranslationPipeline fresh(std::move(services));
    ASSERT_TRUE(fresh.set_stream_muted(row.name, true).has_value());
    ASSERT_TRUE(fresh.set_stream_muted(row.name, false).has_value());
    // Mute, unmute, mute: the last call leaves the stream muted for the checks below, and the
    // listener should have heard true, false, true. For a desktop name it hears nothing.
    ASSERT_TRUE(fresh.set_stream_muted(row.name, true).has_value());
    EXPECT_EQ(fresh.mic_muted(), row.mic);
    EXPECT_EQ(fresh.desktop_muted(), row.desktop);
    EXPECT_EQ(told, row.mic ? std::vector<bool>({true, false, true}) : std::vector<bool>());
  }

  // An unknown name is an error that carries the name, and it leaves both mute flags as they were.
  auto refused = p.set_stream_muted("speaker", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Audio error: Unknown stream: speaker");
  EXPECT_FALSE(p.mic_muted());
  EXPECT_FALSE(p.desktop_muted());

  auto switched = p.switch_stream_device("mic", "USB headset");
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error().text(), "Audio error: Audio router not initialized");
  // Without a router the two operations differ: switching a device is an error, while opening a
  // stream succeeds with the value false.
  const auto opened = p.open_stream("mic");
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(*opened);
}

TEST(PipelineSettings, LanguageChangeClearsThenFinalizesAndRetargetsTheIntegrationLayers) {
  TranslationPipeline p({});
  auto sink = std::make_shared<ListSink>();
  p.set_event_sink(sink);
  // One slot each: a single update fills a channel, which is what lets the test provoke a failed
  // send further down.
  auto [mic_tx, mic_rx] = runtime::bounded_channel<LanguagePair>(1);
  auto [desk_tx, desk_rx] = runtime::bounded_channel<std::string>(1);
  p.set_integration_layers({mic_tx, desk_tx});
  p.set_conversation_mode(true);

  // Only the third language differs, so "ko" in the microphone's pair can have come only from that
  // argument.
  p.update_languages("en", "en", "ko");

  EXPECT_EQ(p.languages(), (TranslationPipeline::Languages{"en", "en", "ko"}));
  const auto events = sink->taken();
  // The order matters as well as the count: the clear comes first, then one finalize for stream 0
  // and one for stream 1.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].first, "clear-non-final-messages");
  EXPECT_EQ(events[0].second, (json::Value{{"reason", "language_switch"}}));
  EXPECT_EQ(events[1], (std::pair<std::string, json::Value>{"finalize-current-messages", {{"stream_id", 0}}}));
  EXPECT_EQ(events[2], (std::pair<std::string, json::Value>{"finalize-current-messages", {{"stream_id", 1}}}));
  // In conversation mode the user's speech goes into the other players' language.
  EXPECT_EQ(mic_rx.try_recv(), (LanguagePair{"en", "ko"}));
  EXPECT_EQ(desk_rx.try_recv(), std::string("en"));

  // Both channels are full now: the change still completes, and says why a layer missed it.
  kavrel::testing::CapturedLog log(log::Level::warn);
  (void)mic_tx.try_send({"x", "y"});
  (void)desk_tx.try_send("x");
  // The receives above freed each channel's single slot and the fillers took it again, so neither
  // new target fits. The languages are stored all the same, and each layer gets its own warning.
  p.update_languages("ja", "ja", "ja");
  EXPECT_EQ(p.languages().native, "ja");
  EXPECT_TRUE(has_line(log, "Failed to update mic integration layer target language"));
  EXPECT_TRUE(has_line(log, "Failed to update desktop integration layer target language"));
}

TEST(PipelineSettings, SettersLogWhatTheyStore) {
  TranslationPipeline p({});
  // Captured from info level, since a capture at warn, as in the test above, would leave out lines
  // logged at info.
  kavrel::testing::CapturedLog log(log::Level::info);
  p.set_conversation_mode(true);
  p.set_transcription_only(false);
  p.set_cloud_mt_available(true);
  p.set_integration_mode(2);
  p.set_recognition_languages({"en", "ja"});
  // A null manager is accepted here, and the line is logged for it too.
  p.set_hotword_lifecycle(nullptr);
  p.set_domain(Domain{"gaming", "general"});
  for (const char* line :
       {"Conversation mode set to: true", "Transcription-only mode set to: false", "Cloud MT availability set to: true",
        "Pipeline integration mode set to: Meeting", "Pipeline recognition languages updated: [\"en\", \"ja\"]",
        "Pipeline configured with hotword lifecycle manager", "[PIPELINE] Domain updated: gaming:general"}) {
    EXPECT_TRUE(has_line(log, line)) << line;
  }
  EXPECT_TRUE(p.conversation_mode());
  EXPECT_TRUE(p.cloud_mt_available());
  EXPECT_EQ(p.integration_mode(), 2);
  EXPECT_EQ(p.recognition_languages(), (std::vector<std::string>{"en", "ja"}));
}

// The microphone's language comes first, "auto" adds nothing and a repeated language is kept once:
// en/zh gives {en, zh}, ja/ja gives {ja}, auto/auto gives an empty list.
TEST(PipelineSettings, HotwordLanguagesOfALanguageChange) {
  struct Row {
    const char* mic;
    const char* desktop;
    std::vector<std::string> want;
  };
  for (const Row& row : {Row{"auto", "ko", {"ko"}}, Row{"ja", "ja", {"ja"}}, Row{"auto", "auto", {}},
                         Row{"en", "auto", {"en"}}, Row{"en", "zh", {"en", "zh"}}}) {
    SCOPED_TRACE(std::string(row.mic) + "/" + row.desktop);
    EXPECT_EQ(hotword_languages(row.mic, row.desktop), row.want);
  }
}

// Sets only the text and the final flag; the other fields keep their defaults.
asr::engine::StreamResult utterance(std::string text) {
  asr::engine::StreamResult r;
  r.text = std::move(text);
  r.is_final = true;
  return r;
}

// (stream, trigger, text, kind) of each message in the channel.
using Msgs = std::vector<std::tuple<std::uint32_t, std::string, std::string, int>>;
// Takes messages until the channel has none ready and never waits, so it must run after the sender
// has finished. It also checks that each message is final, markers included.
Msgs drain(pipeline::intake::ResultReceiver& rx) {
  Msgs out;
  while (auto m = rx.try_recv()) {
    EXPECT_TRUE(m->result.is_final);
    out.emplace_back(m->stream, m->trigger, m->result.text, m->kind);
  }
  return out;
}

TEST(PipelineSettings, ProfileFlushSendsUtterancesAsRoutedAndMarksStreamsWithoutOneShown) {
  constexpr int kShown = pipeline::intake::kMessageResult;
  // A route answers with the message kind to send, or with nullopt to hold the utterance back.
  const FlushRoute not_stream_0 = [](std::uint32_t stream, const asr::engine::StreamResult&) {
    return stream != 0 ? std::optional<std::uint8_t>(pipeline::intake::kMessageResult) : std::nullopt;
  };
  // The game lane's utterance goes on for its record only (kind 2), the empty one as kind 0.
  const FlushRoute records_ask = [](std::uint32_t stream, const asr::engine::StreamResult& r) -> std::optional<std::uint8_t> {
    if (r.text.empty()) return 0;
    return stream == 2 ? std::optional<std::uint8_t>(2) : std::optional<std::uint8_t>(pipeline::intake::kMessageResult);
  };
  struct Row {
    const char* what;
    FlushedUtterances flushed;
    FlushRoute route;
    Msgs want;
  };
  // In each row the flushed utterances come first, in their given order, then a marker for stream
  // 1 or 2 if no shown message went out for it. For the held-back microphone, "me" on stream 0 is
  // dropped, "npc" goes out on stream 2, and only stream 1 still needs a marker.
  const std::vector<Row> rows{
      {"desktop in flight", {{1, utterance("gg")}}, not_stream_0,
       {{1, "profile_switch_flush", "gg", kShown}, {2, "profile_switch_finalize", "", kShown}}},
      {"nothing in flight", {}, not_stream_0,
       {{1, "profile_switch_finalize", "", kShown}, {2, "profile_switch_finalize", "", kShown}}},
      {"held-back microphone", {{0, utterance("me")}, {2, utterance("npc")}}, not_stream_0,
       {{2, "profile_switch_flush", "npc", kShown}, {1, "profile_switch_finalize", "", kShown}}},
      // A record-only message closes nothing: its stream still gets its marker.
      {"kept for the records", {{1, utterance("")}, {2, utterance("npc")}}, records_ask,
       {{1, "profile_switch_flush", "", 0}, {2, "profile_switch_flush", "npc", 2},
        {1, "profile_switch_finalize", "", kShown}, {2, "profile_switch_finalize", "", kShown}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Eight slots are more than any row sends (four at most), so no message is lost for lack of
    // room.
    auto [tx, rx] = pipeline::intake::result_channel(8);
    send_profile_flush(tx, "gaming", row.flushed, row.route, pipeline::intake::RouterClock::now());
    EXPECT_EQ(drain(rx), row.want);
  }

  // A closed channel: each failed send is logged; the switch goes on.
  kavrel::testing::CapturedLog log(log::Level::warn);
  auto tx = pipeline::intake::result_channel(8).first;  // the receiver is gone at once
  send_profile_flush(tx, "meeting", {{1, utterance("gg")}}, not_stream_0, pipeline::intake::RouterClock::now());
  EXPECT_TRUE(has_line(log, "[PROFILE] Failed to emit flushed utterance while switching to 'meeting' (stream 1)"));
  // The utterance for stream 1 never got through, so the stream does not count as closed and a
  // marker is tried for it as well. With an open channel the same input gives stream 1 no marker,
  // as in the first row above.
  EXPECT_TRUE(has_line(log, "[PROFILE] Failed to inject finalize marker while switching to 'meeting' (stream 1)"));
  EXPECT_TRUE(has_line(log, "[PROFILE] Failed to inject finalize marker while switching to 'meeting' (stream 2)"));
}

// A flushed utterance keeps its timing, so its final is placed where it was said, its measured confidence
// and its language.
TEST(PipelineSettings, ProfileFlushKeepsTheUtterancesTiming) {
  asr::engine::StreamResult flushed = utterance("gg");
  // The four times all differ, as do the two languages, so a mix-up between fields would fail a
  // check.
  flushed.latency_ms = 900;
  flushed.decode_ms = 40;
  flushed.speech_ms = 700;
  flushed.silence_ms = 120;
  flushed.score = 0.55F;
  flushed.confidence_measured = true;
  flushed.language = "en";
  flushed.recognizer_language = "de";
  flushed.audio = std::vector<float>(1600, 0.25F);
  auto [tx, rx] = pipeline::intake::result_channel(8);
  // The route is empty here, and the utterance is still sent.
  send_profile_flush(tx, "gaming", {{1, flushed}}, {}, pipeline::intake::RouterClock::now());
  const auto m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->trigger, "profile_switch_flush");
  EXPECT_EQ(m->result.latency_ms, 900U);
  EXPECT_EQ(m->result.decode_ms, 40U);
  EXPECT_EQ(m->result.speech_ms, 700U);
  EXPECT_EQ(m->result.silence_ms, 120U);
  // Only score was set above, to 0.55 and flagged as measured, so the confidence in the message is
  // taken from there.
  EXPECT_EQ(m->result.confidence, 0.55F) << "the recognizer's measured confidence";
  // The language it was heard in, not "auto" for a line cut by the switch.
  EXPECT_EQ(m->result.language, "en");
  EXPECT_EQ(m->result.recognizer_language, "de");
  // And its audio, for the record that asked for it.
  ASSERT_TRUE(m->result.audio);
  EXPECT_EQ(m->result.audio->size(), 1600U);
}

using SegmentOutcome = std::expected<std::string, std::string>;

struct EmissionFixture {
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::create().value();
  std::shared_ptr<ListSink> sink = std::make_shared<ListSink>();
  // Shared with the emission, so a stop raised by the test is seen by a task that is already
  // running.
  StopFlag stopped = std::make_shared<std::atomic<bool>>(false);

  OrderedEmission emission(std::uint32_t stream) {
    OrderedEmission in;
    in.stopped = stopped;
    in.host = sink;
    in.base_id = "stream-1-1700-3";
    in.stream = stream;
    in.recorded.utterance_id = "stream-1-1700-3";
    in.recorded.original_language = "ja";
    in.recorded.target_language = "en";
    in.recorded.is_final = true;
    // A fixed clock makes the timestamp in the emitted message exact.
    in.wall_ms = [] { return std::uint64_t{1'700'000'000'123}; };
    return in;
  }
  // The task blocks until the outcome is set, so it runs on a blocking thread. A shared_future is
  // used because its get() can be called on the lambda's const copy.
  OrderedSegment segment(std::string text, std::uint32_t n, std::shared_future<SegmentOutcome> outcome) {
    return {std::move(text), n, rt->spawn_blocking([outcome] { return outcome.get(); })};
  }
  // A segment whose translation task has already finished.
  OrderedSegment finished(std::string text, std::uint32_t n, SegmentOutcome outcome) {
    OrderedSegment s{std::move(text), n, rt->spawn_blocking([outcome] { return outcome; })};
    // Waiting here makes "already finished" certain before the segment is handed over.
    EXPECT_TRUE(s.task.wait_for(kSettingsGuard));
    return s;
  }
  // (id, original, translation, source) of each "translation-result".
  std::vector<std::vector<std::string>> emitted() {
    std::vector<std::vector<std::string>> out;
    for (const auto& [name, p] : sink->taken()) {
      if (name != "translation-result") continue;
      const auto& m = p.at("message");
      out.push_back({m.at("id"), m.at("originalText"), m.at("translatedText"), m.at("source")});
    }
    return out;
  }
};

TEST(OrderedSegments, ALaterSegmentWaitsForTheEarlierOneAndFailuresAreSkipped) {
  EmissionFixture f;
  std::promise<SegmentOutcome> first;
  auto in = f.emission(1);
  in.segments.push_back(f.segment("konnichiwa", 1, first.get_future().share()));
  // Later segments finish first: an emission in finishing order would put them ahead of segment 1.
  in.segments.push_back(f.finished("genki", 2, "how are you"));
  in.segments.push_back(f.finished("dame", 3, std::unexpected("MT error: timed out")));
  in.segments.push_back(f.finished("mata ne", 4, "see you"));
  auto emitting = f.rt->spawn(emit_segments_in_order(std::move(in)));
  // Segment 1 gets its result only now, after segments 2 to 4 have finished, so the order below
  // cannot come from finishing order.
  first.set_value("hello");
  ASSERT_TRUE(emitting.wait_for(kSettingsGuard));
  using Rows = std::vector<std::vector<std::string>>;
  // The failed segment 3 leaves a gap and the later one is not renumbered: the ids go from seg-2
  // to seg-4. The source "desktop" follows from stream 1.
  EXPECT_EQ(f.emitted(), (Rows{{"stream-1-1700-3-seg-1", "konnichiwa", "hello", "desktop"},
                               {"stream-1-1700-3-seg-2", "genki", "how are you", "desktop"},
                               {"stream-1-1700-3-seg-4", "mata ne", "see you", "desktop"}}));
  const auto message = f.sink->taken().front().second.at("message");
  EXPECT_EQ(message.at("timestamp"), 1'700'000'000'123);
  // The utterance id carries no segment suffix, unlike the message id.
  EXPECT_EQ(message.at("utteranceId"), "stream-1-1700-3");
  EXPECT_EQ(message.at("targetLanguage"), "en");
}

TEST(OrderedSegments, AStopRaisedBeforeATranslationArrivesEndsTheEmission) {
  EmissionFixture f;
  std::promise<SegmentOutcome> second;
  auto in = f.emission(0);
  in.segments.push_back(f.finished("hi", 1, "salut"));
  in.segments.push_back(f.segment("there", 2, second.get_future().share()));
  // Stopped once segment 1 is out (the sink raises the flag on it).
  f.sink->on_emit = [&] { f.stopped->store(true); };
  // Started only after on_emit is set, so segment 1 is sure to raise the flag before the emission
  // turns to segment 2.
  auto emitting = f.rt->spawn(emit_segments_in_order(std::move(in)));
  // Lets the blocked task end. Whether "la" arrives before or after the stop, it must not be
  // emitted.
  second.set_value("la");
  ASSERT_TRUE(emitting.wait_for(kSettingsGuard));
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(f.emitted(), (Rows{{"stream-1-1700-3-seg-1", "hi", "salut", "microphone"}}));
}

}  // namespace
}  // namespace kavrel::pipeline
