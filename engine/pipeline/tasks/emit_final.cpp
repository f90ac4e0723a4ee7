/*
 * Brings the segments of an utterance that still lack a translation to their finals, then sends
 * the record, voice output and training sample built from them. A finished live-tail preview is
 * tried first and can settle a segment outright; one concurrent member translates each segment
 * left, and a channel brings the outcomes back to a single collector. Beside this a timer may show
 * the waiting segments as late. The emitter alone changes the job, while the list of waiting
 * segments is shared with the timer and the members under a mutex. The steps run in a fixed order,
 * because each reads what the earlier ones left in the job's segments and pending set.
 */
#include "engine/pipeline/stream_labels.h"
#include "engine/pipeline/tasks/emit_final.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log/log.h"
#include "core/runtime/channel.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/runtime.h"
#include "core/text/white_space.h"
#include "engine/host/time_source.h"
#include "engine/mt/router/service_health.h"
#include "engine/pipeline/emit/result_emitter.h"
#include "engine/pipeline/segments/segment_mt.h"
#include "engine/pipeline/segments/text_chars.h"
#include "engine/timeline/timeline.h"

namespace kavrel::pipeline::tasks {

namespace {

using PreviewResult = std::expected<std::string, std::string>;
// A final translation's outcome, or why its task ended without one.
using Finished = std::expected<FinalSegmentOutcome, std::string>;

// Returns an owning pointer, so a detached wait keeps its clock even when the task that started it
// has ended.
std::shared_ptr<host::TimeSource> emit_time_of(const TaskClock& clock) {
  return clock.time ? clock.time : host::system_time();
}

timeline::Timeline& emit_timeline_of(const TaskClock& clock) {
  return clock.timeline != nullptr ? *clock.timeline : timeline::global();
}

// A missing flag counts as not set, so a job without a stop flag runs to its end.
bool is_set(const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); }

// Searches by the segment's own index, not by its position in the vector. Null when no segment has
// that index; callers then skip storing the translation but still emit or count it.
Segment* segment_of(std::vector<Segment>& segments, std::uint32_t index) {
  auto it = std::ranges::find(segments, index, &Segment::index);
  return it == segments.end() ? nullptr : &*it;
}

// Joins the preview task and hands its outcome on, unless nobody waits any more.
boost::asio::awaitable<void> join_preview(PreviewTask task, runtime::OneshotSender<PreviewResult> reply) {
  auto joined = co_await task.async_join();
  if (!joined) co_return;  // ended abnormally: the sender goes, the waiter sees Closed
  (void)reply.send(std::move(*joined));
}

// Cancels `wait` once the live-tail wait has run out, unless it ended first.
boost::asio::awaitable<void> live_tail_deadline(std::shared_ptr<host::TimeSource> time,
                                                runtime::CancellationToken wait) {
  // The sleep yields nothing when `wait` is cancelled first, which is how an early preview result
  // ends this coroutine.
  auto slept = co_await time->sleep(kLiveTailWait, wait);
  if (slept) wait.cancel();
}

// The preview's translation, or none when it failed, ended abnormally, or
// took longer than the wait allows.
boost::asio::awaitable<std::optional<std::string>> await_live_tail(PreviewTask task, const TaskClock& clock,
                                                                   const runtime::CancellationToken& cancel) {
  // A child token, so that running out of time ends only this wait and not the whole final task,
  // while a cancelled task still ends the wait.
  runtime::CancellationToken wait = cancel.child();
  auto [tx, rx] = runtime::oneshot<PreviewResult>();
  auto exec = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(exec, live_tail_deadline(emit_time_of(clock), wait), boost::asio::detached);
  // The join gets no token: after a timeout it keeps waiting for the preview task in the
  // background, and a reply that comes then is no longer used.
  boost::asio::co_spawn(exec, join_preview(std::move(task), std::move(tx)), boost::asio::detached);
  auto got = co_await rx.recv(wait);
  // Wakes the deadline coroutine, which would otherwise sleep on for the rest of kLiveTailWait
  // after the result has come.
  wait.cancel();
  // The outer check covers a timeout, a cancelled task and a preview that ended without replying;
  // the inner one covers a translation that reported an error.
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

// One member of the fan-out: its outcome goes to `done` however it ends.
boost::asio::awaitable<void> run_member(FinalSegmentJob job, runtime::CancellationToken token,
                                        runtime::UnboundedSender<Finished> done) {
  // Read before the job is moved away, since the warning below still needs it.
  const std::uint32_t segment = job.segment;
  Finished out;
  try {
    out = co_await translate_final_task(std::move(job), token);
  } catch (const std::exception& e) {
    // An exception becomes an outcome like any other failure. If it left this detached coroutine
    // instead, nothing would be sent and the collector would not learn that this segment has no
    // translation.
    out = std::unexpected(std::string(e.what()));
  }
  // A translation that arrives after cancellation is discarded here, so the collector counts its
  // segment as untranslated.
  if (out && token.is_cancelled()) out = std::unexpected(std::string("cancelled"));
  if (!out) KLOG_WARN("[MT] Final translation of segment {} ended abnormally: {}", segment, out.error());
  (void)done.send(std::move(out));
}

// Cancels the running final translations when the task ends, however it ends.
struct CancelOnExit {
  runtime::CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

// The segments of an utterance still without their final, for the notice that their translation
// is late. The notice goes out under the lock, and a segment's own final goes out only after the
// segment has left the list under the same lock: a final never comes before the notice it
// replaces.
class LateFinals {
 public:
  LateFinals(TranslatedMessage base, std::shared_ptr<host::EventSink> sink, std::shared_ptr<ResultContext> results,
             const std::vector<std::pair<std::uint32_t, std::string>>& waiting,
             std::shared_ptr<translation::MtClient> client)
      : base_(std::move(base)),
        sink_(std::move(sink)),
        results_(std::move(results)),
        client_(std::move(client)),
        waiting_(waiting.begin(), waiting.end()) {}

  // The time ran out: each segment still waiting is shown as a final that says so. While the
  // service is known not to answer, the segments wait for it, as their finals will; once the
  // engine learns that it does not answer while they still wait, they say so then.
  void tell(const std::shared_ptr<LateFinals>& self) {
    // Held while the messages go out, and std::mutex is not recursive: the sink must not call back
    // into this object on the same thread.
    std::lock_guard lock(m_);
    if (told_) return;
    told_ = true;
    if (waiting_.empty()) return;
    KLOG_INFO("[MT] No translation within {} ms: {} segment(s) shown untranslated until it comes",
              kFinalNoticeTime.count(), waiting_.size());
    // Without a client the state of the service is not known, so the notice says "timeout" and no
    // listener is set up.
    const bool service_gone = client_ && !client_->service_answering();
    emit_waiting(service_gone ? kWaitingForService : std::string_view("timeout"));
    if (service_gone || !client_) return;
    // The callback holds the object weakly because the object itself keeps the registration in
    // listening_; a strong pointer could keep both alive for good. By the time it runs, settled
    // segments have left waiting_, so only those still open are shown again.
    listening_ = mt::ServiceHealth::listen([weak = std::weak_ptr(self)](bool answering) {
      auto late = weak.lock();
      if (!late || answering) return;
      std::lock_guard relock(late->m_);
      if (late->waiting_for_service_) return;
      late->emit_waiting(kWaitingForService);
    });
  }
  // m_ held.
  void emit_waiting(std::string_view word) {
    // Set before the loop, so that the change from "timeout" to waiting for the service is shown
    // once, however often the listener is called.
    waiting_for_service_ = word == kWaitingForService;
    for (const auto& [segment, text] : waiting_) {
      TranslatedMessage m = base_;
      m.id = segment_message_id(m.utterance_id, segment);
      m.original_text = text;
      m.translation_error = std::string(word);
      emit_translation_result(sink_.get(), results_.get(), std::move(m));
    }
  }
  // The segment's own final goes out next.
  void settle(std::uint32_t segment) {
    std::lock_guard lock(m_);
    // Must come before the segment's final is emitted. Erasing a segment that is not in the list
    // does nothing.
    waiting_.erase(segment);
  }
  // Runs `show` (a preview of a waiting segment) unless the notice went out: a line that said
  // it is late waits for its final.
  template <class Show>
  void unless_told(Show&& show) {
    // The preview is emitted under the lock, so the notice cannot slip in between the check and
    // the preview.
    std::lock_guard lock(m_);
    if (!told_) show();
  }

 private:
  std::mutex m_;
  // Copied from the job at the start, so a notice reads nothing that the emitter changes or moves
  // away meanwhile.
  const TranslatedMessage base_;
  const std::shared_ptr<host::EventSink> sink_;
  const std::shared_ptr<ResultContext> results_;
  const std::shared_ptr<translation::MtClient> client_;
  // The texts are copies, since the emitter moves its own into the members. The map's order also
  // makes notices go out by ascending segment number.
  std::map<std::uint32_t, std::string> waiting_;
  bool told_ = false;
  bool waiting_for_service_ = false;
  // Kept while the segments may still learn that the service does not answer.
  std::shared_ptr<void> listening_;
};

// Tells `late` once `wait` has passed, unless `token` ended the wait first or the pipeline stopped.
boost::asio::awaitable<void> late_notice(std::shared_ptr<host::TimeSource> time, std::chrono::milliseconds wait,
                                         runtime::CancellationToken token, std::shared_ptr<LateFinals> late,
                                         std::shared_ptr<std::atomic<bool>> stopped) {
  if (wait > std::chrono::milliseconds{0}) {
    auto slept = co_await time->sleep(wait, token);
    if (!slept) co_return;
  }
  // Checked even when there was no sleep: with a wait of zero this is the only test before the
  // notice.
  if (token.is_cancelled() || is_set(stopped)) co_return;
  late->tell(late);
}

class Emitter {
 public:
  // Keeps a reference to the job, which must outlive the emitter; emit_final_task holds both in
  // its own coroutine frame.
  Emitter(EmitFinalJob& job, runtime::CancellationToken cancel) : job_(job), cancel_(std::move(cancel)) {}

  boost::asio::awaitable<void> run() {
    glossary_ = glossary_for(job_.term_mappings, job_.source_language, job_.target_language);
    // Lives until run() ends, so the timer stays active through the live-tail wait and the fan-out
    // and is cancelled on every way out, exceptions included.
    CancelOnExit notice{cancel_.child()};
    // Comes before the live tail because waiting for the preview uses up notice time, and because
    // the preview path and the members both look at late_.
    co_await start_late_notice(notice.token);
    // Comes before the fan-out: a segment settled by the preview leaves the list, so it is not
    // translated a second time.
    if (job_.live_tail) co_await use_live_tail();
    co_await translate_remaining();
    send_record();
    speak();
    // Must be set before the sample is offered, which passes the facts on. It stays empty when no
    // member returned a translation, as when the preview settled the only segment.
    job_.facts.mt_latency_ms = largest_elapsed_;
    offer_sample();
  }

 private:
  bool translated_pair() const { return job_.source_language != job_.target_language; }

  // A message of the utterance, before its segment's own fields.
  TranslatedMessage utterance_message(bool is_final) const {
    TranslatedMessage message;
    message.utterance_id = job_.utterance_id;
    message.source = pipeline::source_label(job_.stream);
    message.original_language = job_.source_language;
    message.target_language = job_.target_language;
    message.confidence = job_.confidence;
    message.timestamp = job_.timestamp;
    message.is_final = is_final;
    // Set for previews too: the recognized text is settled here, and is_final tells only whether
    // the translation is.
    message.recognition_final = true;
    return message;
  }

  // Does not settle the segment with late_. A caller that emits a final must do that first, or a
  // late notice could follow and replace it.
  void emit(std::uint32_t segment, std::string original, std::string translated, bool is_final,
            std::string mode) {
    TranslatedMessage message = utterance_message(is_final);
    message.id = segment_message_id(job_.utterance_id, segment);
    message.original_text = std::move(original);
    message.translated_text = std::move(translated);
    message.processing_mode = std::move(mode);
    emit_translation_result(job_.sink.get(), job_.results.get(), std::move(message));
  }

  // The notice of the segments still waiting once kFinalNoticeTime has passed, while the task
  // runs (`token`).
  boost::asio::awaitable<void> start_late_notice(runtime::CancellationToken token) {
    // On these returns late_ stays null, and the code that uses it tests for that.
    if (job_.to_translate.empty() || !translated_pair() || !job_.sink) co_return;
    late_ = std::make_shared<LateFinals>(utterance_message(true), job_.sink, job_.results, job_.to_translate,
                                         job_.client);
    const auto time = emit_time_of(job_.clock);
    // The time runs from the end of the speech, where the job knows it.
    std::chrono::milliseconds wait = kFinalNoticeTime;
    if (job_.speech_end) {
      const auto since = time->monotonic() - *job_.speech_end;
      // With a notice time of 5000 ms, speech that ended 1200 ms ago leaves 3800 ms, and speech
      // that ended 7000 ms ago gives 0, so the notice is due at once. The upper bound keeps an end
      // of speech that lies ahead of the clock from lengthening the wait.
      wait = std::clamp(kFinalNoticeTime - since, std::chrono::milliseconds{0}, kFinalNoticeTime);
    }
    auto exec = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(exec, late_notice(time, wait, std::move(token), late_, job_.stopped), boost::asio::detached);
  }

  boost::asio::awaitable<void> use_live_tail() {
    LiveTailHandoff tail = std::move(*job_.live_tail);
    job_.live_tail.reset();
    auto translated = co_await await_live_tail(std::move(tail.task), job_.clock, cancel_);
    if (!translated || is_set(job_.stopped) || cancel_.is_cancelled()) co_return;

    auto& list = job_.to_translate;
    auto exact = std::ranges::find(list, tail.text, &std::pair<std::uint32_t, std::string>::second);
    // The preview becomes a final only if its text equals the segment's and it is not the first
    // preview. A first preview with the same text falls through to the overlap search and is shown
    // as provisional.
    if (exact != list.end() && tail.tag != kFirstPreviewTag) {
      // Copied out first, because the erase below invalidates `exact`.
      const std::uint32_t segment = exact->first;
      list.erase(exact);
      job_.pending.erase(segment);
      if (Segment* s = segment_of(job_.segments, segment)) s->translation = *translated;
      if (late_) late_->settle(segment);
      emit(segment, tail.text, *translated, true, "live-tail");
      // The segment is already shown and off the list; a blank result or a pair of equal languages
      // only skips metrics, timeline and voice output.
      if (text::is_blank(*translated) || !translated_pair()) co_return;
      if (job_.metrics) {
        job_.metrics->final_translated(job_.stream, std::nullopt, std::nullopt);
        job_.metrics->utterance_translated(job_.utterance_id);
      }
      emit_timeline_of(job_.clock).record(job_.utterance_id, "emit_final", 1, segment, 0);
      // Handed over directly and not added to voice_out_list_, so speak() does not say it again.
      voice_out_handoff(job_.voice_out, job_.stream, job_.utterance_id, segment, *translated, job_.target_language);
      co_return;
    }
    const auto overlaps = [&](const std::pair<std::uint32_t, std::string>& entry) {
      return tail.text.starts_with(entry.second) || entry.second.starts_with(tail.text);
    };
    if (auto partial = std::ranges::find_if(list, overlaps); partial != list.end()) {
      // The segment stays in the list and in pending: this line is not final, and a member still
      // translates the full text and replaces it under the same message id.
      const auto show = [&] { emit(partial->first, partial->second, std::move(*translated), false, "live-tail-preview"); };
      if (late_) late_->unless_told(show);
      else show();
    }
  }

  FinalSegmentJob member_job(std::uint32_t segment, std::string text) {
    FinalSegmentJob f;
    // The characters must be counted before the text is moved into the job below.
    if (job_.route) f.route = route_share(*job_.route, segment_text::char_count(text));
    if (auto found = job_.earlier.find(segment); found != job_.earlier.end()) {
      // The earlier translation has one owner, so it moves to the member, and the emptied entry is
      // erased.
      f.earlier.emplace(std::move(found->second));
      job_.earlier.erase(found);
    }
    f.text = std::move(text);
    f.source_language = job_.source_language;
    f.target_language = job_.target_language;
    f.utterance_id = job_.utterance_id;
    f.segment = segment;
    f.stream = job_.stream;
    f.source_label = pipeline::source_label(job_.stream);
    f.domain = job_.domain;
    f.confidence = job_.confidence;
    f.timestamp = job_.timestamp;
    f.metrics_start = job_.metrics_start;
    f.stopped = job_.stopped;
    f.client = job_.client;
    f.recorder = job_.recorder;
    f.asr_only_notice = job_.asr_only_notice;
    f.sink = job_.sink;
    f.results = job_.results;
    f.metrics = job_.metrics;
    f.upgrade = job_.upgrade;
    f.glossary = glossary_;
    f.clock = job_.clock;
    // Called by the member with its segment; the lambda shares ownership of the list, so the list
    // lives as long as a member may call it.
    if (late_) f.before_final = [late = late_](std::uint32_t s) { late->settle(s); };
    return f;
  }

  boost::asio::awaitable<void> translate_remaining() {
    // Ends the members if this coroutine is left early, for example by an exception or when the
    // task is destroyed.
    CancelOnExit members{cancel_.child()};
    auto [tx, rx] = runtime::unbounded_channel<Finished>();
    auto exec = co_await boost::asio::this_coro::executor;
    std::size_t running = 0;
    for (auto& [segment, text] : job_.to_translate) {
      boost::asio::co_spawn(exec, run_member(member_job(segment, std::move(text)), members.token.child(), tx),
                            boost::asio::detached);
      ++running;
    }
    // The texts have been moved out, so the entries left here are hollow and must not be read
    // again.
    job_.to_translate.clear();
    { auto drop = std::move(tx); }  // only the members send from here on

    for (; running > 0; --running) {
      // Outcomes come in the order the members finish, not by segment. No token is needed:
      // cancellation reaches the members, and each then reports. An empty receive means that no
      // sender is left.
      auto next = co_await rx.recv();
      if (!next) break;
      if (!*next || !(*next)->translation) {
        all_translated_ = false;
        continue;
      }
      take(std::move(**next));
    }
  }

  void take(FinalSegmentOutcome outcome) {
    // The maximum and not the sum, since the members run side by side: 300 ms and 450 ms give 450.
    // A blank outcome counts too.
    largest_elapsed_ = std::max(largest_elapsed_.value_or(0), outcome.elapsed_ms);
    std::string& translated = *outcome.translation;
    const bool blank = text::is_blank(translated);
    // A blank translation counts as done only when the outcome names a processing mode. Otherwise
    // the segment stays pending, which the record shows, and no sample is offered.
    if (blank && !outcome.processing_mode) {
      all_translated_ = false;
      return;
    }
    job_.pending.erase(outcome.segment);
    // Copies the text, so it must stay ahead of the next line, which moves it into the segment.
    if (!blank && translated_pair()) voice_out_list_.emplace_back(outcome.segment, translated);
    if (Segment* s = segment_of(job_.segments, outcome.segment)) s->translation = std::move(translated);
    if (outcome.processing_mode) {
      // Mode and domain are replaced together, so they come from the same outcome: the last to
      // arrive that names a mode.
      mode_ = std::move(outcome.processing_mode);
      domain_used_ = std::move(outcome.domain_used);
    }
  }

  void send_record() {
    if (!job_.record || !job_.records) return;
    // Reads the segments and the pending set, so it must run after every outcome has been taken.
    auto results = records::segment_results(job_.segments, job_.pending, job_.target_language);
    const bool incomplete = records::incomplete(results);
    job_.records->send(std::move(*job_.record), incomplete ? records::Outcome::Untranslated
                                                           : records::Outcome::Translated,
                       std::move(results), incomplete, largest_elapsed_, std::move(job_.record_audio));
    job_.record.reset();
  }

  void speak() {
    if (is_set(job_.stopped)) return;
    // Restores segment order after the fan-out: outcomes that arrived as 2, 0, 1 are spoken as 0,
    // 1, 2.
    std::ranges::stable_sort(voice_out_list_, {}, &std::pair<std::uint32_t, std::string>::first);
    for (const auto& [segment, text] : voice_out_list_)
      voice_out_handoff(job_.voice_out, job_.stream, job_.utterance_id, segment, text, job_.target_language);
  }

  void offer_sample() {
    // One segment that failed, was cancelled or came back blank without a mode keeps the whole
    // utterance out, since the joined text would have a gap.
    if (!all_translated_) return;
    const collect::TrainingSampleServices services =
        collect::sample_services(job_.samples.get(), job_.recognizer, job_.sink.get(), emit_timeline_of(job_.clock));

    collect::UtteranceText utterance;
    utterance.utterance_key = job_.utterance_id;
    utterance.stream = job_.stream;
    utterance.source_text = job_.original_text;
    utterance.translated_text = join_segment_texts(job_.segments, job_.target_language);
    utterance.source_lang = job_.source_language;
    utterance.target_lang = job_.target_language;
    utterance.processing_mode = mode_;
    utterance.domain = domain_used_;
    utterance.eligible = true;
    // Tells a missing confidence from a real 0.0, because the next line writes 0.0 for both.
    utterance.confidence_measured = job_.confidence.has_value();
    utterance.confidence = job_.confidence.value_or(0.0f);
    collect::build_training_sample(services, job_.sample_context, utterance, std::nullopt, job_.facts);
  }

  EmitFinalJob& job_;
  runtime::CancellationToken cancel_;
  // Looked up once in run() and shared by all members, so every segment of the utterance uses the
  // same terms.
  std::shared_ptr<const Glossary> glossary_;
  // Null when nothing waits for a translation.
  std::shared_ptr<LateFinals> late_;
  std::vector<std::pair<std::uint32_t, std::string>> voice_out_list_;
  std::optional<std::uint64_t> largest_elapsed_;
  std::optional<std::string> mode_;
  std::optional<std::string> domain_used_;
  bool all_translated_ = true;
};

}  // namespace

// Null when there is no lookup, no entry for the pair or an empty list, so a glossary that is not
// null has at least one term.
std::shared_ptr<const Glossary> glossary_for(const TermMappings& mappings, std::string_view source,
                                             std::string_view target) {
  if (!mappings) return nullptr;
  auto pairs = mappings(source, target);
  if (!pairs || pairs->empty()) return nullptr;
  return std::make_shared<const Glossary>(std::move(*pairs));
}

RouteShare route_share(const RouteSpan& span, std::uint64_t chars) {
  RouteShare share{span.id_hash, span.speech_ms, span.kind};
  // Gives a segment its part of the span's speech time by character count, rounded to the nearest
  // millisecond. With 1000 ms over 3 characters, 1 character gets (1000 + 1) / 3 = 333 and 2 get
  // (2000 + 1) / 3 = 667. A segment with all the characters or more keeps the full time, and a
  // total of 0 never reaches the division.
  if (chars < span.total_chars) {
    const std::uint64_t total = span.total_chars;
    share.speech_ms = static_cast<std::uint32_t>((chars * span.speech_ms + total / 2) / total);
  }
  return share;
}

// Takes the job by value so that it lives in the coroutine frame for as long as the emitter refers
// to it.
boost::asio::awaitable<void> emit_final_task(EmitFinalJob job, runtime::CancellationToken cancel) {
  Emitter emitter(job, std::move(cancel));
  co_await emitter.run();
}

runtime::JoinHandle<void> spawn_emit_final(runtime::Runtime& rt, EmitFinalJob job) {
  // The lambda is mutable because it moves the job out, so it can start the task only once.
  return rt.spawn([job = std::move(job)](runtime::CancellationToken token) mutable {
    return emit_final_task(std::move(job), std::move(token));
  });
}

}  // namespace kavrel::pipeline::tasks
