#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "engine/pipeline/units.h"
#include "engine/pipeline/stream_labels.h"
#include "engine/pipeline/tasks/segment_tasks.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/runtime/oneshot.h"
#include "core/text/ascii.h"
#include "core/text/white_space.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/hotword/post_corrector.h"
#include "engine/mt/errors.h"
#include "engine/pipeline/collect/dev_recorder.h"
#include "engine/pipeline/emit/result_emitter.h"
#include "engine/pipeline/segments/segment_mt.h"
#include "engine/timeline/timeline.h"

namespace kavrel::pipeline::tasks {

namespace {

using translation::MtFailure;
using translation::SegmentTranslation;
using Translated = std::expected<SegmentTranslation, MtFailure>;

std::shared_ptr<host::TimeSource> time_of(const TaskClock& clock) {
  return clock.time ? clock.time : host::system_time();
}

timeline::Timeline& timeline_of(const TaskClock& clock) {
  return clock.timeline != nullptr ? *clock.timeline : timeline::global();
}

std::uint64_t wall_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> domain_text(const std::optional<DomainContext>& domain) {
  return segment_mt::gaming_domain(domain ? &*domain : nullptr);
}

json::Value notification(std::string_view id, system_notice::Type type, std::string_view message,
                         std::optional<std::string_view> detail, std::uint64_t dismiss_after_ms) {
  return system_notice::payload({
      .id = std::string(id),
      .timestamp = wall_ms_now(),
      .type = type,
      .message = std::string(message),
      .detail = detail ? std::optional<std::string>(*detail) : std::nullopt,
      .dismiss_after_ms = dismiss_after_ms,
  });
}

// The earlier task of the segment, then the translation; the answer goes to
// `reply` unless `work` was cancelled meanwhile (deadline or stop).
boost::asio::awaitable<void> run_final_translation(std::optional<PreviewTask> earlier,
                                                   std::shared_ptr<translation::MtClient> client,
                                                   translation::RouterRequest request, runtime::CancellationToken work,
                                                   runtime::OneshotSender<Translated> reply) {
  Translated got;
  try {
    if (earlier) (void)co_await earlier->async_join();
    if (work.is_cancelled()) co_return;
    if (!client) {
      got = std::unexpected(MtFailure{MtFailure::Kind::Cancelled, "no translation client"});
    } else {
      got = co_await client->translate_segment(std::move(request.text), std::move(request.source),
                                               std::move(request.target), std::move(request.domain), request.tag,
                                               work, std::move(request.hotwords));
    }
  } catch (const std::exception& e) {
    got = std::unexpected(MtFailure{MtFailure::Kind::Router, e.what()});
  }
  (void)reply.send(std::move(got));
}

// Cancels `wait` and sets `timed_out` once the deadline passes, unless
// `wait` ends first.
boost::asio::awaitable<void> run_final_deadline(std::shared_ptr<host::TimeSource> time,
                                                runtime::CancellationToken wait,
                                                std::shared_ptr<std::atomic<bool>> timed_out) {
  auto slept = co_await time->sleep(kFinalDeadline, wait);
  if (!slept) co_return;
  timed_out->store(true);
  wait.cancel();
}

// A final shown untranslated because the service gave no answer in time, kept while the run lasts.
struct LateLine {
  std::shared_ptr<translation::MtClient> client;
  translation::RouterRequest request;
  // The final that said so; its translation goes out under the same id.
  TranslatedMessage message;
  // Why it waits: the service's "timeout", "network_error" or "service_unavailable".
  std::string reason;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<host::EventSink> sink;
  std::shared_ptr<ResultContext> results;
  std::shared_ptr<LlmUpgrade> upgrade;
  std::shared_ptr<host::TimeSource> time;
};

// Waits on `time`, kLateLook at a time, until `until` holds; false once the run stopped.
template <class Until>
boost::asio::awaitable<bool> wait_while_running(const LateLine& line, Until until) {
  while (!until()) {
    if (line.stopped && line.stopped->load()) co_return false;
    co_await line.time->sleep(kLateLook);
  }
  co_return !(line.stopped && line.stopped->load());
}

// The service did not answer the line: it took too long, it could not be reached at all, or it is
// not there now. Either way the pickers' note says the line is translated once it answers, so the
// line waits for it.
bool service_left_unanswered(std::string_view word) {
  return word == "timeout" || word == "network_error" || word == "service_unavailable";
}

// The line stands untranslated for good, saying why (`word`): the run ended, or the service refused it.
void settle_late(LateLine& line, std::string word) {
  TranslatedMessage m = std::move(line.message);
  m.translation_error = std::move(word);
  emit_translation_result(line.sink.get(), line.results.get(), m);
}

// Asks for the line's translation again once the service answers, as often as it takes while the
// run lasts, and fills the line in with the first translation; a refusal ends it, and the line
// then says why, as it does once the run ends.
boost::asio::awaitable<void> fill_in_late(LateLine line) {
  // The service's watch keeps its quickest pace while the line waits.
  const std::shared_ptr<void> waits = line.client->line_waits();
  while (true) {
    if (!co_await wait_while_running(line, [&] { return line.client->service_answering(); })) {
      settle_late(line, line.reason);
      co_return;
    }
    const auto asked = line.time->monotonic();
    Translated got;
    try {
      translation::RouterRequest r = line.request;
      got = co_await line.client->translate_segment(std::move(r.text), std::move(r.source), std::move(r.target),
                                                    std::move(r.domain), r.tag, {}, std::move(r.hotwords));
    } catch (const std::exception& e) {
      got = std::unexpected(MtFailure{MtFailure::Kind::Router, e.what()});
    }
    if (line.stopped && line.stopped->load()) {
      settle_late(line, line.reason);
      co_return;
    }
    if (got) {
      if (text::is_blank(got->translated_text)) {
        settle_late(line, "translation_failed");
        co_return;
      }
      TranslatedMessage m = std::move(line.message);
      m.translated_text = std::move(got->translated_text);
      m.processing_mode = std::move(got->processing_mode);
      m.domain_used = std::move(got->domain_used);
      m.fallback_reason = std::move(got->fallback_reason);
      m.translation_error = std::nullopt;
      KLOG_INFO("[MT] The translation of {} came late: the line is filled in", m.id);
      emit_translation_result(line.sink.get(), line.results.get(), m);
      if (line.upgrade) {
        line.upgrade->start(std::move(m), std::move(line.request.text), std::move(line.request.source),
                            std::move(line.request.target), got->confidence);
      }
      co_return;
    }
    if (got.error().kind == MtFailure::Kind::Cancelled) {
      settle_late(line, line.reason);
      co_return;
    }
    const std::string word(translation_error_word(failure_message(got.error())));
    if (!service_left_unanswered(word)) {
      KLOG_INFO("[MT] The late translation of {} failed: {}", line.message.id, failure_message(got.error()));
      settle_late(line, word);
      co_return;
    }
    // The service was said to answer and left this line unanswered: not asked again before the
    // gap, nor before the engine knows it to answer again.
    const auto next = asked + kLateAskGap;
    if (!co_await wait_while_running(line, [&] { return line.time->monotonic() >= next; })) {
      settle_late(line, line.reason);
      co_return;
    }
  }
}

}  // namespace

std::optional<translation::TermPairs> chosen_terms(const Glossary* glossary, std::string_view text) {
  if (glossary == nullptr || glossary->empty()) return std::nullopt;
  const hotword::post_corrector::TermPairs pairs(glossary->begin(), glossary->end());
  auto chosen = hotword::post_corrector::apply_term_mappings(pairs, text);
  if (!chosen) return std::nullopt;
  return translation::TermPairs(std::make_move_iterator(chosen->begin()), std::make_move_iterator(chosen->end()));
}

std::string failure_message(const MtFailure& failure) {
  switch (failure.kind) {
    case MtFailure::Kind::TimedOut:
      return "Timeout";
    case MtFailure::Kind::Cancelled:
      return "Client not available";
    case MtFailure::Kind::Router:
      break;
  }
  return "Translation failed: " + failure.text;
}

std::string_view mt_error_detail(std::string_view message) {
  if (message.find("[mt:quota_exceeded]") != std::string_view::npos) return "asr_only_detail";
  if (message.find("[mt:rate_limited]") != std::string_view::npos) return "mt_rate_limited_detail";
  if (message.find("[mt:") != std::string_view::npos) return "mt_unavailable_detail";
  const std::string lower = text::ascii_lower(message);
  if (lower.find("quota") != std::string::npos || lower.find("token budget") != std::string::npos)
    return "asr_only_detail";
  return "mt_unavailable_detail";
}

std::string_view translation_error_word(std::string_view message) {
  if (mt::names_repeated_translation(message)) return "repeated_itself";
  if (mt::names_unsure_translation(message)) return "not_sure";
  if (mt::names_unsupported_pair(message)) return "unsupported_pair";
  if (mt::names_damaged_model(message)) return "model_damaged";
  const std::string lower = text::ascii_lower(message);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("[mt:quota_exceeded]") || has("quota") || has("token budget")) return "quota_exceeded";
  if (has("[mt:rate_limited]") || has("rate limit")) return "rate_limited";
  if (lower == "timeout" || has("timed out") || has("timeout after")) return "timeout";
  if (has("not authenticated")) return "not_authenticated";
  if (has("http request failed") || has("network")) return "network_error";
  if (has("unavailable") || has("not initialized") || has("circuit") || has("client not available"))
    return "service_unavailable";
  return "translation_failed";
}

bool announces_asr_only(std::string_view message) {
  static constexpr std::array<std::string_view, 7> kWords = {"quota",       "rate",   "limit",        "circuit",
                                                             "unavailable", "budget", "authenticated"};
  const std::string lower = text::ascii_lower(message);
  return std::ranges::any_of(kWords, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::uint64_t elapsed_ms(std::chrono::milliseconds start, std::chrono::milliseconds now) noexcept {
  return now <= start ? 0 : static_cast<std::uint64_t>((now - start).count());
}

boost::asio::awaitable<std::expected<std::string, std::string>> translate_partial_task(
    InterimTranslationJob job, runtime::CancellationToken cancel) {
  const auto time = time_of(job.clock);
  const auto start = time->monotonic();
  if (!job.client) co_return std::unexpected(std::string("Client not available"));
  auto terms = chosen_terms(job.glossary.get(), job.text);
  auto got = co_await job.client->translate_segment(std::move(job.text), std::move(job.source_language),
                                                    std::move(job.target_language), domain_text(job.domain),
                                                    job.request_tag, std::move(cancel), std::move(terms));
  if (!got) co_return std::unexpected(failure_message(got.error()));
  if (job.message_id) {
    timeline_of(job.clock).record(*job.message_id, job.stage, 1, saturate_u32(elapsed_ms(start, time->monotonic())),
                                  0);
  }
  if (job.metrics_start && job.metrics) job.metrics->mt_latency(*job.metrics_start);
  co_return std::move(got->translated_text);
}

boost::asio::awaitable<FinalSegmentOutcome> translate_final_task(FinalSegmentJob job,
                                                                 runtime::CancellationToken cancel) {
  FinalSegmentOutcome outcome;
  outcome.segment = job.segment;
  const auto is_stopped = [&] { return (job.stopped && job.stopped->load()) || cancel.is_cancelled(); };
  if (is_stopped()) co_return outcome;

  const auto time = time_of(job.clock);
  const auto start = time->monotonic();

  // One deadline over the earlier task and the translation: `wait` ends when
  // it passes or when the task is cancelled, and ends the translation with it.
  runtime::CancellationToken wait = cancel.child();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = runtime::oneshot<Translated>();
  auto exec = co_await boost::asio::this_coro::executor;
  // With an upgrade to hand the final to, the service is told that an improved translation will be fetched.
  const std::uint64_t tag =
      job.upgrade ? translation::request_tag(translation::kUpgradableFinalTagKind) : job.request_tag;
  translation::RouterRequest request{job.text, job.source_language, job.target_language, domain_text(job.domain),
                                     tag, chosen_terms(job.glossary.get(), job.text)};
  // Kept for a line the service leaves unanswered in time.
  translation::RouterRequest again = request;
  boost::asio::co_spawn(exec, run_final_deadline(time, wait, timed_out), boost::asio::detached);
  boost::asio::co_spawn(exec,
                        run_final_translation(std::move(job.earlier), job.client, std::move(request), wait.child(),
                                              std::move(tx)),
                        boost::asio::detached);
  auto received = co_await rx.recv(wait);
  wait.cancel();

  if (is_stopped()) {
    if (received && *received) {
      outcome.translation = std::move((*received)->translated_text);
      outcome.processing_mode = std::move((*received)->processing_mode);
      outcome.domain_used = std::move((*received)->domain_used);
      outcome.elapsed_ms = elapsed_ms(start, time->monotonic());
    }
    co_return outcome;
  }

  std::string translated;
  std::optional<std::string> mode;
  std::optional<std::string> domain_used;
  std::optional<std::string> fallback_reason;
  std::optional<float> sureness;
  // Why the segment stands untranslated, when it does: the line says so.
  std::optional<std::string> error_word;
  // The client was stopped (or the call cancelled): no service to wait for.
  bool client_gone = false;
  // This computer's translation, made because the service did not answer, was not stood behind:
  // the line shows what was heard and the service's answer, once it comes, fills it in.
  bool unsure_here = false;
  if (!received) {
    KLOG_WARN(
        "[MT] Final segment translation timed out (stream={}, seg={}); finalizing untranslated — the frontend "
        "keeps its displayed preview or falls back to the source text",
        job.stream, job.segment);
    error_word = "timeout";
  } else if (!*received) {
    const std::string message = failure_message(received->error());
    client_gone = received->error().kind == MtFailure::Kind::Cancelled;
    KLOG_WARN("[MT] Final segment translation failed: {}", message);
    error_word = std::string(translation_error_word(message));
    unsure_here = mt::names_unsure_translation_here(message);
    // No model here translates the pair: the final says so rather than looking like a slow translation.
    if (mt::names_unsupported_pair(message)) mode = std::string(mt::kUnsupportedPairMode);
    // A damaged on-device model is announced as paused translation too, saying why.
    const bool damaged_model = mt::names_damaged_model(message);
    if ((announces_asr_only(message) || damaged_model) && job.asr_only_notice &&
        job.asr_only_notice->pause(job.source_language, job.target_language) && job.sink) {
      const std::string_view detail = damaged_model ? "mt_model_damaged_detail" : mt_error_detail(message);
      host::emit(*job.sink, events::kSystemNotification,
                 notification("mt-asr-only", system_notice::Type::Warning, "asr_only", detail, 8000));
    }
  } else {
    SegmentTranslation& t = **received;
    const std::uint64_t took = elapsed_ms(start, time->monotonic());
    timeline_of(job.clock).record(job.utterance_id, "mt_final_result", 1, saturate_u32(took), 0);
    if (job.metrics_start && job.metrics) job.metrics->mt_latency(*job.metrics_start);
    if (auto recorder = job.recorder ? job.recorder->get() : nullptr) {
      recorder->send_event(
          audio::DevEvent::mt_result(lane_label(job.stream), job.text, t.translated_text, took));
    }
    if (job.asr_only_notice && job.asr_only_notice->resume(job.source_language, job.target_language) && job.sink) {
      host::emit(*job.sink, events::kSystemNotification,
                 notification("mt-recovered", system_notice::Type::Info, "translation_restored", std::nullopt, 3000));
    }
    translated = std::move(t.translated_text);
    mode = std::move(t.processing_mode);
    domain_used = std::move(t.domain_used);
    fallback_reason = std::move(t.fallback_reason);
    sureness = t.confidence;
  }

  const bool has_text = !text::is_blank(translated);
  if (has_text && job.source_language != job.target_language) {
    if (job.metrics) {
      job.metrics->final_translated(job.stream, mode,
                                    domain_used ? domain_used : domain_text(job.domain));
      job.metrics->utterance_translated(job.utterance_id);
    }
    timeline_of(job.clock).record(job.utterance_id, "emit_final", 1, job.segment, 0);
  }

  TranslatedMessage message;
  message.id = segment_message_id(job.utterance_id, job.segment);
  message.utterance_id = job.utterance_id;
  message.source = job.source_label;
  message.original_text = job.text;
  message.original_language = job.source_language;
  message.target_language = job.target_language;
  message.translated_text = translated;
  message.processing_mode = mode;
  message.domain_used = domain_used;
  message.fallback_reason = std::move(fallback_reason);
  // A line the service left unanswered waits for it, and says so until it is filled in.
  const bool waits = error_word && !client_gone && (service_left_unanswered(*error_word) || unsure_here) &&
                     job.client && job.sink && !is_stopped();
  if (text::is_blank(translated)) {
    message.translation_error = waits && !unsure_here ? std::string(kWaitingForService) : error_word;
  }
  message.confidence = job.confidence;
  message.timestamp = job.timestamp;
  message.is_final = true;
  message.recognition_final = true;
  if (job.before_final) job.before_final(job.segment);
  emit_translation_result(job.sink.get(), job.results.get(), message);

  // No answer in time is not the service's last word: the line is filled in when it comes.
  if (waits && text::is_blank(translated)) {
    KLOG_INFO("[MT] {} waits for the service's answer to be filled in", message.id);
    boost::asio::co_spawn(exec,
                          fill_in_late(LateLine{job.client, std::move(again), message, *error_word, job.stopped,
                                                job.sink, job.results, job.upgrade, time}),
                          boost::asio::detached);
  }

  // A line whose translation was not stood behind takes a surer one when the service's upgrade
  // brings it.
  const bool unsure = error_word && *error_word == "not_sure";
  if (has_text || (unsure && job.upgrade)) {
    if (job.upgrade) {
      job.upgrade->start(std::move(message), job.text, job.source_language, job.target_language,
                         unsure ? std::optional<float>(0.0F) : sureness);
    } else {
      KLOG_DEBUG("[MT] no translation upgrade is installed for this run; final {} kept as translated",
                 log::Redacted(translated));
    }
  }

  outcome.translation = std::move(translated);
  outcome.processing_mode = std::move(mode);
  outcome.domain_used = std::move(domain_used);
  outcome.elapsed_ms = elapsed_ms(start, time->monotonic());
  co_return outcome;
}

}  // namespace kavrel::pipeline::tasks
