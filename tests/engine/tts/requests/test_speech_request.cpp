// One speech request run to its outcome against a scripted service and engine:
// what reaches the sink chunk by chunk, which events and outcome are reported,
// the counters, retries of runaway pieces, and the speed change.

#include "engine/tts/requests/speech_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/synthesis/tempo.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::tts::cosy::request {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t kRate = 24000;
// 24000 * 2 / 25 = 1920; multiplying first keeps the integer division exact.
constexpr std::size_t kUnit = kRate * 2 / 25;  // samples in 80 ms

// The values repeat every 100 samples and depend only on the index and `from`, so two calls with
// the same arguments compare equal, and buffers are told apart mainly by length.
std::vector<float> ramp(std::size_t n, float from = 0.1F) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + 0.001F * static_cast<float>(i % 100);
  return v;
}

// The slot's engine: each speak streams the buffers `stream` gives for the piece.
class ScriptedVoice : public LocalVoice {
 public:
  // By default a piece is 1500 samples in two buffers, the shape the chunk counts in the tests
  // build on.
  std::function<std::vector<std::vector<float>>(const EngineSpeech&)> stream = [](const EngineSpeech&) {
    return std::vector<std::vector<float>>{ramp(1000), ramp(500)};
  };
  // Answers the non-streaming calls, which the request makes for retries; `attempt` is 0 for the
  // first one.
  std::function<std::expected<std::vector<float>, std::string>(const EngineSpeech&, int attempt)> plain =
      [](const EngineSpeech&, int) { return ramp(800); };
  std::optional<std::string> error;
  bool any = true;
  bool lm_resident = true;
  std::vector<std::string> spoken;
  std::vector<EngineSpeech> retries;
  std::vector<std::optional<fs::path>> retry_voices;

  std::uint32_t sample_rate() const override { return kRate; }
  bool any_voice() const override { return any; }
  // The text is noted before the error check, so a failing call still counts as spoken.
  // Cancellation is looked at between buffers, which is how a stop asked for at one buffer keeps
  // the next from going out. The result counts only what was delivered.
  std::expected<std::size_t, std::string> speak(const EngineSpeech& speech, const AudioDelivery& deliver) override {
    spoken.emplace_back(speech.text);
    if (error) return std::unexpected(*error);
    std::size_t total = 0;
    for (const auto& buffer : stream(speech)) {
      if (cancel::is_cancelled()) break;
      deliver(buffer);
      total += buffer.size();
    }
    // Left for take_stats to collect. A default piece gives 1500 * 1000 / 24000 = 62 ms, rounded
    // down.
    stats_ = SynthStats{.audio_ms = total * 1000 / kRate, .synthesis_ms = 5, .lm_ms = 1, .flow_ms = 2, .vocoder_ms = 3};
    return total;
  }
  std::expected<std::vector<float>, std::string> synthesize(const EngineSpeech& speech) override {
    // Recorded before `plain` is asked, so the size less one is the number of this attempt.
    retries.push_back(speech);
    retry_voices.push_back(speech.voice);
    return plain(speech, static_cast<int>(retries.size()) - 1);
  }
  // The exchange empties the slot, so the stats of one speak are handed out once and cannot be
  // counted for a later piece.
  std::optional<SynthStats> take_stats() override { return std::exchange(stats_, std::nullopt); }
  bool resident() const override { return lm_resident; }

 private:
  std::optional<SynthStats> stats_;
};

// Plays the process around a request. Tests set its fields before a run and read `events`, `done`
// and `cloud_voices` afterwards; assigning a fresh FakeService clears the lot, the scripted voice
// included.
class FakeService : public RequestService {
 public:
  ScriptedVoice voice;
  bool slot_full = true;
  EngineAvailability availability = EngineAvailability::Ready;
  Residency state = Residency::Hot;
  bool cloud_ready = false;
  std::deque<std::expected<CloudAudio, CloudFailure>> cloud_answers;
  std::vector<std::string> cloud_voices;
  fs::path presets = "/nonexistent-presets";
  // Residency changes and emitted events share this list, so a test can check the order between
  // them.
  std::vector<std::string> events;
  std::string last_error;

  struct Done {
    TtsOutcome outcome;
    std::uint64_t audio_ms;
    bool final;
  };
  std::vector<Done> done;

  EngineAvailability ensure_engine_for(std::string_view) override { return availability; }
  // Null once empty_slot has run; nothing in the fake fills the slot again, so a test that needs
  // the engine back replaces the service.
  LocalVoice* engine() override { return slot_full ? &voice : nullptr; }
  void empty_slot() override { slot_full = false; }
  Residency residency() override { return state; }
  void set_active_engine(Residency residency) override {
    state = residency;
    events.push_back("residency " + std::to_string(static_cast<int>(residency)));
  }
  void set_last_error(std::string text) override { last_error = std::move(text); }
  void record_process_stats(const SynthStats&) override {}
  bool cloud_voice_ready() override { return cloud_ready; }
  std::expected<CloudAudio, CloudFailure> cloud_synthesize(std::string_view, std::string_view language,
                                                           std::string_view voice_name, std::int32_t) override {
    // Kept as "language/voice", for instance "fr/serena", so one string shows both what was asked
    // and how often.
    cloud_voices.push_back(std::string(language) + "/" + std::string(voice_name));
    // Each call uses up one scripted answer, and front() needs a non-empty queue: a test must
    // queue at least as many answers as the cloud calls it causes.
    auto answer = std::move(cloud_answers.front());
    cloud_answers.pop_front();
    return answer;
  }
  // Only the folder is compared, without touching the disk; "/voices/mine.wav" is therefore not a
  // preset.
  bool preset_installed(const fs::path& path) override { return path.parent_path() == presets; }
  fs::path preset_recording(std::string_view name) override { return presets / (std::string(name) + ".wav"); }
  // A change of speed, identity, language or text gives another key and so a miss. At speed 1 the
  // English piece "One." in the fixture's voice gives "1.000000|preset:serena|req|en|One.".
  std::string prepared_key(std::string_view identity, std::string_view language, std::string_view piece,
                           float speed) override {
    return std::to_string(speed) + "|" + std::string(identity) + "|req|" + std::string(language) + "|" +
           std::string(piece);
  }
  void emit_synthesizing(const SpeechRequest&) override { events.emplace_back("tts-synthesizing"); }
  void emit_language_unavailable(const SpeechRequest&) override { events.emplace_back("tts-language-unavailable"); }
  void emit_voice_fallback(const SpeechRequest&, std::string_view used, std::string_view reason) override {
    events.push_back("tts-voice-fallback " + std::string(used) + " " + std::string(reason));
  }
  void emit_degraded(const SpeechRequest&, std::string_view reason) override {
    events.push_back("tts-degraded " + std::string(reason));
  }
  void report_voice_out_degraded() override { events.emplace_back("voice-out-degraded"); }
  void finish_request(const SpeechRequest&, TtsOutcome outcome, std::uint64_t audio_ms, std::uint64_t,
                      bool final) override {
    // Appended rather than overwritten, so that a request finishing twice is caught by
    // SpeechRequestRun::outcome.
    done.push_back({outcome, audio_ms, final});
  }
};

class RecordingSink : public AudioSink {
 public:
  std::vector<AudioChunk> chunks;
  // False lets the request go on; a test replaces this to play a host that asks to stop.
  std::function<bool(const AudioChunk&)> answer = [](const AudioChunk&) { return false; };
  bool deliver(const AudioChunk& chunk) override {
    // Stored before the answer is worked out, so the chunk that triggers a stop is among the
    // recorded ones.
    chunks.push_back(chunk);
    return answer(chunk);
  }
  std::size_t samples() const {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.samples.size();
    return n;
  }
};

// Holds everything a run reads or writes. The counters, configuration and slots live as long as
// the test, so a test that runs several requests must reset whatever an earlier run could have
// changed.
class SpeechRequestRun : public ::testing::Test {
 public:
  // Keeps a cancel scope from carrying over into the next test, where ScriptedVoice would consult
  // it through is_cancelled().
  void TearDown() override { cancel::clear_scope(); }

  SpeechRequest request(std::vector<std::string> pieces, std::string language = "en") {
    SpeechRequest r;
    r.id = "req-1";
    r.text = "spoken text";
    r.pieces = std::move(pieces);
    r.language = std::move(language);
    r.voice_identity = "preset:serena";
    // Matches the value in the shared `epoch_`, which makes the request current; a test makes it
    // stale by moving `epoch_` on to 4.
    r.epoch = 3;
    r.service_epoch = epoch_;
    return r;
  }
  // The tests read results as soon as this returns, without waiting, so the request has to reach
  // its end on the calling thread. The slots are passed as pointers to the fixture's members,
  // which is how a run's changes to them become visible.
  void run(SpeechRequest r) {
    speak_request(std::move(r), service_, counters_, config_, &sink_,
                  RequestSlots{.degraded_reported = &degraded_, .prepared = &prepared_, .last_success = &last_success_});
  }
  FakeService::Done outcome() {
    // Does not abort the test, hence the empty Done below when nothing was recorded. The count
    // runs from the last replacement of `service_`, so loops over cases must replace it each time.
    EXPECT_EQ(service_.done.size(), 1U) << "exactly one outcome";
    return service_.done.empty() ? FakeService::Done{} : service_.done.back();
  }

  std::shared_ptr<std::atomic<std::uint64_t>> epoch_ = std::make_shared<std::atomic<std::uint64_t>>(3);
  FakeService service_;
  RequestCounters counters_;
  RequestConfig config_{.sampling = {.top_k = 25, .top_p = 0.8F, .temperature = 1.0F, .seed = 11}};
  RecordingSink sink_;
  // Starts as already reported, so that a successful run can be seen to clear it; the failure test
  // sets it to false to let the report out.
  bool degraded_ = true;
  std::optional<PreparedAudio> prepared_;
  std::optional<std::chrono::steady_clock::time_point> last_success_;
};

TEST_F(SpeechRequestRun, EachPieceStreamsUnchangedAndEndsWithOneClosingChunk) {
  testing::CapturedLog log(log::Level::info);
  run(request({"First piece.", "Second piece."}));
  const auto done = outcome();
  EXPECT_EQ(done.outcome, TtsOutcome::Ok);
  // Two pieces, each of two buffers and an empty closing chunk: 2 x 3 = 6.
  ASSERT_EQ(sink_.chunks.size(), 6U);
  const std::vector<std::pair<std::size_t, bool>> shape = {{1000, false}, {500, false}, {0, true},
                                                           {1000, false}, {500, false}, {0, true}};
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const AudioChunk& c = sink_.chunks[i];
    EXPECT_EQ(c.samples.size(), shape[i].first) << i;
    EXPECT_EQ(c.last_in_piece, shape[i].second) << i;
    EXPECT_EQ(c.last, i == 5) << i;
    // The sequence runs on across pieces while `piece` steps after three chunks: chunk 4 is the
    // second buffer of piece 1.
    EXPECT_EQ(c.sequence, i);
    EXPECT_EQ(c.piece, i / 3);
    EXPECT_EQ(c.sample_rate, kRate);
    EXPECT_EQ(c.epoch, 3U);
    EXPECT_EQ(c.request_id, "req-1");
  }
  EXPECT_EQ(sink_.chunks[0].samples, ramp(1000));  // speed 1: unchanged
  // Worked from the sample total, 3000 * 1000 / 24000 = 125. Adding up the pieces' rounded 62 ms
  // would give 124.
  EXPECT_EQ(done.audio_ms, 3000U * 1000 / kRate);
  EXPECT_EQ(service_.events, std::vector<std::string>{"tts-synthesizing"});
  EXPECT_EQ(counters_.requests_rendered.load(), 1U);
  EXPECT_EQ(counters_.pieces_measured.load(), 2U);
  // ScriptedVoice reports 3 ms of vocoder time for each piece, so two pieces add up to 6.
  EXPECT_EQ(counters_.stage_ms[2].load(), 6U);
  EXPECT_FALSE(degraded_);
  EXPECT_TRUE(last_success_.has_value());
  EXPECT_TRUE(log.contains("[TTS] request req-1 rendered: 2 pieces, 125 ms of audio"));
  // Spoken text must stay out of the log. Both texts contain "piece." with the dot, which the
  // summary's "2 pieces," does not match.
  for (const std::string& line : log.snapshot()) EXPECT_EQ(line.find("piece."), std::string::npos) << line;
}

TEST_F(SpeechRequestRun, OutcomesBeforeAnyPieceIsSpoken) {
  struct Case {
    const char* name;
    // Gets the fixture as well as the request, so a case can change the surroundings or the
    // request itself just before the run.
    std::function<void(SpeechRequestRun&, SpeechRequest&)> arrange;
    TtsOutcome outcome;
    std::vector<std::string> events;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](SpeechRequestRun&, SpeechRequest& r) { r.cancel->store(true); }, TtsOutcome::Cancelled, {}, nullptr},
      {"old epoch", [](SpeechRequestRun& t, SpeechRequest&) { t.epoch_->store(4); }, TtsOutcome::Cancelled, {}, nullptr},
      {"no engine speaks it",
       [](SpeechRequestRun& t, SpeechRequest&) { t.service_.availability = EngineAvailability::LanguageUnavailable; },
       TtsOutcome::Unavailable, {"tts-language-unavailable"}, "[TTS] request req-1: nothing can speak fr now"},
      {"no engine at all", [](SpeechRequestRun& t, SpeechRequest&) { t.service_.availability = EngineAvailability::NoEngine; },
       TtsOutcome::Error, {}, "[TTS] request req-1: no voice engine to speak it"},
  };
  for (const Case& c : cases) {
    service_ = FakeService{};
    // The "old epoch" case moves it to 4; left there, the cases after it would end as cancelled
    // too.
    epoch_->store(3);
    testing::CapturedLog log(log::Level::info);
    SpeechRequest r = request({"Bonjour."}, "fr");
    c.arrange(*this, r);
    run(std::move(r));
    const auto done = outcome();
    EXPECT_EQ(done.outcome, c.outcome) << c.name;
    EXPECT_EQ(done.audio_ms, 0U) << c.name;
    EXPECT_EQ(service_.events, c.events) << c.name;
    // A null text means the case makes no claim about the log.
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log)) << c.name;
    }
    EXPECT_TRUE(service_.voice.spoken.empty()) << c.name;
  }
  EXPECT_EQ(reason_text(TtsOutcome::Unavailable), std::optional<std::string_view>{"unavailable"});
  EXPECT_EQ(reason_text(TtsOutcome::StoppedByHost), std::optional<std::string_view>{"stopped_by_host"});
  EXPECT_EQ(reason_text(TtsOutcome::Ok), std::nullopt);
}

TEST_F(SpeechRequestRun, PreparedAudioWithTheSameKeyIsDeliveredWithoutSynthesis) {
  SpeechRequest r = request({"One.", "Two."});
  // Built from the request's own fields before it is moved into run; only the first piece matches,
  // so "Two." has to be synthesized.
  prepared_ = PreparedAudio{service_.prepared_key(r.voice_identity, r.language, "One.", r.speed), ramp(700)};
  run(std::move(r));
  EXPECT_EQ(outcome().outcome, TtsOutcome::Ok);
  EXPECT_EQ(service_.voice.spoken, std::vector<std::string>{"Two."});
  ASSERT_FALSE(sink_.chunks.empty());
  EXPECT_EQ(sink_.chunks[0].samples, ramp(700));
  // Prepared audio comes as one chunk that closes its piece itself, unlike a streamed piece with
  // its empty closing chunk.
  EXPECT_TRUE(sink_.chunks[0].last_in_piece);
  EXPECT_FALSE(sink_.chunks[0].last);
  EXPECT_EQ(counters_.prepared_hits.load(), 1U);
  EXPECT_EQ(counters_.prepared_misses.load(), 1U);  // nothing prepared for the second piece

  // A prepared buffer of another piece is dropped.
  service_ = FakeService{};
  prepared_ = PreparedAudio{"other", ramp(10)};
  run(request({"One."}));
  EXPECT_FALSE(prepared_.has_value());
  EXPECT_EQ(service_.voice.spoken, std::vector<std::string>{"One."});
}

TEST_F(SpeechRequestRun, RunawayPiecesAreRetriedThenTheSerenaPresetThenDropped) {
  const std::string piece = "Hello.";
  const std::uint32_t limit = synth::max_frames(piece);
  // Exactly `limit` units long. The cases expect such a buffer to be refused, so reaching the
  // limit already counts as running away.
  const std::vector<float> runaway = ramp(limit * kUnit);
  struct Case {
    const char* name;
    // Indexed by attempt, and its size is also the number of retries the case expects: {false,
    // true} means two retries with the second accepted.
    std::vector<bool> accepted;  // per retry
    TtsOutcome outcome;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"first retry accepted", {true}, TtsOutcome::Ok, {"tts-synthesizing"}},
      {"serena accepted", {false, true}, TtsOutcome::Ok, {"tts-synthesizing", "tts-voice-fallback serena runaway"}},
      {"every attempt ran away", {false, false}, TtsOutcome::Runaway, {"tts-synthesizing"}},
  };
  for (const Case& c : cases) {
    service_ = FakeService{};
    sink_ = RecordingSink{};
    // The counters outlive the loop's cases, and each case expects to find 2 starting from zero.
    counters_.runaway_pressure.store(0);
    testing::CapturedLog log(log::Level::warn);
    // The 100 samples come first and are still within the limit, so they are delivered before the
    // piece is recognised as a runaway. Both lambdas refer to locals of the test, so they may only
    // be called during this iteration.
    service_.voice.stream = [&](const EngineSpeech&) { return std::vector<std::vector<float>>{ramp(100), runaway}; };
    service_.voice.plain = [&](const EngineSpeech&, int attempt) {
      return c.accepted[static_cast<std::size_t>(attempt)] ? ramp(900) : runaway;
    };
    SpeechRequest r = request({piece});
    r.voice = "/voices/mine.wav";
    run(std::move(r));
    const auto done = outcome();
    EXPECT_EQ(done.outcome, c.outcome) << c.name;
    EXPECT_EQ(service_.events, c.events) << c.name;
    // The expected value is the same however the retries end.
    EXPECT_EQ(counters_.runaway_pressure.load(), 2) << c.name;
    ASSERT_EQ(service_.voice.retries.size(), c.accepted.size()) << c.name;
    // The runaway buffer never reached the sink; the first streamed buffer did.
    for (const auto& chunk : sink_.chunks) EXPECT_LT(chunk.samples.size(), runaway.size()) << c.name;
    EXPECT_EQ(sink_.chunks.front().samples.size(), 100U) << c.name;
    // The retry draws with a seed derived from the configured 11 and attempt number 1, since the
    // same seed could run away again; the voice stays the request's own on this attempt.
    EXPECT_EQ(service_.voice.retries[0].sampling.seed, synth::retry_seed(1, 11)) << c.name;
    EXPECT_EQ(service_.voice.retry_voices[0], std::optional<fs::path>{"/voices/mine.wav"}) << c.name;
    if (c.accepted.size() > 1) {
      EXPECT_EQ(service_.voice.retry_voices[1], std::nullopt) << c.name;  // serena is not installed
    }
    if (c.outcome == TtsOutcome::Ok) {
      // An accepted retry arrives whole, as a single chunk that also closes the piece and the
      // request.
      EXPECT_EQ(sink_.chunks.back().samples.size(), 900U) << c.name;
      EXPECT_TRUE(sink_.chunks.back().last_in_piece && sink_.chunks.back().last) << c.name;
    } else {
      EXPECT_TRUE(done.final) << c.name;
      // What was delivered before the runaway still counts: 100 * 1000 / 24000 = 4 ms.
      EXPECT_EQ(done.audio_ms, 100U * 1000 / kRate) << c.name;
      EXPECT_TRUE(log.contains("[TTS] request req-1: every attempt ran away; the piece is dropped")) << c.name;
    }
  }
}

TEST_F(SpeechRequestRun, TheHostAskingToStopEndsTheRequestAndCancelsTheEngine) {
  // Sequence 1 is the second buffer of the first piece, so the stop comes after 1000 + 500
  // samples.
  sink_.answer = [](const AudioChunk& chunk) { return chunk.sequence == 1; };
  SpeechRequest r = request({"One.", "Two."});
  // The request is moved into run, so the shared token is copied first to be readable afterwards.
  const auto token = r.cancel;
  run(std::move(r));
  const auto done = outcome();
  EXPECT_EQ(done.outcome, TtsOutcome::StoppedByHost);
  EXPECT_TRUE(token->load());
  // No closing chunk follows a stop; the host has already said it wants no more.
  EXPECT_EQ(sink_.chunks.size(), 2U);
  EXPECT_EQ(done.audio_ms, 1500U * 1000 / kRate);
  EXPECT_EQ(service_.voice.spoken.size(), 1U);
}

TEST_F(SpeechRequestRun, EngineFailuresEndTheRequestWithAnError) {
  struct Case {
    const char* name;
    bool gpu_tight;
    bool fails;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"failure", false, true, {"tts-synthesizing"}},
      {"failure on tight video memory", true, true,
       {"tts-synthesizing", "residency 0", "voice-out-degraded", "tts-degraded gpu_exhausted"}},
      {"no samples", false, false, {"tts-synthesizing"}},
  };
  for (const Case& c : cases) {
    service_ = FakeService{};
    // Cleared for every case, otherwise an earlier report would hold back "voice-out-degraded".
    degraded_ = false;
    config_.gpu_memory_tight = c.gpu_tight;
    if (c.fails) {
      service_.voice.error = "lm: decode failed";
    } else {
      // The engine succeeds here but returns zero samples, which must end the request as an error
      // all the same.
      service_.voice.stream = [](const EngineSpeech&) { return std::vector<std::vector<float>>{}; };
    }
    testing::CapturedLog log(log::Level::warn);
    run(request({"One.", "Two."}));
    const auto done = outcome();
    EXPECT_EQ(done.outcome, TtsOutcome::Error) << c.name;
    EXPECT_EQ(service_.events, c.events) << c.name;
    // The engine is given up only when the failure meets tight video memory; an ordinary failure
    // leaves it in the slot.
    EXPECT_EQ(service_.slot_full, !c.gpu_tight) << c.name;
    // The first failure ends the request, so "Two." is never tried.
    EXPECT_EQ(service_.voice.spoken.size(), 1U) << c.name;
    if (c.fails) {
      EXPECT_EQ(service_.last_error, "lm: decode failed") << c.name;
      EXPECT_TRUE(log.contains("[TTS] request req-1: synthesis failed: lm: decode failed")) << c.name;
    }
  }
  // The counters are kept across the cases, so 1 also shows that the two engine failures are not
  // counted as empty outputs.
  EXPECT_EQ(counters_.empty_outputs.load(), 1U);
}

TEST_F(SpeechRequestRun, AWarmEngineTurnsHotAfterItSpeaks) {
  // The fake starts out Hot, so without this the check below would pass with no change of
  // residency at all.
  service_.state = Residency::Warm;
  run(request({"One."}));
  EXPECT_EQ(service_.state, Residency::Hot);
}

TEST_F(SpeechRequestRun, TheCloudVoiceSpeaksOtherLanguagesAndHandsOverOnFailure) {
  config_.cloud_voice = true;
  service_.cloud_ready = true;
  service_.voice.any = false;  // the talker
  // A rate other than the engine's 24000 shows that a cloud chunk keeps the rate it came with.
  service_.cloud_answers.emplace_back(CloudAudio{ramp(2000), 16000});
  service_.cloud_answers.emplace_back(std::unexpected(CloudFailure{"busy"}));
  SpeechRequest r = request({"Un.", "Deux.", "Trois."}, "fr-FR");
  r.voice = "/voices/mine.wav";
  run(std::move(r));
  EXPECT_EQ(outcome().outcome, TtsOutcome::Ok);
  // Two calls for three pieces: once "Deux." fails, the rest of the request stays with the local
  // voice. The region is cut from "fr-FR", and the request's own recording is asked for as
  // "serena".
  EXPECT_EQ(service_.cloud_voices, (std::vector<std::string>{"fr/serena", "fr/serena"}));
  EXPECT_EQ(service_.voice.spoken, (std::vector<std::string>{"Deux.", "Trois."}));
  EXPECT_EQ(service_.events, (std::vector<std::string>{"tts-synthesizing", "tts-voice-fallback serena language"}));
  EXPECT_EQ(sink_.chunks.front().samples.size(), 2000U);
  EXPECT_EQ(sink_.chunks.front().sample_rate, 16000U);
  EXPECT_EQ(counters_.cloud_pieces.load(), 1U);
  EXPECT_EQ(counters_.cloud_misses.load(), 1U);

  // A failure without a message ends the request as cancelled.
  service_ = FakeService{};
  service_.cloud_ready = true;
  service_.cloud_answers.emplace_back(std::unexpected(CloudFailure{}));
  // The cloud voice is still switched on in `config_`. Here the local voice must not take over, in
  // contrast to the "busy" failure above.
  run(request({"Un.", "Deux."}, "fr"));
  EXPECT_EQ(outcome().outcome, TtsOutcome::Cancelled);
  EXPECT_TRUE(service_.voice.spoken.empty());
}

// A preset only the cloud voice holds is asked for by its name, with no notice while the cloud speaks;
// once this computer's voice takes over (the cloud failed, or is not asked) the player hears of it once.
TEST_F(SpeechRequestRun, APresetOnlyTheCloudHoldsIsAskedForByNameAndItsLocalStandInIsAnnounced) {
  config_.cloud_voice = true;
  const struct {
    const char* label;
    bool cloud_ready;
    // One answer is queued for each entry, so the list must be as long as the number of cloud
    // calls in `asked`.
    std::vector<bool> cloud_speaks;  // per cloud attempt
    std::vector<std::string> asked;
    std::vector<std::string> spoken_here;
    std::vector<std::string> events;
  } cases[] = {
      {"the cloud speaks every piece", true, {true, true}, {"de/devcloud-tenor", "de/devcloud-tenor"}, {},
       {"tts-synthesizing"}},
      {"the cloud fails on the second", true, {true, false}, {"de/devcloud-tenor", "de/devcloud-tenor"}, {"Zwei."},
       {"tts-synthesizing", "tts-voice-fallback serena language"}},
      {"the cloud rests", false, {}, {}, {"Eins.", "Zwei."},
       {"tts-synthesizing", "tts-voice-fallback serena language"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    service_ = FakeService{};
    service_.cloud_ready = c.cloud_ready;
    for (bool spoken : c.cloud_speaks) {
      if (spoken) service_.cloud_answers.emplace_back(CloudAudio{ramp(800), 24000});
      else service_.cloud_answers.emplace_back(std::unexpected(CloudFailure{"the node does not have this preset"}));
    }
    SpeechRequest r = request({"Eins.", "Zwei."}, "de");
    r.voice_identity = "preset:devcloud-tenor";
    // This is the name the cloud is asked for; the request in the previous test leaves it out and
    // is asked for as "serena".
    r.cloud_preset = "devcloud-tenor";
    run(std::move(r));
    EXPECT_EQ(outcome().outcome, TtsOutcome::Ok);
    EXPECT_EQ(service_.cloud_voices, c.asked);
    EXPECT_EQ(service_.voice.spoken, c.spoken_here);
    // In the last case two pieces are spoken locally, yet the fallback is listed once: the notice
    // belongs to the request, not to the piece.
    EXPECT_EQ(service_.events, c.events);
  }
}

TEST_F(SpeechRequestRun, ASpeedChangeStretchesTheStream) {
  service_.voice.stream = [](const EngineSpeech&) {
    std::vector<std::vector<float>> buffers;
    for (int i = 0; i < 10; ++i) buffers.push_back(ramp(4800));
    return buffers;
  };
  SpeechRequest r = request({"A longer piece of speech."});
  r.speed = 2.0F;
  run(std::move(r));
  EXPECT_EQ(outcome().outcome, TtsOutcome::Ok);
  // 10 x 4800 = 48000 samples at double speed give about 24000. The margin is needed because the
  // stretcher does not hit the length exactly.
  EXPECT_NEAR(static_cast<double>(sink_.samples()), 24000.0, 1100.0);
  EXPECT_TRUE(sink_.chunks.back().last_in_piece);
}

TEST(SpeechRequestMeasures, WeightsFramesAndRetrySeeds) {
  // Three letters at 0.3 each; the space weighs nothing.
  EXPECT_FLOAT_EQ(synth::speech_weight("ab c"), 0.9F);
  // Five characters at 1 each, the full-width comma included.
  EXPECT_FLOAT_EQ(synth::speech_weight("你好，世界"), 5.0F);
  EXPECT_FLOAT_EQ(synth::speech_weight("こんにちは 안녕"), 7.0F);
  // 4 x 1.5 + 80 = 86 is raised to the lower bound of 150.
  EXPECT_EQ(synth::max_frames("short"), 150U);
  EXPECT_EQ(synth::max_frames(std::string(100, 'a')), 200U);   // 4 x 30 + 80
  EXPECT_EQ(synth::max_frames(std::string(300, 'a')), 440U);   // 4 x 90 + 80
  // 4 x 900 + 80 = 3680 is cut to the upper bound of 900.
  EXPECT_EQ(synth::max_frames(std::string(3000, 'a')), 900U);
  // One sample short of three units, 5759 / 1920, rounds down to 2.
  EXPECT_EQ(synth::units_of(kUnit * 3 - 1, kRate), 2U);
  // A rate of 0 would make the unit 0 samples long; the result is that of a one-sample unit
  // instead of a division by zero.
  EXPECT_EQ(synth::units_of(10, 0), 10U);
  EXPECT_EQ(synth::retry_seed(0, 0), 1);
  // The sum is taken in unsigned arithmetic, where wrapping is defined, and only then cast:
  // 2654435764 becomes -1640531532. The attempt enters as attempt + 1.
  EXPECT_EQ(synth::retry_seed(2, 1), static_cast<std::int32_t>(3U + 2654435761U));
  EXPECT_EQ(synth::retry_seed(0, -1), static_cast<std::int32_t>(1U + static_cast<std::uint32_t>(-1) * 2654435761U));
}

std::vector<float> sine(std::size_t n, double hz) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / kRate));
  return v;
}

// Counts sign changes between neighbours within [from, to), with zero taken as positive; `to` must
// not exceed the size. A sine crosses twice per cycle, so 220 Hz over two seconds gives about 880.
std::size_t zero_crossings(const std::vector<float>& v, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from + 1; i < to; ++i) n += (v[i - 1] < 0) != (v[i] < 0);
  return n;
}

TEST(Tempo, SpeedChangesTheLengthAndKeepsThePitch) {
  const std::vector<float> in = sine(48000, 220);
  for (const float speed : {0.5F, 0.8F, 1.5F, 2.0F, 3.0F}) {
    const std::vector<float> out = tempo::stretch(in, speed);
    // Speeds are held to 0.5 through 2, so 3.0 is expected to give the same 24000 samples as 2.0.
    const double expected = 48000.0 / std::clamp(speed, 0.5F, 2.0F);
    // Within two frames: the search stops where no reference is left, and the last input frame closes the output.
    EXPECT_NEAR(static_cast<double>(out.size()), expected, 2.0 * tempo::kWindow) << speed;
    // Pitch: crossings per sample over the settled middle stay those of the input.
    const std::size_t a = out.size() / 4, b = out.size() * 3 / 4;
    const double rate_out = static_cast<double>(zero_crossings(out, a, b)) / static_cast<double>(b - a);
    const double rate_in = static_cast<double>(zero_crossings(in, 0, in.size())) / static_cast<double>(in.size());
    // Plain resampling at speed 2 would double the crossings per sample and give a ratio near 2.
    EXPECT_NEAR(rate_out / rate_in, 1.0, 0.05) << speed;
  }
}

TEST(Tempo, NearOneShortBuffersAndNonFiniteSpeedsPassUnchanged) {
  const std::vector<float> in = sine(10000, 300);
  // 1.019 and 0.981 are close enough to 1 to count as no change. Infinity passes through as well,
  // rather than being held to 2 like the finite speed 3.0.
  for (const float speed : {1.0F, 1.019F, 0.981F, NAN, INFINITY}) EXPECT_EQ(tempo::stretch(in, speed), in) << speed;
  const std::vector<float> short_in = sine(4095, 300);
  EXPECT_EQ(tempo::stretch(short_in, 2.0F), short_in);
  tempo::Stretcher bypass(1.0F);
  // At speed 1 nothing is held back, so push returns all of its input and finish has nothing left
  // to give.
  EXPECT_EQ(bypass.push(in), in);
  EXPECT_TRUE(bypass.finish().empty());
}

TEST(Tempo, StreamingGivesTheSameSamplesAsOneBuffer) {
  const std::vector<float> in = sine(30000, 180);
  tempo::Stretcher whole(1.5F);
  std::vector<float> a = whole.push(in);
  auto tail = whole.finish();
  a.insert(a.end(), tail.begin(), tail.end());
  tempo::Stretcher pieces(1.5F);
  std::vector<float> b;
  // 777 does not line up with the input hop of 768, so pushes end at shifting places within a hop;
  // the last one carries only 474 samples.
  for (std::size_t i = 0; i < in.size(); i += 777) {
    auto part = pieces.push(std::span(in).subspan(i, std::min<std::size_t>(777, in.size() - i)));
    b.insert(b.end(), part.begin(), part.end());
  }
  tail = pieces.finish();
  b.insert(b.end(), tail.begin(), tail.end());
  // Compared exactly: where the input is cut must not change a single sample, or streamed speech
  // would depend on the engine's buffer sizes.
  EXPECT_EQ(a, b);
  EXPECT_EQ(whole.input_hop(), 768U);
  EXPECT_EQ(whole.tolerance(), 255U);
  EXPECT_TRUE(whole.finish().empty());  // finished once
}

}  // namespace
}  // namespace kavrel::tts::cosy::request
