/*
 * Takes recognition results one at a time, cleans them and sends them on as host events, voice-out
 * input and work for the later stages. Intake may change the text or end the message; what
 * survives gets its event, then its language decision, then the later processing. An optional
 * check sits between intake and display and may suspend, so the end flag is read again after it.
 * The stages share the open message ids and the set of streams with an open interim, so their
 * order matters.
 */
#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "engine/pipeline/units.h"
#include "core/text/utf8.h"
#include "engine/pipeline/stream_labels.h"
#include "engine/pipeline/loop/result_loop.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/text/white_space.h"
#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "engine/asr/stream/sentence_segmenter.h"
#include "engine/asr/text/transcript_filter.h"
#include "engine/host/event_sink.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::pipeline::loop {

namespace {

constexpr const char* kTier2Name = "SaT-3l-sm";

std::string debug_form(const std::optional<std::string>& language) {
  return language ? fmt::format("Some(\"{}\")", *language) : std::string("None");
}

class SatSegmenters final : public SegmenterSource {
 public:
  explicit SatSegmenters(std::filesystem::path root) : root_(std::move(root)) {}

  // Looks for the SaT model only; the provider is passed on unchanged, and an empty one leaves the
  // choice unset.
  std::optional<asr::stream::SegmenterConfig> find_config(std::optional<std::string> provider) override {
    return asr::stream::segmenter_config_for(roots(), asr::stream::SegmenterKind::sat, std::nullopt,
                                             std::move(provider));
  }
  std::expected<std::shared_ptr<asr::stream::Segmenter>, std::string> build(
      const asr::stream::SegmenterConfig& config) override {
    auto made = asr::stream::create_segmenter(config);
    if (!made) return std::unexpected(std::move(made.error()));
    return std::shared_ptr<asr::stream::Segmenter>(std::move(*made));
  }
  std::filesystem::path segmenters_dir() override { return asr::stream::segmenter_primary_root(roots()); }

 private:
  asr::stream::SegmenterRoots roots() const {
    asr::stream::SegmenterRoots r;
    r.resource_store = root_;
    // Returns the path as it is, so no legacy folder is mapped to another place.
    r.resolve_legacy_dir = [](const std::filesystem::path& p) { return p; };
    return r;
  }
  std::filesystem::path root_;
};

// Hands the clean-up's dropped interims to the recorder.
class StaleToRecorder final : public results::StaleInterimSink {
 public:
  // The recorder must not be null, since the callback uses it without a check; intake makes this
  // sink only when it holds a recorder.
  explicit StaleToRecorder(std::shared_ptr<audio::DevRecorder> recorder) : recorder_(std::move(recorder)) {}
  void stale_partial_filtered(std::string_view source, std::string_view text, std::string_view reason) override {
    recorder_->send_event(audio::DevEvent::stale_partial_filtered(std::string(source), std::string(text),
                                                                  std::string(reason)));
  }

 private:
  std::shared_ptr<audio::DevRecorder> recorder_;
};

}  // namespace

std::shared_ptr<SegmenterSource> sat_segmenters(std::filesystem::path root) {
  return std::make_shared<SatSegmenters>(std::move(root));
}

// Missing inputs are replaced first because the clean-up and every later stage use them without a
// null check. Host, metrics, recorder, engine, later stages and check have no replacement and are
// tested wherever they are used.
ResultLoop::ResultLoop(LoopInputs inputs) : in_(std::move(inputs)) {
  if (!in_.languages) in_.languages = std::make_shared<LanguageSettings>();
  if (!in_.mismatch) in_.mismatch = std::make_shared<MismatchState>();
  if (!in_.time) in_.time = host::system_time();
  if (!in_.wall_ms) in_.wall_ms = system_wall_ms;
  if (in_.to_simplified == nullptr) in_.to_simplified = &zh_script::process_converters().to_simplified;

  log::info("[ASR-MT] ASR result processing loop started");
  if (in_.host && in_.start_voice_out) voice_out_ = in_.start_voice_out();
  set_up_segmenter();
  // The engine and the later stages are told the outcome even when no segmenter was made; they
  // then receive a null pointer.
  if (in_.engine) in_.engine->set_neural_segmenter(segmenter_);
  if (in_.later) in_.later->use_segmenter(segmenter_);

  std::shared_ptr<results::HotwordCorrector> corrector;
  if (in_.corrector) {
    if (auto built = in_.corrector(); built && built->corrector) {
      corrector = std::move(built->corrector);
      log::info("[ASR-MT] Post-processing corrector initialized with {} rules", built->rules);
    }
  }
  cleanup_.emplace(std::move(corrector), in_.time);
  // The ports are moved out of the inputs here, so `in_.contention` must not be used after this.
  contention_.emplace(std::move(in_.contention));
}

// Covers a loop destroyed before its channel closed; after a completed run the call does nothing.
ResultLoop::~ResultLoop() { end(); }

void ResultLoop::set_up_segmenter() {
  if (!in_.segmenters) return;
  // The first search names no provider and only asks whether the model is there; a missing model
  // ends the set-up without a log line. The second search asks for the CPU configuration, and a
  // failure there or in the build is logged and leaves `segmenter_` null, so the loop still runs.
  if (!in_.segmenters->find_config(std::nullopt)) return;
  log::info("[SEGMENTER] Tier 2 default: enabling {} (model present on disk)", kTier2Name);
  auto config = in_.segmenters->find_config(std::string("cpu"));
  if (!config) {
    log::warn("[SEGMENTER] Tier 2 {} model not found in models/segmenters/{}; continuing without neural tier",
              kTier2Name, in_.segmenters->segmenters_dir().string());
    return;
  }
  const std::string model_path = config->model_path.string();
  auto built = in_.segmenters->build(*config);
  if (!built) {
    log::warn("[SEGMENTER] Tier 2 {} init failed ({}); continuing without neural tier", kTier2Name, built.error());
    return;
  }
  segmenter_ = std::move(*built);
  log::info("[SEGMENTER] Tier 2 {} loaded from {}", kTier2Name, model_path);
}

std::uint64_t ResultLoop::now_ms() const { return in_.wall_ms(); }

// Both the slot and the recorder in it may be absent; the event is then dropped.
void ResultLoop::report(audio::DevEvent event) const {
  if (!in_.recorder) return;
  if (auto recorder = in_.recorder->get()) recorder->send_event(std::move(event));
}

void ResultLoop::handle(AsrStreamMessage m) {
  ResultContext ctx;
  if (intake(m, ctx)) show(m, ctx);
}

// The message lives in the coroutine's own frame, so it stays valid while the check is suspended.
boost::asio::awaitable<void> ResultLoop::handle_checked(AsrStreamMessage m) {
  ResultContext ctx;
  if (!intake(m, ctx)) co_return;
  if (in_.check) {
    const bool go_on = co_await in_.check->judge(m, ids_, ctx);
    // The loop may have been ended while the check waited, and nothing may be emitted after that.
    if (!go_on || ended_) co_return;
  }
  show(m, ctx);
}

bool ResultLoop::intake(AsrStreamMessage& m, ResultContext& ctx) {
  if (ended_) return false;
  // Read before the erase below, because a final removes its stream from the set and the later
  // stages still need to know whether an interim came before it.
  const bool was_partial_open = partial_open_.contains(m.stream);
  if (m.is_final) partial_open_.erase(m.stream);
  // Messages of other kinds are only recorded: they get no event, id or language decision. A final
  // among them has still cleared the stream's open interim above.
  if (m.kind != kResultKind) {
    if (in_.later) in_.later->record_only(m, was_partial_open);
    return false;
  }
  // Captions, music notes and lone filler are what a recognizer writes for sounds that are not
  // speech: they never become a line, an interim, a translation or speech of voice out, whichever
  // recognizer wrote them. A result of nothing else goes on as a blank one.
  // A final of that kind whose utterance the voice detector heard as speech (a callout the
  // recognizer wrote as "Thank you.") was speech not made out: it ends as a final the confidence
  // gate held back does, in a line saying that speech was heard, its text held back (never
  // shown). One without voiced speech is noise the detector let through, and leaves nothing.
  const bool voiced = m.is_final && m.speech_ms > 0;
  // Turns a voiced final into one with held text; for an interim, or a final with no voiced
  // speech, it does nothing. A final with `speech_ms` 1500 is logged as a 1.5 s utterance.
  const auto no_speech = [&](std::string written) {
    if (!voiced) return;
    KLOG_WARN("[ASR-MT] The final of a {:.1f} s voiced utterance on stream {} ({}) held {}; "
              "its line says that speech was heard but not made out",
              static_cast<double>(m.speech_ms) / 1000.0, m.stream, source_label(m.stream),
              text::is_blank(written) ? "no text" : "only captions or filler");
    m.gated_text = std::move(written);
  };
  // Must be read before the text is moved out and filtered, to tell a final that held only
  // captions or filler from one that was blank from the start.
  const bool had_text = m.is_final && !text::is_blank(m.text);
  std::string written = std::move(m.text);
  m.text = asr::processing::spoken_text(written);
  if (m.gated_text) {
    const bool gated_had_text = m.is_final && !text::is_blank(*m.gated_text);
    std::string gated = std::move(*m.gated_text);
    // Held text is filtered like shown text. Cleared first, it comes back only as the spoken part
    // that remains or, for a voiced final with nothing spoken left, as the unfiltered text.
    m.gated_text.reset();
    if (std::string spoken = asr::processing::spoken_text(gated); !spoken.empty()) {
      m.gated_text = std::move(spoken);
    } else if (gated_had_text) {
      no_speech(std::move(gated));
    }
  } else if (had_text && text::is_blank(m.text)) {
    no_speech(std::move(written));
  } else if (voiced && !had_text) {
    // The recognizer made nothing of a voiced utterance: speech not made out as well.
    no_speech(std::move(written));
  }

  // Done before the clean-up, the event and the language decision, which all read the detected
  // language.
  results::repair_label(results::LabelledResult{m.stream, m.text, m.detected_language, m.gated_text},
                        in_.languages->recognition, *in_.to_simplified);
  // Placed before the blank-text return, so the decode times of blank results are observed too.
  contention_->observe(m.decode_ms, m.stream, in_.time->monotonic(), in_.host.get());
  if (m.is_final && in_.metrics && !text::is_blank(m.text)) in_.metrics->asr_speech(m.stream, m.speech_ms);

  // Every branch below ends the message here, so a blank text never reaches the "asr-result" event
  // or the translation decision.
  if (text::is_blank(m.text)) {
    if (m.is_final) {
      // A finalize marker closes the stream's open message.
      const bool had_message = ids_.has(m.stream);
      ids_.close(m.stream);
      if (in_.later) in_.later->finalize_marker(m, had_message);
    } else if (m.gated_text) {
      if (cleanup_->clean_held(m.stream, *m.gated_text, m.detected_language) == results::CleanupOutcome::drop)
        return false;
      if (in_.check) in_.check->gated_interim(m, ids_);
      if (in_.later) in_.later->gated_interim(m);
    } else if (m.waits_for_recognizer && in_.host && in_.later && !partial_open_.contains(m.stream)) {
      // Nothing of the utterance is shown yet: its line says that it waits for its recognizer, and
      // its final fills that line in.
      const std::uint64_t at = now_ms();
      // Opening the id here makes the waiting line and the later final one message: opened on
      // stream 1 at 5000, it is "stream-1-5000", and a final shown at 7000 still carries that id.
      // A repeated waiting message gets the same id with a newer timestamp.
      in_.later->waiting_line(m, ids_.open(m.stream, at), at);
    }
    return false;
  }

  {
    // This handle keeps the recorder alive during the clean-up even if the pipeline replaces it in
    // the slot meanwhile.
    auto recorder = in_.recorder ? in_.recorder->get() : nullptr;
    std::optional<StaleToRecorder> stale;
    if (recorder) stale.emplace(recorder);
    const results::ResultText text{m.stream, m.is_final, m.text, m.detected_language, ids_.has(m.stream)};
    if (cleanup_->clean(text, stale ? &*stale : nullptr) == results::CleanupOutcome::drop) return false;
  }
  ctx.was_partial_open = was_partial_open;
  return true;
}

// The event comes first because it sets the context's timestamp, from which a new id is made.
// Without a host the message stops after the language decision: no id is stored for it here, and
// its final is not remembered.
void ResultLoop::show(const AsrStreamMessage& m, ResultContext& ctx) {
  emit_result_event(m, ctx);
  decide_language(m, ctx);

  if (!in_.host) return;
  // Gives the id the event already carried, since both use the same timestamp and the id is not
  // closed in between.
  ctx.message_id = ids_.open(m.stream, ctx.timestamp_ms);
  if (in_.later) in_.later->process(m, ctx);
  if (m.is_final) {
    // The final completes the stream's utterance.
    ids_.close(m.stream);
    // The clean-up learns of a final only after the final has passed its own clean-up, so it is
    // not compared with itself.
    cleanup_->remember_final(m.stream, m.text);
  }
}

void ResultLoop::emit_result_event(const AsrStreamMessage& m, ResultContext& ctx) {
  ctx.timestamp_ms = now_ms();
  std::optional<Span> span;
  if (m.is_final) {
    span = utterance_span(m, ctx.timestamp_ms, in_.time->monotonic());
  } else {
    // Marked even without a host, so the next final of the stream knows that an interim came
    // before it.
    partial_open_.insert(m.stream);
  }
  if (in_.host) {
    // The id is only looked up here, not stored; storing is left to the steps that follow.
    const std::string id = ids_.peek(m.stream, ctx.timestamp_ms);
    host::emit(*in_.host, events::kAsrResult, asr_result_payload(m, ctx.timestamp_ms, id, span));
  }
  auto recorder = in_.recorder ? in_.recorder->get() : nullptr;
  if (!recorder) return;
  const std::string label = lane_label(m.stream);
  recorder->send_event(audio::DevEvent::asr_trigger(label, m.trigger, m.speech_ms, m.silence_ms));
  // The recorder gets no confidence unless it was measured, while the host event above carries any
  // finite value.
  const std::optional<float> confidence = m.confidence_measured ? std::optional(m.confidence) : std::nullopt;
  if (m.is_final) {
    recorder->send_event(audio::DevEvent::asr_final(label, m.text, confidence, m.latency_ms, std::nullopt));
  } else {
    recorder->send_event(audio::DevEvent::asr_partial(label, m.text, confidence));
  }
}

void ResultLoop::decide_language(const AsrStreamMessage& m, ResultContext& ctx) {
  LanguageSettings& settings = *in_.languages;
  // The `loop::` prefix is needed: inside the class the plain name finds this member function, not
  // the free function.
  ctx.language = loop::decide_language(settings, m.stream, m.text, m.detected_language, m.recognizer_language);
  const LanguageDecision& d = ctx.language;
  // Stream 0 is the microphone, so a microphone result leaves the last desktop context in place.
  if (m.stream != 0) {
    std::shared_lock lock(settings.lock);
    in_.mismatch->set_context({settings.partner, settings.native, settings.multi_language.load()});
  }
  const bool transcription_only = settings.transcription_only.load();
  // Voice-out gets microphone finals even when they need no translation; it is then given no
  // target. Transcription only keeps them all from it.
  if (!transcription_only && m.stream == 0 && m.is_final && in_.host && voice_out_) {
    const std::string& id = ids_.open(0, ctx.timestamp_ms);
    voice_out_->submit_final(id, m.text, d.detected, d.translate ? std::optional(d.target) : std::nullopt);
  }
  // From here on the result is untranslated: a final is reported as skipped, and the live tail is
  // dropped for interims as well.
  if (d.translate) return;
  if (m.is_final) shown_untranslated(m, d);
  if (in_.later) in_.later->drop_live_tail(m.stream);
}

void ResultLoop::shown_untranslated(const AsrStreamMessage& m, const LanguageDecision& d) {
  LanguageSettings& settings = *in_.languages;
  const bool transcription_only = settings.transcription_only.load();
  std::string native;
  std::string partner;
  {
    // The names are copied so that the lock is released before logging and sending; the flags are
    // atomic and need no lock.
    std::shared_lock lock(settings.lock);
    native = settings.native;
    partner = settings.partner;
  }
  if (!transcription_only) {
    log::info(
        "[MT] same-language bypass: final on stream {} shown untranslated (detected={}, target={}, native={}, "
        "partner={}, conv={}, {} chars)",
        m.stream, debug_form(d.detected), d.target, native, partner, settings.conversation.load(),
        text::scalar_count(m.text));
  }
  report(audio::DevEvent::mt_skipped(lane_label(m.stream),
                                     transcription_only ? "transcription_only" : "same_language"));

  if (!d.detected) return;
  // For the microphone, codes of different length end the step before the notice: detected "en"
  // with target "en-US" is 2 against 5 characters.
  if (m.stream == 0 && d.detected->size() != d.target.size()) return;
  const bool differs = !lang::codes_equal(*d.detected, d.target);
  bool native_speech = false;
  // On a desktop stream, the last context tells whether the speech is the user's native language
  // while the partner's differs. No notice is sent then. With several recognition languages at
  // once this test is skipped.
  if (m.stream != 0) {
    if (auto context = in_.mismatch->context(); context && !context->multi_language) {
      native_speech = same_as_native(*d.detected, context->native, context->partner);
    }
  }
  if (transcription_only || differs || native_speech) return;
  // Checked before the flag below is set, so a suspected mismatch does not use up the one notice.
  if (in_.mismatch->suspected()) return;
  // The notice is sent at most once for each loop. The flag is set even when there is no host to
  // receive it.
  const bool was_consumed = std::exchange(same_language_notice_, true);
  if (was_consumed || !in_.host) return;
  host::emit(*in_.host, events::kSystemNotification,
             system_notice::payload({
                 .id = "mt-same-language",
                 .timestamp = now_ms(),
                 .type = system_notice::Type::Info,
                 .message = "same_language_skipped",
                 .detail = "same_language_skipped_detail",
                 .dismiss_after_ms = 10000,
             }));
}

boost::asio::awaitable<void> ResultLoop::run(runtime::Receiver<AsrStreamMessage> results) {
  for (;;) {
    auto next = co_await results.recv();
    if (!next) break;
    AsrStreamMessage message = std::move(*next);
    // The next message is received only after this one is finished, check included, so results
    // keep their arrival order and the loop's state needs no lock.
    co_await handle_checked(std::move(message));
  }
  end();
}

void ResultLoop::end() {
  if (ended_) return;
  // Set before anything is stopped, so a second call returns at once and intake refuses any
  // message handed in from now on.
  ended_ = true;
  if (in_.later) in_.later->abort_jobs();
  if (voice_out_) voice_out_->stop();
  log::info("[ASR-MT] ASR result processing loop ended");
}

}  // namespace kavrel::pipeline::loop
