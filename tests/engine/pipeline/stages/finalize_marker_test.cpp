// A finalize marker closes the stream's open message: the host hears
// "finalize-current-messages" once, the translations of shown segments still
// running go to a patcher under the old id, everything else the stream's
// stages held goes, and the next result opens a new message. A gated marker
// offers its held text as a recognition-only training sample, only with the
// user's consent.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/loop/result_loop.h"
#include "engine/pipeline/stages/gated_sample.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/timeline/timeline.h"
#include "tests/engine/pipeline/loop/loop_fixture.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/pipeline/stage_support.h"

namespace kavrel::pipeline::stages {
namespace {

using namespace std::chrono_literals;
using loop::AsrStreamMessage;
using loop::testing::KeptEvents;
using TaskResult = std::expected<std::string, std::string>;

constexpr std::string_view kRotation = "[ASR-MT] Finalize marker for stream";

AsrStreamMessage marker_result(std::uint32_t stream, std::string text, bool is_final = false) {
  AsrStreamMessage m;
  m.stream = stream;
  m.text = std::move(text);
  m.is_final = is_final;
  m.detected_language = "en";
  return m;
}

AsrStreamMessage marker(std::uint32_t stream, std::optional<std::string> held = std::nullopt) {
  AsrStreamMessage m;
  m.stream = stream;
  m.is_final = true;
  m.gated_text = std::move(held);
  if (!m.gated_text) m.trigger = "profile_switch_finalize";
  return m;
}

class KeptMarkerSamples final : public collect::TrainingSampleSubmission {
 public:
  bool admit() override { return consent; }
  bool submit(collect::TrainingSample s) override {
    taken.push_back(std::move(s));
    return true;
  }
  void bind(std::string_view, std::string_view) override {}
  bool consent = true;
  std::vector<collect::TrainingSample> taken;
};

boost::asio::awaitable<TaskResult> await_translation(runtime::Receiver<std::string> rx,
                                                    std::shared_ptr<std::promise<void>> on_cancel,
                                                    runtime::CancellationToken token) {
  auto got = co_await rx.recv(std::move(token));
  if (!got) {
    on_cancel->set_value();
    co_return TaskResult(std::unexpect, "cancelled");
  }
  co_return TaskResult(std::move(*got));
}

// A result loop over real segment stages. Segment translations run until the
// test settles them (or they are cancelled); patcher jobs are kept.
struct Rig {
  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  timeline::Timeline timeline{timeline::Timeline::Clock{
      [t = time] { return std::chrono::steady_clock::time_point(t->monotonic()); }, [] { return 1ULL; }}};
  std::shared_ptr<KeptEvents> sink = std::make_shared<KeptEvents>();
  std::shared_ptr<loop::LanguageSettings> languages = std::make_shared<loop::LanguageSettings>();
  std::shared_ptr<KeptMarkerSamples> samples = std::make_shared<KeptMarkerSamples>();
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<runtime::Runtime> rt = test::two_workers("finalize-test");
  // Per segment text: where its translation is sent, and whether its task was cancelled.
  std::map<std::string, runtime::UnboundedSender<std::string>> translations;
  std::map<std::string, std::shared_future<void>> cancelled;
  std::vector<PatcherJob> patchers;
  std::shared_ptr<SegmentStages> stages;
  std::unique_ptr<loop::ResultLoop> loop;

  explicit Rig(bool with_host = true) {
    languages->native = "de";
    languages->partner = "en";
    StageInputs in;
    if (with_host) in.host = sink;
    in.time = time;
    in.timeline = &timeline;
    in.stopped = stopped;
    in.wall_ms = [] { return std::uint64_t{1'700'000'000'500}; };
    // Previews off: every committed segment is dispatched at once.
    auto flags = std::make_shared<SessionFlags>();
    flags->translation_previews = 1;
    in.flags = flags;
    in.launch = [this](tasks::InterimTranslationJob job) { return running(job.text); };
    in.languages = languages;
    in.finals.samples = samples;
    in.start_patcher = [this](PatcherJob job) { patchers.push_back(std::move(job)); };
    stages = std::make_shared<SegmentStages>(std::move(in));

    loop::LoopInputs li;
    if (with_host) li.host = sink;
    li.languages = languages;
    li.later = stages;
    li.time = time;
    li.wall_ms = [this] { return 1'700'000'000'000 + static_cast<std::uint64_t>(time->monotonic().count()); };
    loop = std::make_unique<loop::ResultLoop>(std::move(li));
  }

  // A translation that ends when the test sends its text, or when it is cancelled.
  SegmentTask running(const std::string& text) {
    auto [tx, rx] = runtime::unbounded_channel<std::string>();
    auto on_cancel = std::make_shared<std::promise<void>>();
    translations.insert_or_assign(text, tx);
    cancelled[text] = on_cancel->get_future().share();
    return rt->spawn([rx = std::move(rx), on_cancel](runtime::CancellationToken token) mutable {
      return await_translation(std::move(rx), on_cancel, std::move(token));
    });
  }

  bool was_cancelled(const std::string& text) const {
    return cancelled.at(text).wait_for(10s) == std::future_status::ready;
  }

  // The names of the events sent since `from`, with the stream of "finalize-current-messages".
  std::vector<std::string> events_since(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < sink->list.size(); ++i) {
      const auto& e = sink->list[i];
      out.push_back(e.name == "finalize-current-messages" ? e.name + " " + e.payload.dump() : e.name);
    }
    return out;
  }

  std::string last_translation_id() const {
    const auto results = sink->named("translation-result");
    return results.empty() ? "" : results.back()["message"]["utteranceId"].get<std::string>();
  }

  // Whether the stage still holds anything of `stream`.
  std::vector<std::string> held_state(std::uint32_t stream) {
    std::vector<std::string> out;
    if (stages->tracker(stream)) out.push_back("tracker");
    for (const auto& [key, _] : stages->shown())
      if (key.first == stream) out.push_back("shown " + std::to_string(key.second));
    for (const auto& [key, _] : stages->in_flight())
      if (key.first == stream) out.push_back("in-flight " + std::to_string(key.second));
    for (const auto& key : stages->failed())
      if (key.first == stream) out.push_back("failed " + std::to_string(key.second));
    if (auto it = stages->finished().streams.find(stream); it != stages->finished().streams.end() && !it->second.empty())
      out.push_back("finished");
    if (stages->open_message_id(stream)) out.push_back("message id");
    if (auto tail = stages->live_tails().find(stream); tail != stages->live_tails().end()) {
      const LiveTail& t = tail->second;
      if (t.text || t.task || t.segment || t.sent_at || !t.window.empty()) out.push_back("live tail");
    }
    return out;
  }
};

std::size_t rotations(const testing::CapturedLog& log) {
  std::size_t n = 0;
  for (const auto& line : log.snapshot()) n += line.find(kRotation) != std::string::npos;
  return n;
}

TEST(FinalizeMarker, GatedFinalHandsTheShownTranslationsToAPatcherUnderTheOldId) {
  Rig rig;
  rig.loop->handle(marker_result(1, "Good game. Well played. And"));
  const std::string old_id = rig.last_translation_id();
  ASSERT_FALSE(old_id.empty());
  // A translation running for a segment that was never shown.
  rig.stages->in_flight().emplace(SegmentKey{1, 9}, rig.running("never shown"));
  rig.stages->failed().insert({1, 7});
  segment_mt::store_translation(rig.stages->finished(), 1, 4, "alt");
  {
    LiveTail& tail = rig.stages->live_tails()[1];
    tail.text = LiveTailTranslation{};
    tail.segment = 2;
    tail.sent_at = 5ms;
    tail.window.push_back(5ms);
    tail.usable = true;
    tail.task = LiveTailTask{"And", {}, 2, rig.running("tail preview")};
  }

  testing::CapturedLog log(log::Level::info);
  const std::size_t before = rig.sink->list.size();
  AsrStreamMessage gated = marker(1, "and the other");
  gated.audio_upload_id = "clip-1";
  rig.loop->handle(gated);

  // The held-back final ends the shown line still being heard (the live tail) as heard, then names
  // the message it closes; the lines whose translations are on their way are the patcher's.
  EXPECT_EQ(rig.events_since(before),
            (std::vector<std::string>{"translation-result",
                                      R"(finalize-current-messages {"held_back":true,"message_id":")" + old_id +
                                          R"(","stream_id":1})"}));
  const auto& tail_final = rig.sink->list[before].payload["message"];
  EXPECT_EQ(tail_final["id"], old_id + "-seg-2");
  EXPECT_EQ(tail_final["originalText"], "And");
  EXPECT_EQ(tail_final["isFinal"], true);
  EXPECT_EQ(tail_final["translationError"], "held_back");
  EXPECT_EQ(tail_final["translatedText"], "");
  EXPECT_TRUE(log.contains(
      "[ASR-MT] Finalize marker for stream 1: committing in-flight message, rotating id (2 in-flight segment "
      "translations handed to a patcher)"));
  ASSERT_EQ(rig.patchers.size(), 1U);
  const PatcherJob& job = rig.patchers[0];
  EXPECT_EQ(job.message_id, old_id);
  EXPECT_EQ(job.stream, 1U);
  EXPECT_EQ(job.source_language, "auto") << "a marker carries no language label";
  EXPECT_EQ(job.target_language, "de");
  EXPECT_EQ(job.host, rig.sink);
  EXPECT_EQ(job.stopped, rig.stopped);
  ASSERT_EQ(job.segments.size(), 2U);
  EXPECT_EQ(job.segments[0].text, "Good game.");
  EXPECT_EQ(job.segments[0].segment, 0U);
  EXPECT_EQ(job.segments[1].text, "Well played.");
  EXPECT_EQ(job.segments[1].segment, 1U);

  EXPECT_TRUE(rig.was_cancelled("never shown")) << "not shown: aborted, not handed off";
  EXPECT_TRUE(rig.was_cancelled("tail preview"));
  EXPECT_EQ(rig.held_state(1), std::vector<std::string>{});
  EXPECT_TRUE(rig.stages->live_tails()[1].usable) << "the preview counters outlive the message";

  // The handed-off tasks were not aborted: they still deliver.
  ASSERT_TRUE(rig.translations.at("Good game.").send("Gutes Spiel."));
  auto delivered = rig.patchers[0].segments[0].task.join();
  ASSERT_TRUE(delivered && *delivered);
  EXPECT_EQ(**delivered, "Gutes Spiel.");

  // The stream's next result opens a new message.
  rig.time->advance(1s);
  rig.loop->handle(marker_result(1, "Next one"));
  EXPECT_NE(rig.last_translation_id(), old_id);
  EXPECT_EQ(rotations(log), 1U);
}

TEST(FinalizeMarker, WhatAMarkerSendsAndClears) {
  struct Case {
    std::string name;
    bool with_host;
    // Results of stream 1 before the markers.
    std::vector<std::string> before;
    int markers;
    std::vector<std::string> events;  // the markers' events
    std::size_t rotations;
    std::size_t patchers;
  };
  const std::string finalized = R"(finalize-current-messages {"stream_id":1})";
  const std::vector<Case> cases = {
      {"two markers in a row: the second finds no open message", true, {"Good game. Well"}, 2,
       {finalized}, 1, 1},
      {"a profile switch marker on a stream with no output yet", true, {}, 1, {}, 0, 0},
      {"a message with nothing left to translate: nothing to hand off", true, {"Hi"}, 1, {finalized}, 1, 0},
      {"no host sink: no message opens, nothing is sent", false, {"Good game. Well"}, 1, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.with_host);
    for (const std::string& text : c.before) rig.loop->handle(marker_result(1, text));
    // A stray entry of the stream the marker must clear in every case.
    rig.stages->failed().insert({1, 3});
    testing::CapturedLog log(log::Level::info);
    const std::size_t before = rig.sink->list.size();
    for (int i = 0; i < c.markers; ++i) rig.loop->handle(marker(1));
    EXPECT_EQ(rig.events_since(before), c.events);
    EXPECT_EQ(rotations(log), c.rotations);
    EXPECT_EQ(rig.patchers.size(), c.patchers);
    EXPECT_EQ(rig.held_state(1), std::vector<std::string>{});
  }
}

// Every utterance a gated final closes ends in a final the host sees. One that showed nothing ends
// in a final line of its own without words, which the page turns into a notice that speech was
// heard; one whose interim line is showing ends that line as heard, untranslated, and names the
// closed message as held back. Neither carries the held-back words.
TEST(FinalizeMarker, AGatedFinalEndsItsUtteranceInAFinalTheHostSeesWithoutItsWords) {
  struct Case {
    std::string name;
    std::uint32_t stream;
    std::vector<std::string> before;  // results of the stream before the marker
    std::optional<std::string> held;
    std::vector<std::string> events;
    std::string shown_text;  // the final line's words: none for a line that showed nothing
  };
  const std::vector<Case> cases = {
      {"the microphone, nothing shown", 0, {}, "Bleib bei mir", {"translation-result"}, ""},
      {"the game, nothing shown", 1, {}, "Держись рядом", {"translation-result"}, ""},
      {"an interim line showing: it ends as heard, named as held back", 1, {"Good game"}, "Good game everyone",
       {"translation-result",
        R"(finalize-current-messages {"held_back":true,"message_id":"<open>","stream_id":1})"},
       "Good game"},
      {"a profile switch, not a gated final", 1, {}, std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (const std::string& text : c.before) rig.loop->handle(marker_result(c.stream, text));
    const std::string open = c.before.empty() ? "" : rig.last_translation_id();
    const std::size_t before = rig.sink->list.size();
    rig.loop->handle(marker(c.stream, c.held));
    std::vector<std::string> events = c.events;
    for (std::string& e : events)
      if (auto at = e.find("<open>"); at != std::string::npos) e.replace(at, 6, open);
    EXPECT_EQ(rig.events_since(before), events);
    if (!c.held) continue;
    const auto line = rig.sink->list[before].payload["message"];
    EXPECT_EQ(line["isFinal"], true);
    EXPECT_EQ(line["asrFinal"], true);
    EXPECT_EQ(line["translationError"], "held_back");
    EXPECT_EQ(line["translatedText"], "");
    EXPECT_EQ(line["originalText"], c.shown_text);
    EXPECT_EQ(line["source"], c.stream == 0 ? "microphone" : "desktop");
    if (c.before.empty()) {
      EXPECT_EQ(line["id"].get<std::string>().rfind("stream-" + std::to_string(c.stream) + "-", 0), 0U) << line.dump();
      EXPECT_EQ(line["utteranceId"], line["id"]);
    } else {
      EXPECT_EQ(line["id"], open + "-seg-0");
    }
    for (std::size_t i = before; i < rig.sink->list.size(); ++i)
      EXPECT_EQ(rig.sink->list[i].payload.dump().find(*c.held), std::string::npos) << rig.sink->list[i].payload.dump();
    // The stream's next result, in the same millisecond, is a line of its own.
    if (!c.before.empty()) continue;
    rig.loop->handle(marker_result(c.stream, "Next one", true));
    EXPECT_NE(rig.sink->named("translation-result").back()["message"]["utteranceId"], line["utteranceId"]);
  }
}

// An utterance that ended while its recognizer is still to be loaded shows a live line saying so,
// in the language waited for, as the first line of the message its final goes on: the final's
// words come under that line's id, a final the gate held back names that message as held back,
// and a stream already showing words of the utterance gets no such line (its words are the sign).
TEST(SegmentStages, AnUtteranceWaitingForItsRecognizerShowsALineItsFinalFillsIn) {
  AsrStreamMessage waits;
  waits.stream = 1;
  waits.waits_for_recognizer = true;
  waits.recognizer_language = "de";
  struct Case {
    std::string name;
    std::vector<std::string> before;  // interims of the stream before the wait
    std::optional<AsrStreamMessage> then;
    bool waiting_line;
    std::vector<std::string> events_after;
  };
  const std::vector<Case> cases = {
      {"the final's words", {}, marker_result(1, "Der Gegner kommt von links.", true), true,
       {"asr-result", "translation-result"}},
      {"a final the gate held back", {}, marker(1, "Der Gegner"), true,
       {R"(finalize-current-messages {"held_back":true,"message_id":"<open>","stream_id":1})"}},
      {"words of the utterance already shown", {"Der Gegner"}, std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.languages->native = "en";  // the player's language; the game speaks German
    rig.languages->partner = "de";
    for (const std::string& text : c.before) rig.loop->handle(marker_result(1, text));
    const std::size_t before = rig.sink->list.size();
    rig.loop->handle(waits);
    ASSERT_EQ(rig.sink->list.size(), before + (c.waiting_line ? 1U : 0U)) << rig.sink->list.back().payload.dump();
    if (!c.waiting_line) continue;
    ASSERT_EQ(rig.sink->list[before].name, "translation-result");
    const auto line = rig.sink->list[before].payload["message"];
    EXPECT_EQ(line["isFinal"], false);
    EXPECT_EQ(line["asrFinal"], false);
    EXPECT_EQ(line["originalText"], "");
    EXPECT_EQ(line["translatedText"], "");
    EXPECT_EQ(line["originalLanguage"], "de");
    EXPECT_EQ(line["targetLanguage"], "en") << "the game lane's lines go into the player's own language";
    EXPECT_EQ(line["translationError"], "waiting_for_model");
    EXPECT_EQ(line["source"], "desktop");
    const std::string open = line["utteranceId"].get<std::string>();
    EXPECT_EQ(line["id"], open + "-seg-0");

    const std::size_t waited = rig.sink->list.size();
    rig.loop->handle(*c.then);
    std::vector<std::string> events = c.events_after;
    for (std::string& e : events)
      if (auto at = e.find("<open>"); at != std::string::npos) e.replace(at, 6, open);
    EXPECT_EQ(rig.events_since(waited), events);
    if (c.then->gated_text) continue;
    const auto filled = rig.sink->named("translation-result").back()["message"];
    EXPECT_EQ(filled["id"], line["id"]);
    EXPECT_EQ(filled["utteranceId"], open);
    EXPECT_EQ(filled["originalText"], "Der Gegner kommt von links.");
    EXPECT_FALSE(filled.contains("translationError")) << filled.dump();
  }
}

TEST(FinalizeMarker, WithoutAHostSinkRunningTranslationsAreAbortedButTheRotationIsLogged) {
  Rig rig(/*with_host=*/false);
  // The stage's tables as an earlier result of the stream left them.
  AsrStreamMessage m = marker_result(1, "Good game. Well", false);
  (void)rig.stages->track(m, "en", false);
  rig.stages->shown().emplace(SegmentKey{1, 0}, emit::ShownSegment{});
  rig.stages->in_flight().emplace(SegmentKey{1, 0}, rig.running("Good game."));
  testing::CapturedLog log(log::Level::info);
  rig.stages->finalize_marker(marker(1), /*had_message=*/true);
  EXPECT_TRUE(rig.was_cancelled("Good game."));
  EXPECT_TRUE(log.contains("rotating id (0 in-flight segment translations handed to a patcher)"));
  EXPECT_TRUE(rig.patchers.empty());
  EXPECT_TRUE(rig.sink->list.empty());
  EXPECT_EQ(rig.held_state(1), std::vector<std::string>{});
}

// --- the recognition-only sample of a gated final ---

struct SampleCase {
  std::string name;
  bool consent;
  std::optional<std::string> upload_id;
  std::optional<std::string> client_ref;
  std::optional<std::string> label;
  std::string held;
  // The sample's id, none when no sample is offered.
  std::optional<std::string> sample_id;
  std::string log_line;  // empty: no log line
};

TEST(GatedSample, OfferedOnlyWithConsentAndASampleId) {
  const std::vector<SampleCase> cases = {
      {"training samples off: no sample, no line", false, "clip-1", "ref-1", "en", "gg wp", std::nullopt, ""},
      {"the collected clip names the sample", true, "clip-1", "ref-1", "en", "gg wp", "clip-1",
       "conf-gated ASR-only sample queued (stream 0, 5 chars, lang en)"},
      {"no clip: the client sample reference names it", true, std::nullopt, "ref-1", "en", "gg wp", "ref-1",
       "(stream 0, 5 chars, lang en)"},
      {"neither: no sample, no line", true, std::nullopt, std::nullopt, "en", "gg wp", std::nullopt, ""},
      {"no label: the language is auto", true, "clip-1", std::nullopt, std::nullopt, "gg", "clip-1",
       "(stream 0, 2 chars, lang auto)"},
      {"characters, not bytes", true, "clip-1", std::nullopt, "ja", "\u3042\u308A\u304C", "clip-1",
       "(stream 0, 3 chars, lang ja)"},
  };
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.samples->consent = c.consent;
    rig.loop->handle(marker_result(0, "hello"));
    AsrStreamMessage m = marker(0, c.held);
    m.audio_upload_id = c.upload_id;
    m.client_sample_ref = c.client_ref;
    m.detected_language = c.label;
    m.selection_reason = "conf_gated";
    testing::CapturedLog log(log::Level::info);
    rig.stages->finalize_marker(m, /*had_message=*/true);

    const bool logged = log.contains("[AUDIO-CAP] conf-gated ASR-only sample queued");
    EXPECT_EQ(logged, !c.log_line.empty());
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log.contains(c.log_line));
    }
    ASSERT_EQ(rig.samples->taken.size(), c.sample_id ? 1U : 0U);
    EXPECT_EQ(rig.sink->named("finalize-current-messages").size(), 1U) << "the marker closes the message either way";
    if (!c.sample_id) continue;
    const collect::TrainingSample& s = rig.samples->taken[0];
    EXPECT_EQ(s.sample_id, *c.sample_id);
    EXPECT_EQ(s.source_text, c.held);
    EXPECT_EQ(s.translated_text, "-");
    EXPECT_EQ(s.source_lang, c.label.value_or("auto"));
    EXPECT_EQ(s.processing_mode, "asr_only_conf_gated");
    EXPECT_FALSE(s.domain);
    EXPECT_FALSE(s.mt_latency_ms);
    EXPECT_EQ(s.queued_at, 0U);
    EXPECT_EQ(s.attempts, 0U);
    ASSERT_TRUE(s.collection_metadata);
    EXPECT_EQ((*s.collection_metadata)["audio_source"], "mic");
    EXPECT_EQ((*s.collection_metadata)["selection_reason"], "conf_gated");
    EXPECT_EQ((*s.collection_metadata)["segment_kind"], "final");
    EXPECT_FALSE(s.collection_metadata->contains("audio_upload_id"));
  }
}

TEST(GatedSample, CarriesTheRecognizersReportAndTheResolvedTarget) {
  KeptMarkerSamples samples;
  loop::LanguageSettings languages;
  languages.native = "en";
  languages.partner = "ko";
  languages.conversation = true;
  GatedSamplePorts ports;
  ports.submission = &samples;
  ports.languages = &languages;
  ports.recognizer = [](std::uint32_t stream) -> std::optional<collect::RecognizerReport> {
    if (stream != 0) return std::nullopt;
    collect::RecognizerReport r;
    r.model_id = "zipformer-en";
    r.decoding = collect::RecognizerReport::Decoding{"modified_beam_search", 4, false, 0.5F, true};
    r.mode_label = "streaming";
    r.vad_engine = "silero";
    r.backend = "sherpa-onnx cpu";
    return r;
  };
  AsrStreamMessage m = marker(0, "maybe this");
  m.detected_language = "en";
  m.confidence = 0.31F;
  m.confidence_measured = true;
  collect::SampleContext context = sample_context_of(m);
  context.audio_upload_id = "clip-7";
  EXPECT_TRUE(offer_gated_sample(ports, m, context));
  EXPECT_FALSE(context.audio_upload_id) << "the sample consumes its id";
  EXPECT_FALSE(offer_gated_sample(ports, m, context)) << "and a second offer finds none";

  ASSERT_EQ(samples.taken.size(), 1U);
  const collect::TrainingSample& s = samples.taken[0];
  EXPECT_EQ(s.target_lang, "ko") << "conversation mode: the microphone is translated into the partner's language";
  const json::Value& meta = *s.collection_metadata;
  EXPECT_EQ(meta["asr_model_id"], "zipformer-en");
  EXPECT_EQ(meta["asr_decode_method"], "modified_beam_search");
  EXPECT_EQ(meta["max_active_paths"], 4);
  EXPECT_EQ(meta["lodr_used"], true);
  EXPECT_EQ(meta["asr_mode"], "streaming");
  EXPECT_EQ(meta["vad_engine"], "silero");
  EXPECT_EQ(meta["extra"]["asr_backend"], "sherpa-onnx cpu");
  EXPECT_NEAR(meta["asr_confidence"].get<double>(), 0.31, 1e-6);
  EXPECT_TRUE(meta.contains("platform"));
}

}  // namespace
}  // namespace kavrel::pipeline::stages
