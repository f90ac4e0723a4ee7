// The platform route: the request of engines signed in with an API key, and
// the memory of the service's refusals that spares it repeated traffic.

#include "core/http/upgrade_required.h"
#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/text/white_space.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/cloud/cloud_text.h"
#include "engine/mt/send_error.h"

namespace kavrel::mt::cloud {

namespace {

// Both helpers print "None" unless the request is a voice one with a platform context, so the log
// line never reads a context that isn't there.
std::string placement_debug(const CloudArgs& args) {
  if (args.modality.kind != CloudModality::Kind::Voice || !args.platform_context) return "None";
  return fmt::format("Some(\"{}\")", placement_word(args.platform_context->placement));
}

std::string audio_ms_debug(const CloudArgs& args) {
  if (args.modality.kind != CloudModality::Kind::Voice || !args.platform_context) return "None";
  return fmt::format("Some({})", args.platform_context->audio_ms);
}

}  // namespace

// Sends one platform request and makes no retry itself. A 200 goes on to platform_answer; any
// other status becomes an error and may be remembered, so that later calls end before sending.
boost::asio::awaitable<std::expected<CloudTranslation, CloudMtError>> CloudMt::request_platform(
    CloudArgs args, std::uint32_t estimated_tokens) {
  // The same source is kept for the whole call, so that a refusal is reported to the one that
  // supplied the token.
  auto source = token_source();
  const std::optional<std::string> token = co_await source->access_token();
  if (!token) co_return std::unexpected(CloudMtError(CloudMtError::Kind::NotAuthenticated));
  // The check has to follow the token, because a token-bound refusal is compared with it.
  if (auto remembered = options_.platform_refusal->check(*token)) co_return std::unexpected(std::move(*remembered));

  const std::string normalized = normalize_request_text(args.text);
  std::string body = platform_request_body(args, normalized);
  KLOG_INFO("[CLOUD-MT] platform request: raw={} normalized={} (source_hint={}, target={}, hotwords={}, final={}, "
            "audio_ms={}, placement={})",
            log::Redacted(args.text), log::Redacted(normalized), args.source_hint, args.target,
            args.hotwords ? args.hotwords->size() : 0, args.kind.kind != RequestKind::Kind::Interim,
            audio_ms_debug(args), placement_debug(args));

  network::Request req;
  req.method = "POST";
  req.url = platform_url(options_.translate_url);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.body = std::move(body);
  req.timeout = attempt_timeout(args);
  // Started after the token wait, so the elapsed time covers the sending alone.
  const auto start = options_.time->monotonic();
  auto sent = co_await send(std::move(req));
  // A request that got no answer says nothing about refusals, so the remembered one stays as it
  // is.
  if (!sent) co_return std::unexpected(classify_send_error(sent.error()));
  const std::uint32_t elapsed = elapsed_ms(start);

  // Tested before the status, so a demand for a newer client is neither recorded as a refusal nor
  // reported to the token source.
  if (http::check_upgrade_required(*sent))
    co_return std::unexpected(CloudMtError(CloudMtError::Kind::ApiError, "Client version too old — update required"));
  if (sent->status == 200) {
    // Cleared before the body is read: a 200 ends the remembered refusal even when its translation
    // proves unusable.
    options_.platform_refusal->clear();
    co_return platform_answer(args, *sent, elapsed, estimated_tokens);
  }

  const int status = sent->status;
  const auto retry_after = retry_after_seconds(sent->header("Retry-After"));
  // The code is looked for in the first 500 characters only. A JSON body cut there no longer
  // parses, and the code becomes "http_" and the status.
  const std::string code = refusal_code(status, first_chars_lossy(sent->body, 500));
  RefusalVerdict verdict = classify_refusal(status, code, retry_after);
  KLOG_WARN("[CLOUD-MT] platform route answered {} ({})", status, code);
  // Example: a 503 with "Retry-After: 5" is kept for 5 s, and calls within that time end at the
  // check above. A 500 has no disposition and is not kept.
  options_.platform_refusal->record(status, code, verdict.disposition, verdict.duration, *token);
  // Statuses 401 and 410 concern the token, so its source is told. A 402 concerns the account and
  // is passed on only when the credential is an API key.
  if (verdict.disposition == RefusalDisposition::TokenRejected) {
    source->token_refused();
  } else if (verdict.disposition == RefusalDisposition::Account &&
             options_.credential_kind() == auth::CredentialKind::ApiKey) {
    options_.account_refused(code);
  }
  co_return std::unexpected(std::move(verdict.error));
}

std::expected<CloudTranslation, CloudMtError> CloudMt::platform_answer(const CloudArgs& args,
                                                                       const http::Response& response,
                                                                       std::uint32_t elapsed,
                                                                       std::uint32_t estimated_tokens) {
  using K = CloudMtError::Kind;
  auto parsed = json::from_text<PlatformResponse>(response.body);
  if (!parsed) {
    KLOG_ERROR("[CLOUD-MT] Failed to parse the platform translation: {} - Response body: {}",
               loggable(CloudMtError(K::InvalidResponse, parsed.error().text())), log::Redacted(response.body));
    return std::unexpected(CloudMtError(K::InvalidResponse, parsed.error().text()));
  }
  // Only voice requests report their round trip, and only once the answer has parsed.
  if (args.modality.kind == CloudModality::Kind::Voice && options_.round_trip)
    options_.round_trip(RoundTrip{0, elapsed, std::nullopt});
  // The estimate is added before the check for an empty translation, so an answer rejected there
  // still counts.
  add_tokens(estimated_tokens);
  std::string cleaned = clean_translation(parsed->translated_text);
  // An empty result is an error only when the source had something to translate; blank text may
  // come back empty.
  if (cleaned.empty() && !text::is_blank(args.text)) {
    KLOG_WARN("[CLOUD-MT] the platform route returned an empty translation for: {}", log::Redacted(args.text));
    return std::unexpected(CloudMtError(K::InvalidResponse, "Server returned empty translation"));
  }
  KLOG_INFO("[CLOUD-MT] platform response: translated={} ({}ms, source={}, target_sent={})", log::Redacted(cleaned),
            elapsed, debug_form(parsed->source_lang), args.target);
  CloudTranslation out;
  out.text = std::move(cleaned);
  // A reported language that is blank or "auto" leaves the detected source unset.
  if (parsed->source_lang) out.detected_source = normalize_hint(*parsed->source_lang);
  return out;
}

}  // namespace kavrel::mt::cloud
