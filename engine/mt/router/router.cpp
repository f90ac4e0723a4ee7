#include "engine/mt/router/router.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "core/text/repeated_phrase.h"
#include "core/text/sureness.h"
#include "core/text/white_space.h"
#include "engine/host/network_monitor.h"
#include "engine/host/runtime_handle.h"
#include "engine/host/time_source.h"
#include "engine/mt/apple/batch_json.h"
#include "engine/mt/local/local_translator.h"
#include "core/runtime/blocking.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::mt {

namespace {

using Outcome = std::expected<TranslationResult, MtError>;
using Kind = CloudMtError::Kind;

// The bridge gets a bound so a stuck framework call cannot hold a translation for ever.
constexpr std::chrono::seconds kAppleCallBound{60};

std::uint64_t whole_ms(std::chrono::milliseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `term` stands at `at` of `text` as a whole word, in any ASCII case.
bool term_at(std::string_view text, std::size_t at, std::string_view term) {
  if (at + term.size() > text.size()) return false;
  for (std::size_t i = 0; i < term.size(); ++i) {
    if (lower(text[at + i]) != lower(term[i])) return false;
  }
  const bool open = at == 0 || !word_char(text[at - 1]) || !word_char(term.front());
  const std::size_t end = at + term.size();
  const bool close = end == text.size() || !word_char(text[end]) || !word_char(term.back());
  return open && close;
}

}  // namespace

std::string with_terms(std::string_view text, const std::optional<Hotwords>& terms) {
  if (!terms || terms->empty()) return std::string(text);
  std::vector<const std::pair<std::string, std::string>*> pairs;
  for (const auto& pair : *terms) {
    if (!pair.first.empty()) pairs.push_back(&pair);
  }
  // The longest source first: "enemy sniper" before "sniper".
  std::ranges::stable_sort(pairs, [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto hit = std::ranges::find_if(pairs, [&](auto* pair) { return term_at(text, i, pair->first); });
    if (hit != pairs.end()) {
      out += (*hit)->second;
      i += (*hit)->first.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

namespace {

TranslationResult local_result(ScoredTranslation scored) {
  TranslationResult r;
  r.text = std::move(scored.text);
  r.processing_mode = "local";
  r.confidence = scored.confidence;
  return r;
}

}  // namespace

bool answered_by_service(const CloudMtError& error) {
  switch (error.kind) {
    case Kind::RateLimited:
    case Kind::QuotaExceeded: return true;
    case Kind::Refused: return error.number != 503 && error.number != 404;
    case Kind::ApiError: return names_unsupported_pair(error.detail) || refused_text(error);
    default: return false;
  }
}

namespace {

// A copy of a line that waits for the service, sent to it to learn whether it answers again;
// its answer is dropped (the line is asked again once it answers). The copy carries no
// collection record. True when the service answered it. A text the service refused is not sent
// again: its health call asks instead.
boost::asio::awaitable<bool> ask_service(std::shared_ptr<CloudTranslator> cloud, std::shared_ptr<ServiceHealth> health,
                                         CloudArgs args) {
  if (health->refusal_of(args.text, args.source_hint, args.target)) {
    const std::optional<bool> asked = co_await cloud->health_answers(kProbeTime);
    co_return asked.value_or(true);
  }
  args.collection_metadata = nullptr;
  args.platform_context = std::nullopt;
  args.time_limit = kProbeTime;
  args.fallback_ready = true;
  const std::string text = args.text;
  const std::string source = args.source_hint;
  const std::string target = args.target;
  auto got = co_await cloud->translate_for_router(std::move(args));
  if (!got && refused_text(got.error())) health->refused(text, source, target, got.error());
  const bool answered = got.has_value() || answered_by_service(got.error());
  if (!answered) log::debug("Cloud MT gave no answer to a copy of a line ({})", loggable(got.error()));
  co_return answered;
}

// The service's health call as the watch's probe; a client with none asks with `fallback` (a
// copy of the line that started the watch).
boost::asio::awaitable<bool> ask_health(std::shared_ptr<CloudTranslator> cloud, std::shared_ptr<ServiceHealth> health,
                                        CloudArgs fallback) {
  const std::optional<bool> asked = co_await cloud->health_answers(kProbeTime);
  if (asked) co_return *asked;
  const bool answered = co_await ask_service(std::move(cloud), std::move(health), std::move(fallback));
  co_return answered;
}

// The watch of the service while it does not answer: a copy of the line `args` (one that waits
// for it), or with `by_health` its health call, goes to it at the probes' pace, with no line
// said or typed, until one is answered.
boost::asio::awaitable<void> watch_service(std::shared_ptr<CloudTranslator> cloud, std::shared_ptr<ServiceHealth> health,
                                           CloudArgs args, bool by_health = false) {
  // Named first: g++ 12 miscompiles temporaries inside a co_await expression.
  Probe probe = [cloud = std::move(cloud), health, args = std::move(args), by_health]() {
    return by_health ? ask_health(cloud, health, args) : ask_service(cloud, health, args);
  };
  co_await keep_asking(std::move(health), std::move(probe));
}

// A live line with no translator here: once it has waited kUnansweredTime for the service with
// `answered` not cancelled, the service counts as not answering, and the watch asks it again.
boost::asio::awaitable<void> unanswered_after(std::shared_ptr<CloudTranslator> cloud,
                                              std::shared_ptr<ServiceHealth> health, CloudArgs args,
                                              runtime::CancellationToken answered) {
  auto slept = co_await health->time()->sleep(kUnansweredTime, answered);
  if (!slept || answered.is_cancelled()) co_return;
  log::info("Cloud MT has not answered a live line in {} ms", kUnansweredTime.count());
  // A slow answer is an answer: the service counts as not answering only once its health call,
  // too, goes unanswered.
  const std::optional<bool> asked = co_await cloud->health_answers(kHealthCheckTime);
  if (answered.is_cancelled()) co_return;
  if (asked && *asked) {
    log::info("Cloud MT answers its health call: the live line it is slow on keeps it answering");
    co_return;
  }
  health->live_line_unanswered();
  if (!health->start_watch()) co_return;
  co_await watch_service(std::move(cloud), std::move(health), std::move(args));
}

// Cancels its token when it goes.
struct EndsWait {
  runtime::CancellationToken token;
  // The line waits for the service while the handle is held.
  std::shared_ptr<void> waits;
  ~EndsWait() { token.cancel(); }
};

// A live line this computer translated once the service's live-line time ran out: a slow answer
// is an answer, so the service counts as not answering only once its health call, too, went
// unanswered by the time such a line waits on the page (kUnansweredTime from the line's ask);
// then the watch asks it with that call until it answers. One such check at a time.
boost::asio::awaitable<void> check_late_answer(std::shared_ptr<CloudTranslator> cloud,
                                               std::shared_ptr<ServiceHealth> health, CloudArgs args) {
  if (!health->start_check()) co_return;
  struct Ends {
    ServiceHealth* health;
    ~Ends() { health->check_ended(); }
  } ends{health.get()};
  const std::optional<bool> asked = co_await cloud->health_answers(kHealthCheckTime);
  if (asked && *asked) {
    log::info("Cloud MT answers its health call: a live line it was slow on keeps it answering");
    co_return;
  }
  health->live_line_unanswered();
  if (!health->start_watch()) co_return;
  co_await watch_service(std::move(cloud), std::move(health), std::move(args), true);
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<void>> watch_unanswered(std::shared_ptr<ServiceHealth> health,
                                                               std::shared_ptr<CloudTranslator> cloud, CloudArgs args) {
  if (!health || !cloud) co_return nullptr;
  auto ends = std::make_shared<EndsWait>();
  ends->waits = health->line_waits();
  auto exec = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(exec, unanswered_after(std::move(cloud), std::move(health), std::move(args), ends->token),
                        boost::asio::detached);
  co_return ends;
}

boost::asio::awaitable<void> watch_until_answered(std::shared_ptr<ServiceHealth> health,
                                                  std::shared_ptr<CloudTranslator> cloud, CloudArgs args) {
  if (!health || !cloud || !health->start_watch()) co_return;
  auto exec = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(exec, watch_service(std::move(cloud), std::move(health), std::move(args)),
                        boost::asio::detached);
}

std::string_view name_of(MtMode mode) noexcept {
  switch (mode) {
    case MtMode::Local: return "Local";
    case MtMode::Cloud: return "Cloud";
    case MtMode::Hybrid: return "Hybrid";
    case MtMode::CloudFirst: return "CloudFirst";
  }
  return "Cloud";
}

std::string_view name_of(FallbackReason reason) noexcept {
  switch (reason) {
    case FallbackReason::ServiceUnavailable: return "ServiceUnavailable";
    case FallbackReason::Timeout: return "Timeout";
    case FallbackReason::CircuitOpen: return "CircuitOpen";
    case FallbackReason::RateLimited: return "RateLimited";
    case FallbackReason::NetworkError: return "NetworkError";
    case FallbackReason::QuotaExhausted: return "QuotaExhausted";
    case FallbackReason::UserForced: return "UserForced";
  }
  return "NetworkError";
}

std::string_view description_of(FallbackReason reason) noexcept {
  switch (reason) {
    case FallbackReason::ServiceUnavailable: return "Cloud service unavailable";
    case FallbackReason::Timeout: return "Request timed out";
    case FallbackReason::CircuitOpen: return "Cloud service temporarily unavailable";
    case FallbackReason::RateLimited: return "Rate limit exceeded";
    case FallbackReason::NetworkError: return "Network connection issue";
    case FallbackReason::QuotaExhausted: return "Translation quota exhausted";
    case FallbackReason::UserForced: return "Local mode enabled";
  }
  return "Network connection issue";
}

std::string_view event_word(FallbackReason reason) noexcept {
  switch (reason) {
    case FallbackReason::ServiceUnavailable: return "service_unavailable";
    case FallbackReason::Timeout: return "timeout";
    case FallbackReason::CircuitOpen: return "circuit_open";
    case FallbackReason::RateLimited: return "rate_limited";
    case FallbackReason::NetworkError: return "network_error";
    case FallbackReason::QuotaExhausted: return "quota_exhausted";
    case FallbackReason::UserForced: return "user_forced";
  }
  return "network_error";
}

std::optional<FallbackReason> fallback_reason_for(const CloudMtError& error) noexcept {
  switch (error.kind) {
    case Kind::RequestFailed:
    case Kind::ApiError:
    case Kind::InvalidResponse:
    case Kind::NotAuthenticated: return FallbackReason::NetworkError;
    case Kind::TokenBudgetExceeded:
    case Kind::QuotaExceeded: return FallbackReason::QuotaExhausted;
    case Kind::Timeout: return FallbackReason::Timeout;
    case Kind::RateLimited: return FallbackReason::RateLimited;
    case Kind::ServiceUnavailable: return FallbackReason::ServiceUnavailable;
    case Kind::Refused:
      if (error.number == 503 || error.number == 404) return FallbackReason::ServiceUnavailable;
      return std::nullopt;
  }
  return FallbackReason::NetworkError;
}

MtRouter::MtRouter(HybridConfig config, RouterDeps deps)
    : time_(deps.time ? std::move(deps.time) : host::system_time()),
      apple_(std::move(deps.apple)),
      os_major_(std::move(deps.os_major)),
      blocking_(deps.blocking),
      cloud_(std::move(deps.cloud)),
      health_(deps.health ? std::move(deps.health) : std::make_shared<ServiceHealth>(time_)),
      http_breaker_(health_->http_breaker()),
      ws_breaker_(kWebSocketBreaker, time_),
      hybrid_(config),
      mode_since_(time_->monotonic()) {}

MtRouter::~MtRouter() = default;

// ---- translation ------------------------------------------------------------------------------

boost::asio::awaitable<Outcome> MtRouter::translate(TranslationRequest request) {
  const std::string target = request.target;
  const std::string source_text = request.text;
  // A line already in its target language is given back, not translated: nothing to be sure of.
  const bool same_language = lang::same_language(request.source, target);
  Outcome routed = co_await translate_routed(std::move(request));
  // A translation that says a phrase over and over, where its source does not, is no meaning: the
  // line stands untranslated, saying why, whichever translator gave it.
  if (routed && text::repeats_more_than_source(source_text, routed->text)) {
    log::warn("Translation ({}) repeated a phrase {} times in a row, its source at most {}: not taken",
              routed->processing_mode, text::most_repeats_in_a_row(routed->text),
              text::most_repeats_in_a_row(source_text));
    co_return std::unexpected(MtError(MtError::Kind::RepeatedItself));
  }
  // How sure: the translator's own figure, held to what the two texts say. A translation its
  // translator does not stand behind is not shown as one: the line shows what was heard, saying so.
  if (routed && !same_language) {
    const float from_texts = text::text_sureness(source_text, routed->text);
    routed->confidence_method =
        std::string(routed->confidence ? text::kSurenessMethod : text::kTextSurenessMethod);
    routed->confidence = std::min(routed->confidence.value_or(1.0F), from_texts);
    if (!text::is_blank(routed->text) && *routed->confidence < text::kSureEnough) {
      log::warn("Translation ({}) not stood behind: confidence {:.2f}", routed->processing_mode, *routed->confidence);
      // Made here because the service did not answer in time: its answer may come and be surer.
      const bool service_silent = routed->fallback_reason && !routed->pair_declined &&
                                  *routed->fallback_reason != FallbackReason::UserForced &&
                                  *routed->fallback_reason != FallbackReason::QuotaExhausted;
      co_return std::unexpected(
          MtError(MtError::Kind::NotSure, service_silent ? std::string(kNotSureHereText) : std::string()));
    }
  }
  if (routed && lang::script_of_code(target) == lang::ZhScript::Simplified &&
      zh_script::detect_script(routed->text) != zh_script::Detected::Simplified) {
    routed->text = zh_script::convert_han(std::move(routed->text), zh_script::process_converters().to_simplified);
  }
  co_return routed;
}

boost::asio::awaitable<Outcome> MtRouter::translate_routed(TranslationRequest request) {
  const Duration start = time_->monotonic();
  if (use_apple_.load()) {
    Outcome apple = co_await translate_apple(std::move(request));
    if (apple) apple->latency_ms = whole_ms(time_->monotonic() - start);
    co_return apple;
  }

  update_mode();
  const MtMode routed_mode = mode();
  Outcome out = std::unexpected(MtError(MtError::Kind::LocalNotInitialized));
  switch (routed_mode) {
    case MtMode::Local: {
      if (auto local = local_snapshot()) {
        Outcome got = co_await translate_local(local, std::move(request));
        out = std::move(got);
      }
      break;
    }
    case MtMode::Cloud: {
      Outcome got = co_await translate_http(std::move(request));
      out = std::move(got);
      break;
    }
    case MtMode::Hybrid: {
      if (auto local = local_snapshot()) {
        Outcome got = co_await translate_local(local, std::move(request));
        out = std::move(got);
      } else {
        Outcome got = co_await translate_http(std::move(request));
        out = std::move(got);
      }
      break;
    }
    case MtMode::CloudFirst: {
      // An on-device service that holds no model yet (none installed so far) has nothing to fall
      // back to: the cloud alone, as in Cloud, its failure reported as it is.
      bool service_without_model = false;
      {
        std::shared_lock lock(parts_lock_);
        service_without_model = local_ != nullptr;
      }
      if (service_without_model && !local_loaded()) {
        Outcome got = co_await translate_http(std::move(request));
        out = std::move(got);
        break;
      }
      Outcome got = co_await translate_cloud(std::move(request));
      out = std::move(got);
      if (out && out->fallback_reason) out->fallback_used = true;
      break;
    }
  }
  if (!out) co_return out;
  out->latency_ms = whole_ms(time_->monotonic() - start);
  count(*out);
  co_return out;
}

boost::asio::awaitable<Outcome> MtRouter::translate_local(const std::shared_ptr<LocalTranslator>& local,
                                                          TranslationRequest request) {
  auto got = co_await local->translate_scored(with_terms(request.text, request.hotwords), std::move(request.source),
                                              std::move(request.target));
  if (!got) {
    std::string text = got.error().text();
    log::error("Local MT failed: {}", text);
    co_return std::unexpected(MtError(MtError::Kind::LocalMt, std::move(text)));
  }
  co_return local_result(std::move(*got));
}

CloudArgs MtRouter::cloud_args(const TranslationRequest& request) {
  CloudArgs args;
  args.text = request.text;
  args.source_hint = request.source;
  args.target = request.target;
  args.domain = request.domain;
  args.hotwords = request.hotwords;
  args.kind = request.kind;
  args.modality = request.modality;
  args.collection_metadata = request.collection_metadata;
  return args;
}

TranslationResult MtRouter::cloud_result(RouterCloudAnswer answer, const CloudTranslator& cloud) const {
  TranslationResult r;
  r.tokens = cloud.estimate_tokens(answer.text);
  r.text = std::move(answer.text);
  r.processing_mode = answer.processing_mode ? std::move(*answer.processing_mode) : std::string("cloud");
  r.domain_used = std::move(answer.domain_used);
  r.detected_source = std::move(answer.detected_source);
  r.confidence = answer.confidence;
  r.cloud = true;
  return r;
}

boost::asio::awaitable<Outcome> MtRouter::translate_http(TranslationRequest request) {
  auto cloud = cloud_snapshot();
  if (!cloud) co_return std::unexpected(MtError(MtError::Kind::CloudMt, CloudMtError(Kind::ServiceUnavailable).text()));
  // A live line waits for the service alone here: left unanswered in a line's time, it tells that
  // the service is not answering.
  std::expected<RouterCloudAnswer, CloudMtError> got = std::unexpected(CloudMtError(Kind::ServiceUnavailable));
  if (auto refusal = health_->refusal_of(request.text, request.source, request.target)) {
    log::info("Cloud MT refused this text before: not asking it again");
    got = std::unexpected(std::move(*refusal));
  } else {
    std::shared_ptr<void> watch;
    if (request.live) watch = co_await watch_unanswered(health_, cloud, cloud_args(request));
    CloudArgs args = cloud_args(request);
    args.single_try = !health_->answering();
    got = co_await cloud->translate_for_router(std::move(args));
    watch.reset();
    if (!got && refused_text(got.error())) health_->refused(request.text, request.source, request.target, got.error());
  }
  if (got || answered_by_service(got.error())) {
    health_->answered();
  } else if (unreachable_failure(got.error())) {
    health_->unreachable();
    co_await keep_watch(request);
  }
  if (!got) co_return std::unexpected(MtError(MtError::Kind::CloudMt, got.error().text()));
  co_return cloud_result(std::move(*got), *cloud);
}

boost::asio::awaitable<Outcome> MtRouter::translate_cloud(TranslationRequest request) {
  const bool live_here = request.live && local_translates(request);
  // The service left a live line unanswered lately: this line is translated here at once, while
  // the watch asks the service whether it answers again.
  if (live_here && health_->holds_live_lines()) {
    log::info("Cloud MT has left a live line unanswered, translating this one on this computer");
    co_await keep_watch(request);
    Outcome fallback = co_await fallback_to_local(std::move(request), FallbackReason::CircuitOpen);
    co_return fallback;
  }
  if (!http_breaker_.allow_request()) {
    if (!local_translates(request)) {
      // Nothing here translates the pair: the line waits for the service, as one it could not reach.
      log::warn("HTTP circuit breaker open and nothing here translates the pair: the line waits for the service");
      co_return std::unexpected(MtError(MtError::Kind::CloudMt, CloudMtError(Kind::ServiceUnavailable).text()));
    }
    log::warn("HTTP circuit breaker open, attempting local fallback");
    Outcome fallback = co_await fallback_to_local(std::move(request), FallbackReason::CircuitOpen);
    co_return fallback;
  }
  auto cloud = cloud_snapshot();
  std::expected<RouterCloudAnswer, CloudMtError> got = std::unexpected(CloudMtError(Kind::ServiceUnavailable));
  std::optional<CloudMtError> refusal = health_->refusal_of(request.text, request.source, request.target);
  if (refusal) {
    // Asked again, the service gives the same answer: the text is not sent to it again.
    log::info("Cloud MT refused this text before: not asking it again");
    got = std::unexpected(std::move(*refusal));
  } else if (cloud) {
    CloudArgs args = cloud_args(request);
    args.single_try = !health_->answering();
    // With this computer translating the pair, an unreachable service is not asked again, and a
    // live line waits for the cloud only as long as it is of use.
    const bool here = local_translates(request);
    if (here) {
      args.fallback_ready = true;
      if (request.live) args.time_limit = kLiveCloudTime;
    }
    // A live line with no translator here waits for the service alone: left unanswered in a
    // line's time, it tells that the service is not answering.
    std::shared_ptr<void> watch;
    if (request.live && !here) watch = co_await watch_unanswered(health_, cloud, cloud_args(request));
    auto answered = co_await cloud->translate_for_router(std::move(args));
    watch.reset();
    got = std::move(answered);
    if (!got && refused_text(got.error())) health_->refused(request.text, request.source, request.target, got.error());
  }
  if (got) {
    http_breaker_.record_success();
    health_->answered();
    co_return cloud_result(std::move(*got), *cloud);
  }
  const CloudMtError& error = got.error();
  if (answered_by_service(error)) {
    health_->answered();
  } else if (error.kind == Kind::Timeout && live_here) {
    // Late is not silent: the line is translated here, and the service counts as not answering
    // only once its health call, too, goes unanswered.
    auto exec = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(exec, check_late_answer(cloud, health_, cloud_args(request)), boost::asio::detached);
  } else if (unreachable_failure(error)) {
    health_->unreachable();
    co_await keep_watch(request);
  }
  // A pair the service has no model for is its answer, not its failure: it must not keep
  // the pairs it does translate away from it.
  const bool pair_refused = error.kind == Kind::ApiError && names_unsupported_pair(error.detail);
  if (error.kind != Kind::QuotaExceeded && error.kind != Kind::Refused && !pair_refused && !refused_text(error))
    http_breaker_.record_failure();
  const std::optional<FallbackReason> reason = fallback_reason_for(error);
  if (!reason) co_return std::unexpected(MtError(MtError::Kind::CloudMt, error.text()));
  std::string message = error.text();
  log::warn("HTTP Cloud MT failed ({}), checking fallback policy", loggable(error));
  // Nothing here translates the pair: the line waits for the service, and says why it does (this
  // computer's "no model for the pair" would tell a served pair as one nobody translates).
  if (unreachable_failure(error) && !local_translates(request)) {
    log::info("Cloud MT cannot be reached and nothing here translates the pair: the line waits for the service");
    co_return std::unexpected(MtError(MtError::Kind::CloudMt, std::move(message)));
  }
  Outcome handled = co_await on_cloud_error(std::move(request), *reason, std::move(message));
  if (handled && pair_refused) handled->pair_declined = true;
  co_return handled;
}

boost::asio::awaitable<void> MtRouter::keep_watch(const TranslationRequest& request) {
  auto cloud = cloud_snapshot();
  CloudArgs args = cloud_args(request);
  co_await watch_until_answered(health_, std::move(cloud), std::move(args));
}

boost::asio::awaitable<Outcome> MtRouter::on_cloud_error(TranslationRequest request, FallbackReason reason,
                                                         std::string message) {
  // A live line the cloud left unanswered in its time is translated here when this computer
  // translates its pair: waiting longer leaves the player without the line.
  if (reason == FallbackReason::Timeout && request.live && local_translates(request)) {
    log::info("Cloud MT gave no answer in a live line's time, translating it on this computer");
    Outcome fallback = co_await fallback_to_local(std::move(request), reason);
    co_return fallback;
  }
  if (reason == FallbackReason::Timeout || reason == FallbackReason::RateLimited) {
    log::info("Cloud MT temporary error ({}), not falling back to local", name_of(reason));
    co_return std::unexpected(
        MtError(MtError::Kind::CloudMt, fmt::format("{}: {}", description_of(reason), message)));
  }
  Outcome fallback = co_await fallback_to_local(std::move(request), reason);
  if (!fallback && reason == FallbackReason::QuotaExhausted) {
    co_return std::unexpected(MtError(MtError::Kind::QuotaExhausted, fmt::format("Translation quota exhausted {}",
                                                                                  kQuotaMarker)));
  }
  co_return fallback;
}

boost::asio::awaitable<Outcome> MtRouter::fallback_to_local(TranslationRequest request, FallbackReason reason) {
  auto local = local_snapshot();
  if (!local) {
    log::warn("Local MT not available for fallback");
    co_return std::unexpected(MtError(MtError::Kind::LocalFallbackUnavailable, "Local MT not initialized"));
  }
  auto got = co_await local->translate_scored(with_terms(request.text, request.hotwords), std::move(request.source),
                                              std::move(request.target));
  if (!got) {
    std::string text = got.error().text();
    log::error("Local MT fallback failed: {}", text);
    co_return std::unexpected(MtError(MtError::Kind::LocalMt, std::move(text)));
  }
  log::info("Fallback to local MT successful (reason: {})", name_of(reason));
  TranslationResult r = local_result(std::move(*got));
  r.fallback_reason = reason;
  co_return r;
}

boost::asio::awaitable<Outcome> MtRouter::translate_apple(TranslationRequest request) {
  auto success = [](std::string text) {
    TranslationResult r;
    r.text = std::move(text);
    r.processing_mode = "apple-offline";
    return r;
  };
  if (request.source == request.target) co_return success(std::move(request.text));

  // The texts cross the bridge as C strings: a NUL inside is refused here, not escaped.
  if (request.text.find('\0') != std::string::npos) {
    std::string text = AppleTranslationError(AppleTranslationError::Kind::EncodeRequest).text();
    log::error("Apple offline MT failed: {}", text);
    co_return std::unexpected(MtError(MtError::Kind::LocalMt, std::move(text)));
  }
  const std::string batch = apple::write_string_array({request.text});
  auto call = [bridge = apple_, source = request.source, target = request.target, batch] {
    return apple_translation::translate_batch(source, target, batch, bridge);
  };
  std::expected<std::vector<std::string>, AppleTranslationError> got =
      std::unexpected(AppleTranslationError(AppleTranslationError::Kind::NotAvailable));
  runtime::Runtime* pool = blocking_ ? blocking_ : host::global();
  if (pool) {
    auto ran = co_await runtime::run_blocking(*pool, std::move(call), std::chrono::milliseconds(kAppleCallBound),
                                          "apple-mt blocking task");
    if (!ran) {
      std::string text = ran.error().kind == runtime::BlockingFailure::Panicked ? "apple-mt blocking task panicked"
                                                                            : std::move(ran.error().message);
      log::error("Apple offline MT failed: {}", text);
      co_return std::unexpected(MtError(MtError::Kind::LocalMt, std::move(text)));
    }
    got = std::move(*ran);
  } else {
    got = call();
  }
  if (!got) {
    std::string text = got.error().text();
    log::error("Apple offline MT failed: {}", text);
    co_return std::unexpected(MtError(MtError::Kind::LocalMt, std::move(text)));
  }
  // One text per batch: the last element is its translation; an empty reply is an empty one.
  std::string translated = got->empty() ? std::string() : std::move(got->back());
  if (text::trim_white_space(translated).empty() && !text::trim_white_space(request.text).empty()) {
    log::error("Apple offline MT returned empty translation for non-empty input ({}->{})", request.source,
               request.target);
    co_return std::unexpected(MtError(MtError::Kind::LocalMt, "Apple offline MT returned empty translation"));
  }
  co_return success(std::move(translated));
}

void MtRouter::count(const TranslationResult& result) {
  std::lock_guard lock(stats_lock_);
  stats_.total_requests += 1;
  stats_.total_latency_ms += result.latency_ms;
  if (result.cloud) {
    stats_.cloud_requests += 1;
    if (result.tokens) stats_.cloud_tokens += *result.tokens;
  } else {
    stats_.local_requests += 1;
  }
}

// ---- mode -------------------------------------------------------------------------------------

void MtRouter::update_mode() {
  const MtMode current = mode();
  if (current == MtMode::Cloud || current == MtMode::CloudFirst) return;

  ResourceSampler sampler;
  {
    std::shared_lock lock(parts_lock_);
    sampler = resource_monitor_;
  }
  bool pressure = false;
  if (sampler) {
    const ResourceSample sample = sampler().value_or(ResourceSample{});
    const std::uint64_t free_mb =
        sample.total_memory_mb > sample.used_memory_mb ? sample.total_memory_mb - sample.used_memory_mb : 0;
    pressure = sample.load_a > hybrid_.max_load_a || free_mb < hybrid_.min_free_memory ||
               sample.load_b > hybrid_.max_load_b;
  }
  const MtMode desired = !pressure && local_loaded() ? MtMode::Local : MtMode::Cloud;
  if (desired == current) return;

  bool switched = false;
  {
    std::lock_guard lock(mode_lock_);
    const Duration now = time_->monotonic();
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - mode_since_);
    if (mode_ != desired && since.count() >= 0 &&
        static_cast<std::uint64_t>(since.count()) >= hybrid_.min_switch_secs) {
      log::info("Switching MT mode: {} -> {}", name_of(mode_), name_of(desired));
      mode_ = desired;
      mode_since_ = now;
      switched = true;
    }
  }
  if (switched) {
    std::lock_guard lock(stats_lock_);
    stats_.mode_switches += 1;
  }
}

MtMode MtRouter::mode() const {
  std::lock_guard lock(mode_lock_);
  return mode_;
}

void MtRouter::set_mode(MtMode mode) {
  std::lock_guard lock(mode_lock_);
  mode_ = mode;
  mode_since_ = time_->monotonic();
}

bool MtRouter::use_apple_translation() {
  const std::optional<int> major = os_major_ ? os_major_() : std::nullopt;
  if (!major || *major < 26 || !apple_translation::available(apple_)) return false;
  use_apple_.store(true);
  set_mode(MtMode::Local);
  log::info("MT uses on-device Apple Translation (offline, Option A)");
  return true;
}

bool MtRouter::uses_apple() const { return use_apple_.load(); }

// ---- switches, status, parts ------------------------------------------------------------------

void MtRouter::set_websocket_enabled(bool enabled) {
  websocket_enabled_.store(enabled);
  log::info("WebSocket MT enabled: {}", enabled);
}

bool MtRouter::websocket_enabled() const { return websocket_enabled_.load(); }

OfflineStatus MtRouter::offline_status() const {
  OfflineStatus status;
  const auto monitor = network_monitor();
  if (monitor && (monitor->force_offline() || !monitor->online())) {
    status.reason = ops::records::OfflineReason::NetworkUnavailable;
  } else if (http_breaker_.snapshot().circuit == Circuit::Open) {
    status.reason = ops::records::OfflineReason::CircuitBreakerOpen;
  } else {
    return status;
  }
  status.is_offline = true;
  status.local_mt_ready = local_loaded();
  status.level = status.local_mt_ready ? ops::records::OfflineLevel::Full : ops::records::OfflineLevel::TranscriptionOnly;
  return status;
}

std::shared_ptr<LocalTranslator> MtRouter::local_snapshot() const {
  std::shared_ptr<LocalTranslator> local;
  {
    std::shared_lock lock(parts_lock_);
    local = local_;
  }
  // Asked at every translation: a model installed since the router was built serves from now on.
  if (local && !local->ready()) return nullptr;
  return local;
}

std::shared_ptr<CloudTranslator> MtRouter::cloud_snapshot() const {
  std::shared_lock lock(parts_lock_);
  return cloud_;
}

void MtRouter::set_local(std::shared_ptr<LocalTranslator> local) {
  std::unique_lock lock(parts_lock_);
  local_ = std::move(local);
}

bool MtRouter::local_loaded() const { return local_snapshot() != nullptr; }

bool MtRouter::local_translates(const TranslationRequest& request) const {
  const auto local = local_snapshot();
  return local && local->translates(request.source, request.target);
}

void MtRouter::set_cloud(std::shared_ptr<CloudTranslator> cloud) {
  std::unique_lock lock(parts_lock_);
  cloud_ = std::move(cloud);
}

std::shared_ptr<CloudTranslator> MtRouter::cloud() const { return cloud_snapshot(); }

void MtRouter::set_resource_monitor(ResourceSampler sampler) {
  std::unique_lock lock(parts_lock_);
  resource_monitor_ = std::move(sampler);
}

void MtRouter::set_network_monitor(std::shared_ptr<host::NetworkMonitor> monitor) {
  std::unique_lock lock(parts_lock_);
  network_monitor_ = std::move(monitor);
}

std::shared_ptr<host::NetworkMonitor> MtRouter::network_monitor() const {
  std::shared_lock lock(parts_lock_);
  return network_monitor_;
}

void MtRouter::set_websocket(std::shared_ptr<ws::MtWebSocket> client) {
  std::unique_lock lock(parts_lock_);
  websocket_ = std::move(client);
}

std::shared_ptr<ws::MtWebSocket> MtRouter::websocket() const {
  std::shared_lock lock(parts_lock_);
  return websocket_;
}

RouterStats MtRouter::stats() const {
  std::lock_guard lock(stats_lock_);
  return stats_;
}

}  // namespace kavrel::mt
