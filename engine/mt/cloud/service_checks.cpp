// The client's questions to the service besides translating: is it up (with
// a 30 s verdict cache), the warm-up at a session's start, and the improved
// translation of an upgradable final.

#include <algorithm>
#include <cctype>

#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/runtime/runtime.h"
#include "engine/host/runtime_handle.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/cloud/cloud_text.h"
#include "engine/mt/router/service_health.h"
#include "engine/mt/send_error.h"

namespace kavrel::mt::cloud {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes above 127 have where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Asks the health URL once and returns the record or the kind of failure. It neither reads nor
// updates the cached verdict, so the probes can call it freely.
boost::asio::awaitable<std::expected<HealthCheckResponse, CloudMtError>> CloudMt::health_check(
    std::chrono::milliseconds timeout) {
  using K = CloudMtError::Kind;
  // When offline, the call ends here without any traffic.
  if (offline()) co_return std::unexpected(CloudMtError(K::ServiceUnavailable));
  network::Request req;
  req.url = options_.health_url;
  req.timeout = timeout;
  auto sent = co_await send(std::move(req));
  if (!sent) co_return std::unexpected(classify_send_error(sent.error()));
  const int status = sent->status;
  // A 503 gets its own error kind; other statuses outside 2xx become an ApiError that names the
  // status.
  if (status == 503) co_return std::unexpected(CloudMtError(K::ServiceUnavailable));
  if (status >= 200 && status <= 299) {
    // A 204 says "up" without a body. Any other 2xx must carry a health record: an empty or
    // unusable body (a captive portal's page, say) is no proof that the service is up.
    if (status == 204) co_return HealthCheckResponse{"healthy", std::nullopt, std::nullopt};
    auto parsed = json::from_text<HealthCheckResponse>(sent->body);
    if (!parsed) {
      KLOG_WARN("[CLOUD-MT] Cloud MT health answer {} is not a health record", status_text(status));
      co_return std::unexpected(CloudMtError(K::InvalidResponse, "unusable health answer"));
    }
    co_return std::move(*parsed);
  }
  KLOG_WARN("[CLOUD-MT] Cloud MT health check failed: {} - {}", status_text(status),
            log::Redacted(first_chars(sent->body, 200)));
  co_return std::unexpected(CloudMtError(K::ApiError, "Health check failed: " + status_text(status)));
}

boost::asio::awaitable<std::expected<HealthCheckResponse, CloudMtError>> CloudMt::check_health() {
  auto answer = co_await health_check(kHealthTimeout);
  co_return answer;
}

// Returns the cached verdict while it is young enough, otherwise asks the service and stores the
// new one. Failures are cached as well: after a failed call, later calls return false until the
// lifetime is over.
boost::asio::awaitable<bool> CloudMt::report_health() {
  {
    // The lock ends with this block, so it is not held across the co_await below. Callers that
    // arrive together on an old verdict may therefore each ask the service, and the last to finish
    // sets the verdict.
    std::lock_guard lock(availability_m_);
    const auto now = options_.time->monotonic();
    // A clock reading before the stored time counts as still within the lifetime. Ages are
    // compared in whole seconds.
    if (checked_at_ &&
        (now < *checked_at_ || std::chrono::duration_cast<std::chrono::seconds>(now - *checked_at_) < kVerdictLifetime))
      co_return available_;
  }
  auto answer = co_await check_health();
  note_health_answer(answer);
  bool verdict = false;
  if (answer) {
    // Case doesn't matter: "OK" and "Healthy" count as up, while "degraded" gives false although
    // the service answered.
    const std::string word = ascii_lower(answer->status);
    verdict = word == "ok" || word == "up" || word == "healthy";
    // The status word is the service's own short text, not user text.
    if (verdict) {
      KLOG_INFO("[CLOUD-MT] Cloud MT is available (status={})", answer->status);
    } else {
      KLOG_WARN("[CLOUD-MT] Cloud MT returned unexpected status: {}", answer->status);
    }
  }
  std::lock_guard lock(availability_m_);
  // The time is read again after the answer, so the lifetime starts when the verdict is known and
  // not when the question was sent.
  checked_at_ = options_.time->monotonic();
  available_ = verdict;
  co_return verdict;
}

namespace {

// Whether the service answered its health call: with its health, or with a failure of its own
// (neither unreachable nor silent).
bool health_call_answered(const std::expected<HealthCheckResponse, CloudMtError>& answer) {
  return answer || !(unreachable_failure(answer.error()) || answer.error().kind == CloudMtError::Kind::Timeout);
}

}  // namespace

// True means that the service responded at all, even with a failure of its own; report_health is
// stricter and wants a good status word. The optional is always filled here.
boost::asio::awaitable<std::optional<bool>> CloudMt::health_answers(std::chrono::milliseconds limit) {
  const auto got = co_await health_check(limit);
  co_return health_call_answered(got);
}

// Passes the outcome of a health call to the health record of the translate URL. An answer of
// either sort marks it as answered; silence marks it unreachable and may start a background probe.
void CloudMt::note_health_answer(const std::expected<HealthCheckResponse, CloudMtError>& answer) {
  const auto health = ServiceHealth::of(options_.translate_url);
  if (health_call_answered(answer)) {
    health->answered();
    return;
  }
  health->unreachable();
  // No line was sent: the service's health call asks it again until it answers, so that the
  // words of a service that does not answer turn back with no line spoken.
  runtime::Runtime* rt = options_.runtime ? options_.runtime : host::global();
  // Without a runtime there is nothing to run the probe on. The runtime is tested first, so
  // start_watch is not called when no probe could follow.
  if (!rt || !health->start_watch()) return;
  // The captured pointer keeps the client alive for the probe. shared_from_this requires that the
  // client is already owned by a shared_ptr.
  auto self = shared_from_this();
  rt->spawn(keep_asking(health, [self]() -> boost::asio::awaitable<bool> {
    const auto got = co_await self->health_check(kProbeTime);
    co_return health_call_answered(got);
  })).detach();
}

// Sends the warm-up request to the translate service. Success carries no value, and it also covers
// the case where no request was needed.
boost::asio::awaitable<std::expected<void, CloudMtError>> CloudMt::warm() {
  using K = CloudMtError::Kind;
  if (offline()) co_return std::unexpected(CloudMtError(K::ServiceUnavailable));
  // An explicit platform_route setting wins over the credential kind, which is asked only when
  // that setting is absent.
  const bool api_key = options_.platform_route ? *options_.platform_route
                                               : options_.credential_kind() == auth::CredentialKind::ApiKey;
  // The platform route has no warm-up here, so this reports success before a token is fetched.
  if (api_key) co_return std::expected<void, CloudMtError>{};
  const std::optional<std::string> token = co_await access_token();
  if (!token) co_return std::unexpected(CloudMtError(K::NotAuthenticated));

  network::Request req;
  req.method = "POST";
  req.url = join_path(options_.translate_url, "/warm");
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.timeout = kWarmTimeout;
  const auto start = options_.time->monotonic();
  auto sent = co_await send(std::move(req));
  if (!sent) co_return std::unexpected(classify_send_error(sent.error()));
  const std::uint32_t ms = elapsed_ms(start);
  const int status = sent->status;
  if (status >= 200 && status <= 299) {
    KLOG_INFO("[CLOUD-MT-WARM] warm complete in {}ms (status={})", ms, status_text(status));
    co_return std::expected<void, CloudMtError>{};
  }
  KLOG_WARN("[CLOUD-MT-WARM] /warm returned {} after {}ms", status_text(status), ms);
  co_return std::unexpected(CloudMtError(K::ApiError, "warm: " + status_text(status)));
}

// Does nothing without a runtime; otherwise it returns at once, and the captured pointer keeps the
// client alive while the warm-up runs.
void CloudMt::start_warm() {
  runtime::Runtime* rt = options_.runtime ? options_.runtime : host::global();
  if (!rt) return;
  auto self = shared_from_this();
  // Fire and forget: nobody waits for the warm-up, and its outcome shows only in the log.
  rt->spawn([self]() -> boost::asio::awaitable<void> {
      auto ignored = co_await self->warm();
      static_cast<void>(ignored);
    }).detach();
}

// Exchanges a kept ticket for the improved translation. Each failure gives none, so the caller
// simply keeps the translation it has.
boost::asio::awaitable<std::optional<CloudMt::Upgrade>> CloudMt::fetch_llm_upgrade(std::string text,
                                                                                   std::string target) {
  // Taking the ticket removes it from the store. If a later step fails, be it the token, the
  // sending or the parsing, the ticket is gone and a second call can't retry with it.
  const std::optional<std::string> ticket = pending_->take(text, target);
  // Having no ticket is the plain case of a text without an upgrade, so it ends before a token is
  // fetched or anything is sent.
  if (!ticket) co_return std::nullopt;
  const std::optional<std::string> token = co_await access_token();
  if (!token) co_return std::nullopt;

  network::Request req;
  req.method = "POST";
  req.url = join_path(options_.translate_url, "/upgrade");
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.body = upgrade_request_body(*ticket);
  req.timeout = kUpgradeTimeout;
  auto sent = co_await send(std::move(req));
  if (!sent) {
    KLOG_INFO("[CLOUD-MT] LLM upgrade fetch failed: {}", loggable(classify_send_error(sent.error())));
    co_return std::nullopt;
  }
  // Only 200 carries an upgrade; other 2xx answers end here too.
  if (sent->status != 200) {
    KLOG_INFO("[CLOUD-MT] no LLM upgrade (status {})", status_text(sent->status));
    co_return std::nullopt;
  }
  auto parsed = json::from_text<UpgradeResponse>(sent->body);
  if (!parsed) {
    KLOG_WARN("[CLOUD-MT] unreadable LLM upgrade: {}",
              loggable(CloudMtError(CloudMtError::Kind::InvalidResponse, parsed.error().text())));
    co_return std::nullopt;
  }
  std::string cleaned = clean_translation(parsed->translated_text);
  // An upgrade that is empty after the clean-up must not replace a usable translation.
  if (cleaned.empty()) co_return std::nullopt;
  KLOG_INFO("[CLOUD-MT] LLM upgrade: translated={} (mode={})", log::Redacted(cleaned),
            debug_form(parsed->processing_mode));
  std::optional<float> confidence;
  // A confidence outside 0 to 1 is dropped while the text is kept: 1.2 gives none. NaN fails both
  // comparisons and is dropped too.
  if (parsed->confidence && *parsed->confidence >= 0.0F && *parsed->confidence <= 1.0F) confidence = parsed->confidence;
  co_return Upgrade{std::move(cleaned), std::move(parsed->processing_mode), confidence};
}

}  // namespace kavrel::mt::cloud
