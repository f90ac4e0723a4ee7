#include "engine/ocr/auto/publishing.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/runtime/runtime.h"

#include "engine/host/ocr_host.h"
#include "engine/ocr/auto/capture_completion.h"
#include "engine/ocr/auto/config.h"
#include "engine/ocr/auto/notices.h"
#include "engine/ocr/chat/lang_mismatch.h"
#include "engine/ocr/service/read_task.h"
#include "engine/ocr/translate/translate.h"

namespace kavrel::auto_ocr {
namespace {

// The unchanged-frame count the pace backs off by follows the reading of a frame too: a frame
// that brought changed lines starts it again, one read without any adds one (as an unchanged
// capture does). `after` and `before` are the frame processing's own count around the read.
void count_read_change(RunState& state, std::uint32_t after, std::uint32_t before) {
  if (after == 0) {
    state.unchanged_frames = 0;
  } else if (after != before && state.unchanged_frames < std::numeric_limits<std::uint32_t>::max()) {
    ++state.unchanged_frames;
  }
}

// The result as the host's "translated" report carries it: each line's bounds as its four corners
// (a line read without a box has none).
ops::records::OcrTranslateResult report_record(const PipelineResult& r) {
  ops::records::OcrTranslateResult out{r.speaker,         r.ocr_text,        r.detected_language,
                                       r.translated_text, r.target_language, r.ocr_latency_ms,
                                       r.translate_latency_ms, {},           r.engine,
                                       r.model_version,   r.avg_confidence,  r.translation_status};
  for (const PipelineResult::Line& line : r.lines) {
    std::optional<ops::records::Quad> quad;
    const auto& [x0, y0, x1, y1] = line.bbox;
    if (line.bbox != std::array<float, 4>{}) quad = ops::records::Quad{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
    out.lines.push_back({line.text, line.confidence, quad});
  }
  return out;
}

// Cancels `limited` once its deadline passed (or it was cancelled already).
boost::asio::awaitable<void> cancel_when_due(runtime::CancellationToken limited) {
  auto due = limited.cancelled();
  co_await std::move(due);
  limited.cancel();
}

// What one frame's translation needs, fixed for the run.
struct FrameTranslator {
  RunTranslation with;
  ReportSource source;
  runtime::Runtime* rt = nullptr;
  runtime::WorkCount work;  // the session's: its end waits for the translations still running
};

// What the translation of one frame result came to.
struct FrameTranslation {
  bool done = false;             // false: the token was cancelled first and the result is dropped
  bool withdrawn = false;        // the text is in the user's own language, or in none of the candidates
  bool allowance_spent = false;  // the service refused it: the daily allowance is spent
};

// Translates one frame result in place, for at most 15 s. A translation that runs out of time
// leaves "failed"; one done in time is reported to the host as "translated". `own` is the
// user's own language when text in it is withdrawn, else empty.
boost::asio::awaitable<FrameTranslation> translate_frame(PipelineResult& result, runtime::CancellationToken token,
                                                         FrameTranslator t, std::vector<std::string> candidates,
                                                         std::string own) {
  const std::string before = result.translation_status;
  // A token's deadline only bounds the waits that use it, and the translation's own wait does
  // not: the limit cancels its token outright when the time is up.
  runtime::CancellationToken limited = token.child_with_timeout(kTranslationTimeout);
  (void)t.rt->spawn(cancel_when_due(limited));  // ends with the translation at the latest
  ocr_translate::TranslationContext context;
  if (t.with.domain) context.domain = co_await t.with.domain();
  auto translating = ocr_translate::translate_ocr_text(result, std::move(context), t.with.network, t.with.client,
                                                       *t.rt, limited, &t.work);
  const ocr_translate::Outcome outcome = co_await std::move(translating);
  limited.cancel();
  FrameTranslation done;
  if (token.is_cancelled()) co_return done;
  done.done = true;
  if (result.translation_status == before) {
    result.translation_status = "failed";
    log::warn("[Auto OCR] A frame's translation took longer than {}s and was dropped", kTranslationTimeout.count());
    co_return done;
  }
  if (outcome.detected_language)
    done.withdrawn = ocr::translate::resolve_source_language(result, *outcome.detected_language, candidates, own);
  done.allowance_spent = result.translation_status == "quota_exceeded";
  if (t.with.host)
    t.with.host->session_report(host::OcrSessionReport{
        t.source.session_id, host::session_report::Translated{t.source.mode, t.source.output, report_record(result),
                                                              outcome.processing_mode}});
  co_return done;
}

// Puts a translated result in its place and shows it; a withdrawn one is shown as "withdrawn",
// and the language-mismatch watch gets the outcome it had.
void show_translation(FrameShared& shared, std::string_view session, std::uint64_t result_version,
                      const PipelineResult& result, bool withdrawn) {
  std::optional<Status> shown;
  if (withdrawn) {
    PipelineResult copy = result;
    copy.translation_status = "withdrawn";
    shown = update_tracked_line(*shared.state, session, result_version, copy);
    if (shown) prompt_language_mismatch(shared, session, result.translation_status, result.detected_language);
  } else {
    shown = lang_mismatch::check_screen_line(shared, session, result_version, result);
  }
  if (shown) shared.state->emit_update(*shown);
}

// The stop of the run for the spent daily allowance, told to the run's host (or the process's).
boost::asio::awaitable<void> stop_for_allowance(std::shared_ptr<FrameShared> shared, const FrameTranslator& t,
                                                std::string session) {
  auto stopping = stop_for_daily_allowance(std::move(shared), t.with.host ? *t.with.host : host::ocr_host::current(),
                                           std::move(session));
  co_await std::move(stopping);
}

// The popup's frame result (published under `result_version`, without a history entry)
// replaced by its translation while it is still the latest.
boost::asio::awaitable<void> popup_translation_task(std::shared_ptr<FrameShared> shared, std::string session,
                                                    std::uint64_t result_version, PipelineResult result,
                                                    runtime::CancellationToken token, FrameTranslator translator,
                                                    runtime::WorkCount::Share /*held while the task runs*/) {
  auto translating = translate_frame(result, token, translator, {}, {});
  const FrameTranslation t = co_await std::move(translating);
  if (!t.done) co_return;
  show_translation(*shared, session, result_version, result, false);  // no languages given: never withdrawn
  shared->state->count_translated_frame();
  if (!t.allowance_spent) co_return;
  auto stopping = stop_for_allowance(shared, translator, session);
  co_await std::move(stopping);
}

// One published result waiting for its translation, and the version it was published under.
struct OutputWorkItem {
  PipelineResult result;
  std::uint64_t result_version = 0;
};

// The run's two output workers and the channel they share. Items are taken one at a time
// under the lock; translations of two items overlap.
class OutputWorkers : public std::enable_shared_from_this<OutputWorkers> {
 public:
  static constexpr int kWorkers = 2;

  OutputWorkers(std::shared_ptr<FrameShared> shared, std::string session, runtime::CancellationToken token,
                FrameTranslator translator, std::vector<std::string> candidates, std::string own)
      : shared_(std::move(shared)),
        session_(std::move(session)),
        token_(std::move(token)),
        translator_(std::move(translator)),
        candidates_(std::move(candidates)),
        own_(std::move(own)) {}

  // Non-waiting send: false when all places are taken or the run is over.
  bool try_send(OutputWorkItem item) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (token_.is_cancelled() || queue_.size() >= kOutputChannel) return false;
      queue_.push_back(std::move(item));
      if (running_ < kWorkers) {
        running_ += 1;
        start = true;
      }
    }
    if (start)  // the worker runs on, detached, counted in the run's work
      (void)translator_.rt->spawn(output_worker(shared_from_this(), translator_.work.share()));
    return true;
  }

 private:
  std::optional<OutputWorkItem> next() {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || token_.is_cancelled()) {
      queue_.clear();  // the run is over: waiting items are dropped
      running_ -= 1;
      return std::nullopt;
    }
    OutputWorkItem item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

  static boost::asio::awaitable<void> output_worker(std::shared_ptr<OutputWorkers> self,
                                                    runtime::WorkCount::Share /*held while the worker runs*/) {
    while (std::optional<OutputWorkItem> item = self->next()) {
      auto translating = self->translate_item(std::move(*item));
      co_await std::move(translating);
    }
  }

  boost::asio::awaitable<void> translate_item(OutputWorkItem item) {
    AutoOcrState& state = *shared_->state;
    // Only an item whose result is still in the running session's history is translated; the
    // attempt shows in the status.
    std::optional<Status> attempt = state.with_status([&](Status& s) -> std::optional<Status> {
      if (!s.running || !s.session_id || *s.session_id != session_) return std::nullopt;
      const bool held = std::ranges::any_of(s.batches, [&](const Batch& b) { return b.id == item.result_version; });
      if (!held) return std::nullopt;
      s.version += 1;
      s.translation_attempts += 1;
      return s;
    });
    if (!attempt) co_return;
    state.emit_update(*attempt);

    auto translating = translate_frame(item.result, token_, translator_, candidates_, own_);
    const FrameTranslation t = co_await std::move(translating);
    if (!t.done) co_return;  // the run ended: nothing is published for it
    show_translation(*shared_, session_, item.result_version, item.result, t.withdrawn);
    state.count_translated_frame();
    if (!t.allowance_spent) co_return;
    // The stop cancels the token: the worker ends at its next item.
    auto stopping = stop_for_allowance(shared_, translator_, session_);
    co_await std::move(stopping);
  }

  std::shared_ptr<FrameShared> shared_;
  std::string session_;
  runtime::CancellationToken token_;
  FrameTranslator translator_;
  std::vector<std::string> candidates_;
  std::string own_;  // the user's own language, whose text is withdrawn; empty: none is
  std::mutex mutex_;
  std::deque<OutputWorkItem> queue_;
  int running_ = 0;
};

// The run's publisher: results into the status; the frame report's extras into the frame's record.
class StatusPublisher final : public FramePublisher {
 public:
  FrameRecord* record = nullptr;  // the frame being handled

  bool publish_frame_result(FrameRun& run, FrameReading& observation, const ocr::ChatLine& line,
                            const std::optional<std::string>& sender, const std::string& delta,
                            std::string_view engine, std::string_view model_version,
                            std::uint64_t elapsed_ms) override {
    observation.messages += 1;
    PipelineResult result = frame_result(run.config, line.pieces, delta, sender, engine, model_version, elapsed_ms);
    AutoOcrState& state = *run.shared->state;
    const std::optional<std::uint64_t> version = publish_result_version(state, run.session_key, result);
    if (!version) return false;
    if (!workers) return true;
    if (workers->try_send(OutputWorkItem{result, *version})) {
      observation.translation_requests += 1;
      return true;
    }
    // All places taken: shown as failed rather than waiting.
    result.translation_status = "failed";
    show_translation(*run.shared, run.session_key, *version, result, false);
    return true;
  }
  PipelineResult popup_result(const FrameRead& read, std::string_view, std::uint64_t elapsed_ms) override {
    // A frame that is not translated keeps its own language or the one its script suggests.
    if (!config.translate) return untranslated_result(read, config.target_language, elapsed_ms);
    return frame_result(config, read.lines, read.text, std::nullopt, read.engine, read.model_version, elapsed_ms);
  }
  void start_popup_translation(FrameRun& run, PipelineResult result, runtime::CancellationToken token) override {
    // Called right after the result was published: the status's result version is its own.
    if (!translator.rt) return;
    const std::uint64_t version = run.shared->state->snapshot().result_version;
    // Runs on, detached, counted in the run's work.
    (void)translator.rt->spawn(popup_translation_task(run.shared, run.session_key, version, std::move(result),
                                                      std::move(token), translator, translator.work.share()));
  }
  void attach_frame_extras(FrameRun&, FrameReading&, std::uint16_t flags,
                           std::optional<std::vector<ocr::fates::TrackedLine>> fates,
                           std::shared_ptr<const OfferedFrame>, bool, std::uint32_t) override {
    if (!record) return;
    record->frame_offered = (flags & 1U) != 0;
    record->clip_capture_offered = (flags & 0x100U) != 0;
    record->fates = std::move(fates);
  }

  ops::AutoOcrConfig config;
  std::shared_ptr<OutputWorkers> workers;  // output "app" with translation on
  FrameTranslator translator;               // the popup's translation
};

struct RunPublishing {
  StatusPublisher publisher;
  FrameRun run;
  runtime::Runtime* rt = nullptr;
  std::shared_ptr<resources::ResourceManager> resources;
};

}  // namespace

bool publish_result(AutoOcrState& state, std::string_view session_key, const PipelineResult& result) {
  return publish_result_version(state, session_key, result).has_value();
}

std::optional<std::uint64_t> publish_result_version(AutoOcrState& state, std::string_view session_key,
                                                    const PipelineResult& result) {
  json::Value written = result.to_json();
  std::optional<Status> copy = state.with_status([&](Status& s) -> std::optional<Status> {
    if (!s.running || !s.session_id || *s.session_id != session_key) return std::nullopt;
    s.version += 1;
    s.phase = "watching";
    s.result_version += 1;
    s.result = written;
    s.batches.push_back(Batch{s.result_version, unix_ms(), std::move(written)});
    if (s.batches.size() > kHistory) s.batches.erase(s.batches.begin());
    return s;
  });
  if (!copy) return std::nullopt;
  state.emit_update(*copy);
  return copy->result_version;
}

PipelineResult frame_result(const ops::AutoOcrConfig& config, const std::vector<ocr::OcrLine>& lines,
                            std::string text, const std::optional<std::string>& sender, std::string_view engine,
                            std::string_view model_version, std::uint64_t elapsed_ms) {
  std::string guessed = ocr::chat_language::guess_lines_language(lines, config.candidate_languages);
  PipelineResult r = untranslated_result(lines, std::move(text), guessed.empty() ? std::string("auto") : guessed,
                                         config.target_language, engine, model_version, elapsed_ms);
  r.speaker = sender;
  return r;
}

ReadingStep frame_publishing(std::shared_ptr<FrameShared> shared, const SessionRun& session, double area_share,
                             runtime::Runtime* rt, std::shared_ptr<resources::ResourceManager> resources,
                             RunTranslation translation) {
  auto p = std::make_shared<RunPublishing>();
  p->publisher.config = session.config;
  p->publisher.translator =
      FrameTranslator{std::move(translation), report_source(session.session_id, session.config), rt, session.work};
  // Text in the user's own language is withdrawn unless it is to be translated as well.
  std::string own = session.config.translate_native_text ? std::string() : session.config.target_language;
  if (session.config.output == ops::AutoOcrOutput::App && session.config.translate && rt)
    p->publisher.workers =
        std::make_shared<OutputWorkers>(shared, session.session_id, session.token, p->publisher.translator,
                                        session.config.candidate_languages, std::move(own));
  p->run = start_frame_run(shared, &p->publisher, session.session_id, session.token, session.config, area_share);
  p->rt = rt;
  p->resources = std::move(resources);
  auto flush = [p](RunState&, FrameRecord& record) {
    (void)publish_released_lines(p->run, record.lines, p->run.typing_hold.take_all());
  };
  auto read = [p](RunState& state, FrameRecord& record, const CapturedFrame& frame,
                  ocr::OcrReadOutcome& outcome) -> std::optional<std::string> {
    if (!outcome.result) return std::nullopt;
    // The chat profile follows the game in front.
    if (state.profile_key && p->run.chat_profile != state.profile_key) use_game(p->run, *state.profile_key, p->rt, p->resources);
    ocr::OcrResult& result = *outcome.result;
    auto pixels_of = [&outcome](const ocr::Quad& quad) -> std::optional<ocr::LinePixels> {
      auto it = outcome.line_pixels.find(ocr::quad_key(quad));
      if (it == outcome.line_pixels.end()) return std::nullopt;
      return it->second;
    };
    auto ink_of = [&outcome](const ocr::OcrLine& line) -> std::optional<ocr::LineInk> {
      if (!line.bbox) return std::nullopt;
      auto it = outcome.line_ink.find(ocr::quad_key(*line.bbox));
      if (it == outcome.line_ink.end()) return std::nullopt;
      return it->second;
    };
    FrameRead read{result.lines,         result.text,         result.avg_confidence, result.language,
                   result.engine,        result.model_version, std::move(pixels_of),  std::move(ink_of),
                   outcome.elapsed_ms,   outcome.deferred,     outcome.image_width,   outcome.warm_up};
    OcrReadRecord read_record;
    read_record.capture_ms = frame.capture_ms;
    read_record.frame_offered = frame.frame;
    p->publisher.record = &record;
    const std::uint32_t unchanged_before = p->run.unchanged_frames;
    // A step that ends the run comes with a cancelled session or a status that belongs to another
    // session: the session's own stop ends the loop.
    (void)handle_frame_read(p->run, record.lines, std::move(read_record), std::move(read));
    p->publisher.record = nullptr;
    state.typing_held = !p->run.typing_hold.held.empty();
    count_read_change(state, p->run.unchanged_frames, unchanged_before);
    return std::nullopt;
  };
  return ReadingStep{std::move(read), std::move(flush)};
}

}  // namespace kavrel::auto_ocr
