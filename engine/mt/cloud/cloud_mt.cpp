/*
 * Sends texts to a cloud translation service over HTTP and turns each answer into a
 * CloudTranslation or a CloudMtError. translate() is the outer layer: it checks connectivity, the
 * quota hold and the text's length, then repeats request() with growing waits while the error is
 * worth another try. request() picks the platform route or the main one; on the main one it
 * fetches a token, posts the normalized text and hands the response to main_answer(), which sorts
 * the statuses and cleans the text. The quota hold and the record of language pairs are updated in
 * translate(), from the final outcome.
 */
#include "engine/mt/cloud/cloud_mt.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/endpoints/endpoints.h"
#include "core/http/api_headers.h"
#include "core/http/upgrade_required.h"
#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/text/white_space.h"
#include "engine/auth/sign_in.h"
#include "engine/auth/token_source.h"
#include "engine/host/network_monitor.h"
#include "engine/host/runtime_handle.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/cloud_text.h"
#include "engine/mt/quota_hold.h"
#include "engine/mt/send_error.h"

namespace kavrel::mt::cloud {

namespace {

using log::Redacted;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Takes the place of a missing source, so token_source_ is never null and a main-route request
// without a sign-in ends as NotAuthenticated.
class NoTokenSource final : public TokenSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return std::nullopt; }
  void token_refused() override {}
};

// Adapts the host's token source to this interface; a token the service refused is invalidated at
// its origin.
class HostTokens final : public TokenSource {
 public:
  explicit HostTokens(std::shared_ptr<auth::HostTokenSource> source) : source_(std::move(source)) {}
  boost::asio::awaitable<std::optional<std::string>> access_token() override {
    auto token = co_await source_->access_token();
    co_return token;
  }
  void token_refused() override { source_->invalidate(); }

 private:
  std::shared_ptr<auth::HostTokenSource> source_;
};

std::uint32_t saturate_u32(std::uint64_t v) { return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v); }

// A non-negative number rounded half away from zero, saturated to u32; negative gives 0.
std::uint32_t round_to_u32(double v) {
  // Written as a negation so that NaN also gives 0. The upper bound is tested before the cast,
  // because converting a double that does not fit the integer type is undefined. 2.5 gives 3.
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(kU32Max)) return kU32Max;
  return static_cast<std::uint32_t>(r);
}

// Drops every trailing character of ".!?。！？".
std::string_view without_end_marks(std::string_view s) {
  // One pass tries the marks in list order, so passes repeat until one cuts nothing: "Ja.!" loses
  // "!" in the first pass and "." in the second. Whole UTF-8 sequences are compared, so no
  // character is split.
  for (;;) {
    bool cut = false;
    for (std::string_view mark : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"}) {
      if (s.size() >= mark.size() && s.substr(s.size() - mark.size()) == mark) {
        s.remove_suffix(mark.size());
        cut = true;
      }
    }
    if (!cut) return s;
  }
}

// The code the service gives a text its model ran on and could not translate: asked again, it
// gives the same answer, so the request is not repeated.
constexpr std::string_view kTranslationFailedCode = "TRANSLATION_FAILED";

// Decides whether translate() may send the same request again. Kinds not listed, such as
// NotAuthenticated, QuotaExceeded and InvalidResponse, go back to the caller at once.
bool retryable(const CloudMtError& e) {
  using K = CloudMtError::Kind;
  switch (e.kind) {
    case K::RequestFailed:
    case K::Timeout:
    case K::ServiceUnavailable: return true;
    case K::ApiError:
      // For a status without a case of its own, main_answer() starts the detail with the status
      // text, so a leading '4' marks a request the service refused and would refuse again. Other
      // details are retried unless they carry the code above.
      return e.detail.empty() || (e.detail.front() != '4' && e.detail.find(kTranslationFailedCode) == std::string::npos);
    default: return false;
  }
}

network::Request post(std::string url, std::string body, std::string_view token, std::chrono::milliseconds timeout) {
  network::Request r;
  r.method = "POST";
  r.url = std::move(url);
  // This must read the body before it is moved into the request below. A request without a body
  // gets no Content-Type.
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  r.body = std::move(body);
  r.timeout = timeout;
  return r;
}

}  // namespace

std::shared_ptr<TokenSource> no_token_source() {
  static const auto none = std::make_shared<NoTokenSource>();
  return none;
}

std::shared_ptr<TokenSource> host_token_source(std::shared_ptr<auth::HostTokenSource> source) {
  if (!source) return no_token_source();
  return std::make_shared<HostTokens>(std::move(source));
}

// Derives the platform route from the main one: a path ending in "/v1/translate/" loses the slash
// and becomes "/v1/platform/translate". A URL that does not end in "/translate" is not used at
// all; the host's API base takes its place.
std::string platform_url(std::string_view translate_url) {
  while (!translate_url.empty() && translate_url.back() == '/') translate_url.remove_suffix(1);
  constexpr std::string_view kTranslate = "/translate";
  if (translate_url.ends_with(kTranslate)) {
    translate_url.remove_suffix(kTranslate.size());
    return std::string(translate_url) + "/platform/translate";
  }
  return host::api_base() + "/api/v1/platform/translate";
}

// ---- construction ----

CloudMt::CloudMt(CloudMtOptions options, network::Client http)
    : options_(std::move(options)), http_(std::move(http)) {
  // Fills what the caller left unset, so the methods below use the clock, the quota hold, the pair
  // record and the credential callback without a check. The runtime, the network monitor and the
  // round-trip callback may stay empty and are tested where they are used.
  if (!options_.time) options_.time = host::system_time();
  if (!options_.quota_hold) options_.quota_hold = QuotaHold::global();
  if (!options_.platform_refusal) options_.platform_refusal = PlatformRefusal::global();
  if (!options_.service_pairs) options_.service_pairs = ServicePairs::global();
  if (!options_.credential_kind) options_.credential_kind = [] { return auth::service().credential_kind(); };
  if (!options_.account_refused)
    options_.account_refused = [](const std::string& code) { auth::service().report_balance_used_up(code); };
  token_source_ = options_.token_source ? options_.token_source : no_token_source();
  pending_ = std::make_shared<PendingUpgrades>(options_.time);
  ceiling_ = TokenCeiling{options_.token_ceiling, 0, options_.token_ceiling};
}

std::expected<std::shared_ptr<CloudMt>, std::string> CloudMt::create(CloudMtOptions options) {
  using namespace std::chrono_literals;
  // The builder is copied, so the caller's own stays without these headers and this timeout. The
  // 30 s belong to the client; each request also carries its own limit from attempt_timeout().
  network::ClientBuilder builder = options.http ? *options.http : network::client_builder();
  builder.default_headers(http::api_headers()).timeout(30s);
  auto http = builder.build();
  if (!http) return std::unexpected("Failed to create HTTP client: " + http.error().message);
  return std::shared_ptr<CloudMt>(new CloudMt(std::move(options), std::move(*http)));
}

std::expected<std::shared_ptr<CloudMt>, std::string> CloudMt::new_http_client() {
  // The null source becomes no_token_source(), so the main route answers NotAuthenticated until
  // set_token_source() gives a real one.
  return with_token_source(nullptr);
}

std::expected<std::shared_ptr<CloudMt>, std::string> CloudMt::with_token_source(std::shared_ptr<TokenSource> source) {
  const SdkEndpoints endpoints = host::endpoints();
  CloudMtOptions options;
  options.translate_url = endpoint::translate_url(endpoints, "");
  options.health_url = endpoints.api_base + "/api/health";
  options.token_source = std::move(source);
  return create(std::move(options));
}

void CloudMt::set_token_source(std::shared_ptr<TokenSource> source) {
  std::lock_guard lock(token_source_m_);
  token_source_ = source ? std::move(source) : no_token_source();
}

std::shared_ptr<TokenSource> CloudMt::token_source() const {
  std::lock_guard lock(token_source_m_);
  // Returns a shared copy: a request under way keeps the source it started with when
  // set_token_source() swaps it, and no lock is held while a token is awaited.
  return token_source_;
}

TokenCeiling CloudMt::token_ceiling() const {
  std::lock_guard lock(ceiling_m_);
  return ceiling_;
}

void CloudMt::add_tokens(std::uint32_t tokens) {
  std::lock_guard lock(ceiling_m_);
  // The sum is made in 64 bits and then capped; in 32 bits it could wrap to a small count.
  ceiling_.used = saturate_u32(std::uint64_t{ceiling_.used} + tokens);
}

bool CloudMt::offline() const {
  const auto& monitor = options_.network_monitor;
  // Without a monitor the client counts as online.
  return monitor && (monitor->force_offline() || !monitor->online());
}

bool CloudMt::platform_route_chosen() const {
  // A route fixed in the options wins. Otherwise the credential kind is asked on each call, so a
  // change of credentials takes effect from the next attempt.
  if (options_.platform_route) return *options_.platform_route;
  return options_.credential_kind() == auth::CredentialKind::ApiKey;
}

std::chrono::milliseconds CloudMt::attempt_timeout(const CloudArgs& args) const {
  // The caller's limit can shorten an attempt but not lengthen it: with a request timeout of 10 s,
  // limits of 4 s and 20 s give 4 s and 10 s.
  return args.time_limit ? std::min(options_.request_timeout, *args.time_limit) : options_.request_timeout;
}

std::uint32_t CloudMt::elapsed_ms(std::chrono::milliseconds since) const {
  const auto now = options_.time->monotonic();
  // A clock that reads earlier than the start gives 0; the negative difference would otherwise
  // turn into a huge unsigned number.
  if (now < since) return 0;
  return saturate_u32(static_cast<std::uint64_t>((now - since).count()));
}

boost::asio::awaitable<std::expected<http::Response, network::HttpError>> CloudMt::send(network::Request request) {
  // The runtime of the options comes first, then the host's global one. With neither, the caller
  // gets an ordinary Build error instead of a null dereference.
  runtime::Runtime* rt = options_.runtime ? options_.runtime : host::global();
  if (!rt) {
    co_return std::unexpected(
        network::HttpError{network::HttpErrorKind::Build, "no runtime to send the request on", std::nullopt});
  }
  auto answer = co_await http_.send_async(*rt, std::move(request));
  co_return answer;
}

boost::asio::awaitable<std::optional<std::string>> CloudMt::access_token() {
  // The platform route does not use this token source, so there is no token to give.
  if (platform_route_chosen()) co_return std::nullopt;
  auto source = token_source();
  auto token = co_await source->access_token();
  co_return token;
}

std::uint32_t CloudMt::estimate_tokens(std::string_view text) const { return cloud::estimate_tokens(text); }

// ---- one translation with checks and retries ----

boost::asio::awaitable<std::expected<CloudTranslation, CloudMtError>> CloudMt::translate(CloudArgs args) {
  // Connectivity is tested before the text, so a blank text gives ServiceUnavailable while offline
  // and an empty translation, without a request, while online.
  if (offline()) co_return std::unexpected(CloudMtError(CloudMtError::Kind::ServiceUnavailable));
  if (text::is_blank(args.text)) co_return CloudTranslation{};

  QuotaHold& hold = *options_.quota_hold;
  const auto modality = args.modality.kind;
  // Voice is always subject to the quota hold, typed text and OCR only while the hold says it
  // covers them. Any other modality goes to the service even while the hold is on.
  const bool gated = modality == CloudModality::Kind::Voice ||
                     (modality == CloudModality::Kind::Typed && hold.covers_typed()) ||
                     (modality == CloudModality::Kind::Ocr && hold.covers_ocr());
  if (gated && hold.check() == QuotaHold::Gate::Held) co_return std::unexpected(CloudMtError::quota_exceeded());

  // The ticket of an upgradable final is kept under the caller's whole text.
  const std::string full_text = args.text;
  const std::size_t count = char_count(args.text);
  if (count > kMaxCloudTextChars) {
    KLOG_WARN("[CLOUD-MT] Truncating text from {} to {} chars", count, kMaxCloudTextChars);
    args.text = std::string(first_chars(args.text, kMaxCloudTextChars));
  }

  // Taken after the cut, so it matches the text that is sent. It is also what gets counted when
  // the service reports no token figure.
  const std::uint32_t estimate = estimate_tokens(args.text);
  {
    std::lock_guard lock(ceiling_m_);
    if (saturate_u32(std::uint64_t{ceiling_.used} + estimate) > ceiling_.limit)
      KLOG_WARN("[CLOUD-MT] Local token estimate has passed its ceiling ({} used of {}). Not blocking — the server "
                "enforces the real quota.",
                ceiling_.used, ceiling_.limit);
  }

  const RetryPolicy& retry = options_.retry;
  // The wait grows after each retry up to the policy's maximum: an initial 500 ms, a multiplier of
  // 2 and a maximum of 3000 ms give 500, 1000, 2000, 3000.
  std::uint64_t wait = retry.initial_delay_ms;
  std::optional<CloudMtError> last;
  // A caller's time limit ends the attempts where it runs out; each attempt gets what is left.
  using std::chrono::milliseconds;
  const std::optional<milliseconds> until =
      args.time_limit ? std::optional(options_.time->monotonic() + *args.time_limit) : std::nullopt;
  // Without a time limit this gives 0, which does not mean that time has run out; both uses below
  // test `until` first.
  const auto left = [&] { return until ? std::max(milliseconds(0), *until - options_.time->monotonic()) : milliseconds(0); };
  std::uint32_t made = 0;
  for (std::uint32_t attempt = 0; attempt <= retry.max_retries; ++attempt) {
    if (attempt > 0) {
      // A wait that would use up the remaining time is not begun. The run ends here with the last
      // error, which is set because a retry follows a failed attempt.
      if (until && left() <= milliseconds(wait)) break;
      KLOG_INFO("[CLOUD-MT] Cloud MT retry attempt {}/{} after {}ms delay (last error: {})", attempt,
                retry.max_retries, wait, last ? loggable(*last) : std::string());
      co_await options_.time->sleep(milliseconds(wait));
      const double next = static_cast<double>(wait) * retry.backoff_multiplier;
      // Compared as doubles before the cast, so a large product is capped instead of overflowing
      // the integer.
      wait = next >= static_cast<double>(retry.max_delay_ms) ? retry.max_delay_ms : static_cast<std::uint64_t>(next);
    }
    // Each attempt gets what the earlier ones and the waits have left: with a limit of 5000 ms, a
    // first attempt of 2000 ms and a wait of 500 ms, the second has 2500 ms.
    if (until) args.time_limit = left();
    ++made;
    auto result = co_await request(args, estimate);
    if (result) {
      // A success shows that the allowance is available again, so the hold is lifted for later
      // calls, even when this text was not subject to it.
      hold.release("translation succeeded");
      CloudTranslation out = std::move(*result);
      // A request that left the language to the service is noted under the one it detected.
      const std::string_view from = lang::primary_subtag(args.source_hint) || !out.detected_source
                                        ? std::string_view(args.source_hint)
                                        : std::string_view(*out.detected_source);
      options_.service_pairs->note(options_.translate_url, from, args.target, ServicePairs::Answer::Translated);
      if (out.upgrade_ticket && args.kind.kind == RequestKind::Kind::UpgradableFinal)
        pending_->put(full_text, args.target, std::move(*out.upgrade_ticket));
      // Moving the ticket out leaves the optional engaged with an emptied value, so it is cleared.
      // Callers of translate() get no ticket in the result.
      out.upgrade_ticket.reset();
      co_return out;
    }
    CloudMtError error = std::move(result.error());
    KLOG_INFO("[CLOUD-MT] Cloud MT request failed (attempt {}): {}", attempt + 1, loggable(error));
    // A service that refuses the connection is not asked again while this computer can translate.
    const bool refused_with_fallback = args.fallback_ready && error.kind == CloudMtError::Kind::ServiceUnavailable;
    // ServiceUnavailable counts as retryable, so this test must come before the retry branch to
    // have any effect.
    if (refused_with_fallback) co_return std::unexpected(std::move(error));
    if (retryable(error) && !args.single_try) {
      last = std::move(error);
      continue;
    }
    // From here on, gated calls are refused at the top of translate() without a request, for as
    // long as the hold's check() answers Held.
    if (error.kind == CloudMtError::Kind::QuotaExceeded) hold.enter(error.window);
    // Recorded from the service's own wording, so that the pair record tells refused pairs from
    // those noted as translated above.
    if (error.kind == CloudMtError::Kind::ApiError && names_unsupported_pair(error.detail))
      options_.service_pairs->note(options_.translate_url, args.source_hint, args.target, ServicePairs::Answer::Refused);
    co_return std::unexpected(std::move(error));
  }
  // Counts the attempts made and not the policy's maximum, since the time limit may have ended the
  // loop early: three requests sent are two retries.
  const std::uint32_t retries = made > 0 ? made - 1 : 0;
  KLOG_INFO("[CLOUD-MT] Cloud MT failed after {} retries, last error: {}", retries, loggable(*last));
  // The last real error goes back, so the router can tell a service answering 5xx from one that
  // never answers; only a run that ended in time-outs is reported as Timeout with the retries made.
  if (last->kind == CloudMtError::Kind::Timeout) co_return std::unexpected(CloudMtError::timeout(retries));
  // `last` holds a value here: the loop runs at least once, and it is left this way only after a
  // retryable error was stored.
  co_return std::unexpected(std::move(*last));
}

// ---- the main route ----

boost::asio::awaitable<std::expected<CloudTranslation, CloudMtError>> CloudMt::request(CloudArgs args,
                                                                                       std::uint32_t estimated_tokens) {
  // The route is chosen anew for each attempt, and so is the token below, so a retry may use a
  // newer one than the attempt before it.
  if (platform_route_chosen()) {
    auto platform = co_await request_platform(std::move(args), estimated_tokens);
    co_return platform;
  }
  // Held for the whole request, so a 401 is reported to the source that issued the token even if
  // another one has been set meanwhile.
  auto source = token_source();
  const std::optional<std::string> token = co_await source->access_token();
  if (!token) co_return std::unexpected(CloudMtError(CloudMtError::Kind::NotAuthenticated));

  // The service gets this form; main_answer() needs it again to recognize an answer that merely
  // repeats the input.
  const std::string normalized = normalize_request_text(args.text);
  KLOG_INFO("[CLOUD-MT] request: raw={} normalized={} (detected_source_hint={}, target={}, hotwords={})",
            Redacted(args.text), Redacted(normalized), args.source_hint, args.target,
            args.hotwords ? args.hotwords->size() : 0);
  network::Request req = post(options_.translate_url, main_request_body(args, normalized, options_.model), *token,
                              attempt_timeout(args));
  // The clock starts after the token has arrived, so a slow sign-in does not count as network
  // latency.
  const auto start = options_.time->monotonic();
  auto sent = co_await send(std::move(req));
  if (!sent) co_return std::unexpected(classify_send_error(sent.error()));
  const std::uint32_t network_ms = elapsed_ms(start);
  KLOG_INFO("[CLOUD-MT] Cloud MT request completed: {}ms network latency", network_ms);
  if (sent->status == 401) {
    KLOG_WARN("[CLOUD-MT] Cloud MT received 401 Unauthorized - token may be expired or revoked: {}",
              Redacted(first_chars(sent->body, 200)));
    source->token_refused();
    co_return std::unexpected(CloudMtError(CloudMtError::Kind::NotAuthenticated));
  }
  co_return main_answer(args, normalized, *sent, network_ms, estimated_tokens);
}

std::expected<CloudTranslation, CloudMtError> CloudMt::main_answer(const CloudArgs& args, const std::string& normalized,
                                                                   const http::Response& response,
                                                                   std::uint32_t network_ms,
                                                                   std::uint32_t estimated_tokens) {
  using K = CloudMtError::Kind;
  const int status = response.status;
  // Checked before the statuses, so that an answer asking for a newer client is not taken for one
  // of the cases below.
  if (http::check_upgrade_required(response))
    return std::unexpected(CloudMtError(K::ApiError, "Client version too old — update required"));
  if (status == 429) {
    const auto retry_after = retry_after_seconds(response.header("Retry-After"));
    const auto codes = parse_error_body(first_chars_lossy(response.body, 500));
    // A 429 has two meanings. This code says the allowance is spent, and translate() then enters
    // the quota hold; any other 429 is a short-term rate limit and leaves the hold alone.
    if (codes.code == "QUOTA_EXCEEDED") {
      KLOG_WARN("[CLOUD-MT] 429 quota_exceeded (window={}) - the allowance for                      this window is "
                "spent, this does not clear in a minute",
                debug_form(codes.window));
      return std::unexpected(CloudMtError::quota_exceeded(codes.window, codes.code));
    }
    // Without a usable Retry-After the limit is taken to last 60 seconds.
    const std::uint64_t seconds = retry_after.value_or(60);
    KLOG_WARN("[CLOUD-MT] 429 rate_limited (code={}, retry_after={}s{})", codes.code.value_or("absent"), seconds,
              retry_after ? "" : ", header absent, assuming the 60s window");
    return std::unexpected(CloudMtError::rate_limited(seconds));
  }
  // Kept apart from other failures because translate() stops at once on this kind when a fallback
  // is ready.
  if (status == 503) return std::unexpected(CloudMtError(K::ServiceUnavailable));
  if (status < 200 || status > 299) {
    const std::string body = first_chars_lossy(response.body, 200);
    KLOG_ERROR("[CLOUD-MT] Cloud MT API error {}: {}", status_text(status), Redacted(body));
    // The status text has to come first: retryable() looks at the first character of the detail.
    // The body follows because the failure code and an unsupported pair are searched for there.
    return std::unexpected(CloudMtError(K::ApiError, status_text(status) + ": " + body));
  }

  auto parsed = json::from_text<TranslationResponse>(response.body);
  if (!parsed) {
    KLOG_ERROR("[CLOUD-MT] Failed to parse cloud MT response: {} - Response body: {}",
               loggable(CloudMtError(K::InvalidResponse, parsed.error().text())), Redacted(response.body));
    return std::unexpected(CloudMtError(K::InvalidResponse, parsed.error().text()));
  }
  TranslationResponse& answer = *parsed;

  if (args.modality.kind == CloudModality::Kind::Voice && options_.round_trip) {
    std::optional<std::uint32_t> server;
    // A latency that is negative, infinite or not a number is passed on as absent, not as 0.
    if (answer.latency_ms && std::isfinite(*answer.latency_ms) && *answer.latency_ms >= 0)
      server = round_to_u32(*answer.latency_ms);
    options_.round_trip(RoundTrip{0, network_ms, server});
  }
  // The service's own figure wins over the local estimate.
  const std::uint32_t tokens = answer.tokens_used ? round_to_u32(*answer.tokens_used) : estimated_tokens;
  // Counted before the text is examined, so an answer rejected below as empty still adds to the
  // local count.
  add_tokens(tokens);

  std::string cleaned = clean_translation(answer.translated_text);
  if (cleaned.empty() && !text::is_blank(args.text)) {
    KLOG_WARN("[CLOUD-MT] Server returned empty translation for: {}", Redacted(args.text));
    // InvalidResponse is not retryable, so an empty answer ends the translation at the first
    // attempt.
    return std::unexpected(CloudMtError(K::InvalidResponse, "Server returned empty translation"));
  }
  KLOG_INFO(
      "[CLOUD-MT] response: translated={} (mode={}, domain={}, detected_source={}, target_sent={}, tokens={})",
      Redacted(cleaned), debug_form(answer.processing_mode), debug_form(answer.domain_used),
      debug_form(answer.detected_source_lang), args.target, tokens);

  // End marks are ignored, so "Hallo!" in answer to "Hallo." counts as an echo. An echo is only
  // logged and the text is still returned, since names and numbers may rightly stay the same.
  const bool echo = cleaned == normalized || without_end_marks(cleaned) == without_end_marks(normalized);
  if (echo && args.target != args.source_hint) {
    KLOG_WARN("[CLOUD-MT] suspicious echo: response equals normalized input despite target={} != source_hint={}. "
              "Server likely bypassed translation (mode={}, detected_source={}).",
              args.target, args.source_hint, debug_form(answer.processing_mode),
              debug_form(answer.detected_source_lang));
  }
  if (answer.llm_pending)
    KLOG_INFO("[CLOUD-MT] served from the NMT slot; LLM answer pending (mode={})", debug_form(answer.processing_mode));

  CloudTranslation out;
  out.text = std::move(cleaned);
  out.processing_mode = std::move(answer.processing_mode);
  out.domain_used = std::move(answer.domain_used);
  // Handed up to translate(), which stores it for an upgradable final and drops it otherwise.
  out.upgrade_ticket = std::move(answer.llm_pending);
  // Without a detected language the answer's source language is used; with neither,
  // detected_source stays empty and translate() notes the pair under the caller's hint.
  const auto& detected = answer.detected_source_lang ? answer.detected_source_lang : answer.source_lang;
  if (detected) out.detected_source = normalize_hint(*detected);
  // How sure the service is: a figure outside 0..1 (or not a number) says nothing.
  if (answer.confidence && *answer.confidence >= 0.0F && *answer.confidence <= 1.0F) out.confidence = answer.confidence;
  return out;
}

}  // namespace kavrel::mt::cloud
