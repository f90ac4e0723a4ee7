#include "client/commands/account/auth_commands.h"

#include "client/commands/ocr/auto_ocr_commands.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/auth/account_links.h"
#include "client/auth/oauth_state.h"
#include "client/auth/token_manager.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/account/session_account_link.h"
#include "client/telemetry/acquisition/acquisition.h"
#include "client/config/api_endpoint.h"
#include "client/shell/deep_link.h"
#include "core/contract/events.h"
#include "core/endpoints/service_names.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/url/url.h"
#include "network/http_client.h"

namespace kavrel::commands::auth {

namespace {

// Google's account sign-in host: the one outside host an authorize address may name.
constexpr std::string_view kGoogleSignInHost = "accounts.google.com";

struct ContextSlot {
  std::mutex m;
  std::shared_ptr<const AuthContext> context;
};

ContextSlot& slot() {
  static ContextSlot s;
  return s;
}

std::shared_ptr<const AuthContext> context() {
  auto& s = slot();
  std::lock_guard lock(s.m);
  return s.context;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void emit(const AuthContext* ctx, std::string_view name, std::string_view payload) {
  if (ctx && ctx->emit) ctx->emit(name, payload);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

void install_context(AuthContext ctx) {
  auto& s = slot();
  std::lock_guard lock(s.m);
  s.context = std::make_shared<const AuthContext>(std::move(ctx));
}

void clear_context() {
  auto& s = slot();
  std::lock_guard lock(s.m);
  s.context.reset();
}

std::shared_ptr<const AuthContext> current_context() { return context(); }

boost::asio::awaitable<std::string> finish_handed_over_sign_in(std::shared_ptr<const AuthContext> ctx,
                                                               client::auth::UserSession session) {
  if (ctx->follow_ups.rearm_consent) ctx->follow_ups.rearm_consent();
  auto following = client::auth::run_account_follow_ups(ctx->follow_ups, true);
  co_await std::move(following);
  std::string user = client::auth::session_webview_json(session);
  emit(ctx.get(), events::kAuthSuccess, user);
  co_return user;
}

std::optional<std::string> validate_email(std::string_view email) { return client::auth::validate_email(email); }

bool authorize_host_allowed(std::string_view host) {
  const std::string h = ascii_lower(host);
  const std::string domain = ascii_lower(endpoint::service::kDomain);
  if (h.empty() || domain.empty()) return false;
  if (h == domain || h == kGoogleSignInHost) return true;
  return h.size() > domain.size() + 1 && h.ends_with("." + domain);
}

std::string provider_from_authorize_path(std::string_view path) {
  return client::acquisition::provider_from_authorize_path(path);
}

namespace {

// The authorize address is on the loopback origin of a loopback API base.
bool on_local_cloud_origin(const url::Url& address, std::string_view api_base) {
  auto base = url::parse(api_base);
  if (!base || !base->is_loopback_host() || !address.is_loopback_host() || address.has_credentials()) return false;
  if (address.scheme() != "http" && address.scheme() != "https") return false;
  return address.origin() == base->origin();
}

}  // namespace

AuthorizeRule build_authorize_rule() {
  AuthorizeRule rule;
  rule.local_cloud = config::local_cloud_build();
  if (rule.local_cloud) rule.api_base = config::endpoints::get_or_init().base_url;
  return rule;
}

std::expected<AuthorizeTarget, std::string> check_authorize_url(std::string_view authorize_url) {
  return check_authorize_url(authorize_url, build_authorize_rule());
}

std::expected<AuthorizeTarget, std::string> check_authorize_url(std::string_view authorize_url,
                                                                 const AuthorizeRule& rule) {
  auto parsed = url::parse(authorize_url);
  if (!parsed) return std::unexpected("invalid authorize_url: " + std::string(url::message(parsed.error())));
  const bool local = rule.local_cloud && on_local_cloud_origin(*parsed, rule.api_base);
  if (!local) {
    if (parsed->scheme() != "https") return std::unexpected(std::string("authorize_url must be https"));
    if (!parsed->has_host() || !authorize_host_allowed(parsed->host())) {
      KLOG_WARN("start_google_oauth: rejected non-allowlisted host");
      return std::unexpected(std::string("authorize_url host is not allowed"));
    }
  }
  AuthorizeTarget target;
  target.url = parsed->href();
  target.local_cloud = local;
  target.provider = provider_from_authorize_path(parsed->path());
  if (auto query = parsed->query()) {
    for (const auto& [key, value] : client::deep_link::decode_form(*query))
      if (key == "link" && ascii_lower(value) == "true") target.linking = true;
  }
  return target;
}

std::string with_state(std::string_view checked_url, std::string_view state) {
  auto parsed = url::parse(checked_url);
  if (!parsed) return {};
  const std::string& href = parsed->href();
  const auto fragment = parsed->fragment();
  std::string_view head = href;
  if (fragment) head = head.substr(0, head.size() - fragment->size() - 1);
  if (auto query = parsed->query()) head = head.substr(0, head.size() - query->size() - 1);
  std::string out(head);
  out.push_back('?');
  if (auto query = parsed->query()) {
    for (const auto& [key, value] : client::deep_link::decode_form(*query)) {
      if (key == "state") continue;
      out += network::form_urlencode(key);
      out.push_back('=');
      out += network::form_urlencode(value);
      out.push_back('&');
    }
  }
  out += "state=";
  out += network::form_urlencode(state);
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string api_config_json() {
  const config::ApiEndpointConfig cfg = config::endpoints::get_or_init();
  return nlohmann::json{{"baseUrl", cfg.base_url},
                        {"environment", std::string(config::environment_text(cfg.environment))},
                        {"isProduction", cfg.environment == config::Environment::Production}}
      .dump();
}

boost::asio::awaitable<Outcome> cloud_login(Call& call) {
  auto email = call.arg<std::string>("email");
  if (!email) co_return std::unexpected(std::move(email.error()));
  auto password = call.arg<std::string>("password");
  if (!password) co_return std::unexpected(std::move(password.error()));
  auto remember = call.arg<bool>("remember");
  if (!remember) co_return std::unexpected(std::move(remember.error()));
  auto ctx = context();
  if (!ctx || !ctx->tokens) co_return std::unexpected(not_available_text(call.command(), "account and sign-in"));
  auto task = client::auth::sign_in_with_password(ctx->tokens, ctx->follow_ups, std::move(*email),
                                                  std::move(*password), *remember);
  auto reply = co_await std::move(task);
  co_return reply.to_json();
}

boost::asio::awaitable<Outcome> cloud_restore_session(Call& call) {
  auto ctx = context();
  if (!ctx || !ctx->tokens) co_return std::unexpected(not_available_text(call.command(), "account and sign-in"));
  auto task = client::auth::restore_with_follow_ups(ctx->tokens, ctx->follow_ups);
  auto restored = co_await std::move(task);
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  if (!*restored) co_return reply_null();
  co_return client::auth::session_webview_json(**restored);
}

boost::asio::awaitable<Outcome> cloud_logout(Call& call) {
  auto ctx = context();
  if (!ctx || !ctx->tokens) co_return std::unexpected(not_available_text(call.command(), "account and sign-in"));
  auto task = client::auth::sign_out_serialised(ctx->tokens);
  auto done = co_await std::move(task);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (ctx->follow_ups.breadcrumb) ctx->follow_ups.breadcrumb("auth", "cloud_logout");
  // Screen translation runs on the account: it stops with it.
  auto stopping = auto_ocr::stop_if_active("sign-out");
  co_await std::move(stopping);
  // The engine's cloud translation session ends with the account's.
  auto engines = engine::engine_context();
  auto unlinking = mt::disconnect_account(engines ? engines->engine : nullptr);
  co_await std::move(unlinking);
  // The recognition languages follow the account's end as they follow its start.
  if (ctx->follow_ups.apply_recognition_languages) {
    auto applying = ctx->follow_ups.apply_recognition_languages();
    co_await std::move(applying);
  }
  if (ctx->signed_out) ctx->signed_out();
  if (ctx->follow_ups.streaming_auto_start) {
    auto auto_start = ctx->follow_ups.streaming_auto_start();
    co_await std::move(auto_start);
  }
  co_return reply_null();
}

boost::asio::awaitable<Outcome> cloud_refresh_session(Call& call) {
  auto ctx = context();
  if (!ctx || !ctx->tokens) co_return std::unexpected(not_available_text(call.command(), "account and sign-in"));
  auto reading = ctx->tokens->refresh_session();
  auto session = co_await std::move(reading);
  if (!session) co_return std::unexpected(session.error().display());
  co_return client::auth::session_webview_json(*session);
}

boost::asio::awaitable<Outcome> cloud_request_verify_email(Call& call) {
  auto ctx = context();
  if (!ctx || !ctx->tokens) co_return std::unexpected(not_available_text(call.command(), "account and sign-in"));
  auto requesting = client::auth::request_verify_email(ctx->tokens);
  auto reply = co_await std::move(requesting);
  if (!reply) co_return std::unexpected(reply.error().display());
  auto text = json::to_text(*reply);
  if (!text) co_return std::unexpected(text.error().text());
  co_return std::move(*text);
}

boost::asio::awaitable<Outcome> handle_auth_success(Call& call) {
  auto token = call.arg<std::string>("token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto token_type = call.optional_arg<std::string>("tokenType");
  if (!token_type) co_return std::unexpected(std::move(token_type.error()));
  auto refresh_token = call.optional_arg<std::string>("refreshToken");
  if (!refresh_token) co_return std::unexpected(std::move(refresh_token.error()));
  if (is_blank(*token)) co_return std::unexpected(std::string("token must not be empty"));
  auto ctx = context();
  if (!ctx || !ctx->tokens) co_return std::unexpected(not_available_text(call.command(), "account and sign-in"));
  std::optional<std::string> refresh = std::move(*refresh_token);
  if (refresh && is_blank(*refresh)) refresh.reset();
  std::string type = token_type->has_value() && !is_blank(**token_type) ? std::move(**token_type) : "bearer";
  auto adopting = ctx->tokens->adopt_external_token(std::move(*token), std::move(refresh), std::move(type));
  auto session = co_await std::move(adopting);
  if (!session) {
    KLOG_WARN("[AUTH] the handed-over sign-in was not taken up: {}", session.error().display());
    co_return std::unexpected(session.error().display());
  }
  if (ctx->follow_ups.auth_succeeded) ctx->follow_ups.auth_succeeded("login", "other");
  auto finishing = finish_handed_over_sign_in(ctx, std::move(*session));
  std::string user = co_await std::move(finishing);
  co_return user;
}

Outcome start_google_oauth(Call& call) {
  auto authorize_url = call.arg<std::string>("authorizeUrl");
  if (!authorize_url) return std::unexpected(std::move(authorize_url.error()));
  auto target = check_authorize_url(*authorize_url);
  if (!target) return std::unexpected(std::move(target.error()));
  auto ctx = context();
  if (!ctx || !ctx->open_url) return std::unexpected(not_available_text(call.command(), "account and sign-in"));
  const auto& open = target->local_cloud ? ctx->open_loopback_url : ctx->open_url;
  if (!open) return std::unexpected(std::string("authorize_url must be https"));

  const std::string state = client::oauth_state::begin();
  if (state.empty()) return std::unexpected(std::string("Failed to open browser: no random state available"));
  const std::string final_url = with_state(target->url, state);
  KLOG_INFO("launching system browser for google oauth");
  if (auto opened = open(final_url); !opened) {
    KLOG_ERROR("failed to open google oauth url: {}", opened.error());
    return std::unexpected("Failed to open browser: " + opened.error());
  }
  if (!target->linking) {
    if (ctx->set_pending_oauth_provider) ctx->set_pending_oauth_provider(target->provider);
    if (ctx->auth_started) ctx->auth_started("login", target->provider);
  }
  emit(ctx.get(), events::kOauthFlowStarted, "\"google\"");
  return reply_null();
}

Outcome close_auth_window(Call&) {
  auto ctx = context();
  if (ctx && ctx->close_window) (void)ctx->close_window("auth");
  emit(ctx.get(), events::kAuthWindowClosed, "null");
  return reply_null();
}

Outcome cloud_get_api_config(Call&) { return api_config_json(); }

namespace {

boost::asio::awaitable<void> push_endpoints(std::shared_ptr<client::engine_client::EngineOps> engine,
                                            json::Value args) {
  auto pushing = ops::call_op<json::Value>(*engine, "sdk.set_endpoints", std::move(args));
  auto pushed = co_await std::move(pushing);
  if (!pushed) KLOG_WARN("[ENGINE] sdk.set_endpoints failed: {}", pushed.error());
}

}  // namespace

Outcome cloud_auth_status(Call& call) {
  auto ctx = context();
  if (!ctx || !ctx->tokens) return std::unexpected(not_available_text(call.command(), "account and sign-in"));
  auto session = ctx->tokens->get_session();
  if (!session) return reply_null();
  return client::auth::session_webview_json(*session);
}

Outcome dev_switch_environment(Call& call) {
  auto environment = call.arg<std::string>("environment");
  if (!environment) return std::unexpected(std::move(environment.error()));
  const std::string lower = ascii_lower(*environment);
  if (lower != "prod" && lower != "production" && lower != "stage" && lower != "staging")
    return std::unexpected("Unknown environment: " + *environment);
  const config::ApiEndpointConfig cfg = config::endpoints::switch_environment();
  // The engine learns the base on the runtime: this command answers at once
  // and never waits for the engine on the caller's thread.
  auto engine_ctx = engine::engine_context();
  if (engine_ctx && engine_ctx->engine) {
    json::Value args = json::Value::object();
    args["api_base"] = cfg.base_url;
    runtime::Runtime& rt = call.services().runtime ? *call.services().runtime : app_runtime();
    rt.spawn(push_endpoints(engine_ctx->engine, std::move(args))).detach();
  } else {
    KLOG_WARN("[ENGINE] sdk.set_endpoints failed: {}", "the engine client is not available");
  }
  return api_config_json();
}

}  // namespace kavrel::commands::auth
