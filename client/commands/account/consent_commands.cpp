#include "client/commands/account/consent_commands.h"

#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/auth/auth_error.h"
#include "client/auth/account_tokens.h"
#include "client/commands/dispatch/handler.h"
#include "client/config/api_endpoint.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "network/api_client.h"

namespace kavrel::commands::consent {

namespace {

using ordered = nlohmann::ordered_json;

constexpr std::string_view kServiceName = "consent";
constexpr const char* kPreferencesPath = "/api/v1/consent/preferences";
constexpr const char* kAcceptPath = "/api/v1/consent/accept-legal";
constexpr const char* kLegalVersionsPath = "/api/v1/consent/legal-versions";

std::mutex g_lock;
std::shared_ptr<const ConsentContext> g_context;

std::shared_ptr<const ConsentContext> context() {
  std::lock_guard held(g_lock);
  return g_context;
}

// The error texts of one exchange.
struct Texts {
  const char* transport;  // "{prefix}: {error}"
  const char* status;     // "{prefix} ({status}): {body}"
  const char* parse;      // "{prefix}: {error}"
};
constexpr Texts kRead{"Failed to fetch consent preferences", "Failed to fetch consent preferences",
                      "Failed to parse consent preferences"};
constexpr Texts kAccept{"Failed to accept legal documents", "Failed to accept legal documents",
                        "Failed to parse response"};
constexpr Texts kUpdate{"Failed to update preferences", "Failed to update preferences", "Failed to parse response"};
constexpr Texts kVersions{"Failed to fetch legal versions", "Failed to fetch legal versions",
                          "Failed to parse legal versions"};

std::expected<json::Value, std::string> parse_object(std::string_view body) {
  json::ReadOptions options;
  options.refuse_duplicate_keys = true;
  auto value = json::parse(body, options);
  if (!value) return std::unexpected(value.error().message);
  if (!value->is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  return std::move(*value);
}

// A string-or-null field; absent reads as null.
std::expected<ordered, std::string> text_or_null(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return ordered(nullptr);
  if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
  return ordered(it->get<std::string>());
}

// A boolean field; absent reads as `fallback`, or fails when there is none.
std::expected<bool, std::string> flag(const json::Value& o, const char* key, std::optional<bool> fallback) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (fallback) return *fallback;
    return std::unexpected("missing field `" + std::string(key) + "`");
  }
  if (!it->is_boolean()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected a boolean");
  return it->get<bool>();
}

// Sends one request to the service; the answer's body on 2xx, else the error text.
boost::asio::awaitable<std::expected<std::string, std::string>> exchange(network::Request request,
                                                                          const Texts& texts) {
  const network::Client client = http::api_client();
  auto reply = co_await client.send_async(app_runtime(), std::move(request));
  if (!reply) co_return std::unexpected(std::string(texts.transport) + ": " + reply.error().message);
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(std::string(texts.status) + " (" +
                              client::auth::status_text(static_cast<std::uint16_t>(reply->status)) +
                              "): " + reply->body);
  }
  co_return std::move(reply->body);
}

network::Request request_to(const char* method, const char* path) {
  network::Request request;
  request.method = method;
  request.url = config::endpoints::get_or_init().base_url + path;
  return request;
}

// A signed exchange whose answer is a consent record: the record in the page's
// form, its flags applied; `command` names the caller in the "not available" text.
boost::asio::awaitable<std::expected<std::string, std::string>> signed_record_exchange(std::string_view command,
                                                                                       network::Request request,
                                                                                       const Texts& texts) {
  auto ctx = context();
  if (!ctx || !ctx->tokens) co_return std::unexpected(not_available_text(command, kServiceName));
  auto token = co_await ctx->tokens->get_valid_token();
  if (!token) co_return std::unexpected("Authentication required: " + token.error());
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (!request.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  auto body = co_await exchange(std::move(request), texts);
  if (!body) co_return std::unexpected(std::move(body.error()));
  ConsentFlags flags;
  auto record = preferences_webview_json(*body, &flags);
  if (!record) co_return std::unexpected(std::string(texts.parse) + ": " + record.error());
  if (ctx->apply) co_await ctx->apply(flags);
  co_return std::move(*record);
}

boost::asio::awaitable<Outcome> signed_record_exchange(Call& call, network::Request request, const Texts& texts) {
  auto done = signed_record_exchange(std::string_view(call.command()), std::move(request), texts);
  co_return co_await std::move(done);
}

// A flag of the page's form of a record (false when unreadable).
bool page_flag(const std::string& page, const char* key) {
  auto value = json::parse(page);
  if (!value || !value->is_object()) return false;
  auto it = value->find(key);
  return it != value->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void install_context(ConsentContext c) {
  auto shared = std::make_shared<const ConsentContext>(std::move(c));
  std::lock_guard held(g_lock);
  g_context = std::move(shared);
}

void clear_context() {
  std::lock_guard held(g_lock);
  g_context.reset();
}

std::expected<std::string, std::string> preferences_webview_json(std::string_view api_body, ConsentFlags* flags) {
  auto o = parse_object(api_body);
  if (!o) return std::unexpected(std::move(o.error()));
  // The required flags are checked first, in this order.
  auto allow = flag(*o, "allow_data_collection", std::nullopt);
  if (!allow) return std::unexpected(std::move(allow.error()));
  auto tos_update = flag(*o, "tos_update_required", std::nullopt);
  if (!tos_update) return std::unexpected(std::move(tos_update.error()));
  auto privacy_update = flag(*o, "privacy_update_required", std::nullopt);
  if (!privacy_update) return std::unexpected(std::move(privacy_update.error()));
  auto reaffirm = flag(*o, "data_consent_reaffirmation_required", false);
  if (!reaffirm) return std::unexpected(std::move(reaffirm.error()));
  auto screen = flag(*o, "screen_samples_allowed", false);
  if (!screen) return std::unexpected(std::move(screen.error()));
  auto screen_required = flag(*o, "screen_samples_consent_required", false);
  if (!screen_required) return std::unexpected(std::move(screen_required.error()));

  ordered out = ordered::object();
  const std::pair<const char*, const char*> texts_before[] = {{"tos_accepted_version", "tosAcceptedVersion"},
                                                              {"tos_accepted_at", "tosAcceptedAt"},
                                                              {"privacy_accepted_version", "privacyAcceptedVersion"},
                                                              {"privacy_accepted_at", "privacyAcceptedAt"}};
  for (const auto& [api, page] : texts_before) {
    auto v = text_or_null(*o, api);
    if (!v) return std::unexpected(std::move(v.error()));
    out[page] = std::move(*v);
  }
  out["allowDataCollection"] = *allow;
  out["tosUpdateRequired"] = *tos_update;
  out["privacyUpdateRequired"] = *privacy_update;
  out["dataConsentReaffirmationRequired"] = *reaffirm;
  out["screenSamplesAllowed"] = *screen;
  out["screenSamplesConsentRequired"] = *screen_required;
  auto version = text_or_null(*o, "screen_samples_consent_version");
  if (!version) return std::unexpected(std::move(version.error()));
  out["screenSamplesConsentVersion"] = std::move(*version);
  if (flags) *flags = ConsentFlags{*allow, *reaffirm, *allow && *screen};
  return out.dump();
}

std::expected<std::string, std::string> legal_versions_webview_json(std::string_view api_body) {
  auto o = parse_object(api_body);
  if (!o) return std::unexpected(std::move(o.error()));
  ordered out = ordered::object();
  const std::pair<const char*, const char*> keys[] = {{"tos_version", "tosVersion"},
                                                      {"privacy_version", "privacyVersion"},
                                                      {"tos_url", "tosUrl"},
                                                      {"privacy_url", "privacyUrl"}};
  for (const auto& [api, page] : keys) {
    auto it = o->find(api);
    if (it == o->end()) return std::unexpected("missing field `" + std::string(api) + "`");
    if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(api) + "`: expected a string");
    out[page] = it->get<std::string>();
  }
  return out.dump();
}

boost::asio::awaitable<std::expected<std::string, std::string>> fetch_preferences() {
  auto done = signed_record_exchange(std::string_view("consent_get_preferences"), request_to("GET", kPreferencesPath),
                                     kRead);
  co_return co_await std::move(done);
}

boost::asio::awaitable<void> arm_data_collection_after_restore() {
  auto fetching = fetch_preferences();
  auto record = co_await std::move(fetching);
  if (!record) {
    KLOG_WARN(
        "[CONSENT] could not arm data collection from restored session ({}); staying opted out until the user opens "
        "consent UI",
        record.error());
    co_return;
  }
  KLOG_INFO("[CONSENT] armed from restored session: data_collection={} reaffirmation_required={} screen_samples={}",
            page_flag(*record, "allowDataCollection"), page_flag(*record, "dataConsentReaffirmationRequired"),
            page_flag(*record, "screenSamplesAllowed"));
}

boost::asio::awaitable<void> recheck_consent_on_rejection(runtime::Notify signal, std::optional<std::size_t> rounds) {
  for (std::size_t round = 0; !rounds || round < *rounds; ++round) {
    co_await signal.notified();
    auto fetching = fetch_preferences();
    auto record = co_await std::move(fetching);
    if (record)
      KLOG_INFO("[CONSENT] re-fetched after an upload refusal: screen_samples={}",
                page_flag(*record, "screenSamplesAllowed"));
    else
      KLOG_WARN("[CONSENT] re-fetch after an upload refusal failed: {}", record.error());
  }
}

boost::asio::awaitable<Outcome> consent_get_preferences(Call& call) {
  auto done = signed_record_exchange(call, request_to("GET", kPreferencesPath), kRead);
  co_return co_await std::move(done);
}

boost::asio::awaitable<Outcome> consent_accept_legal(Call& call) {
  auto tos = call.optional_arg<std::string>("tosVersion");
  if (!tos) co_return std::unexpected(std::move(tos.error()));
  auto privacy = call.optional_arg<std::string>("privacyVersion");
  if (!privacy) co_return std::unexpected(std::move(privacy.error()));
  auto client_id = call.optional_arg<std::string>("clientId");
  if (!client_id) co_return std::unexpected(std::move(client_id.error()));
  ordered body = ordered::object();
  if (*tos) body["tos_version"] = **tos;
  if (*privacy) body["privacy_version"] = **privacy;
  if (*client_id) body["client"] = **client_id;
  network::Request request = request_to("POST", kAcceptPath);
  request.body = body.dump();
  auto done = signed_record_exchange(call, std::move(request), kAccept);
  co_return co_await std::move(done);
}

boost::asio::awaitable<Outcome> consent_update_preferences(Call& call) {
  auto allow = call.optional_arg<bool>("allowDataCollection");
  if (!allow) co_return std::unexpected(std::move(allow.error()));
  auto disclosure = call.optional_arg<std::string>("screenSamplesDisclosureVersion");
  if (!disclosure) co_return std::unexpected(std::move(disclosure.error()));
  ordered body = ordered::object();
  if (*allow) body["allow_data_collection"] = **allow;
  if (*disclosure) body["screen_samples_disclosure_version"] = **disclosure;
  network::Request request = request_to("PATCH", kPreferencesPath);
  request.body = body.dump();
  auto done = signed_record_exchange(call, std::move(request), kUpdate);
  co_return co_await std::move(done);
}

boost::asio::awaitable<Outcome> consent_get_legal_versions(Call&) {
  auto body = co_await exchange(request_to("GET", kLegalVersionsPath), kVersions);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto versions = legal_versions_webview_json(*body);
  if (!versions) co_return std::unexpected(std::string(kVersions.parse) + ": " + versions.error());
  co_return std::move(*versions);
}

}  // namespace kavrel::commands::consent
