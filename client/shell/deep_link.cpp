/*
 * Turns deep-link payloads into sign-in outcomes. on_deep_link_urls unpacks the list and passes
 * callbacks to handle_callback, which checks in a fixed order: the URL, its fragment, a reported
 * error, the state nonce, link tickets, then the tokens. A check that fails or finds a ticket ends
 * the handling with its own event. Only a callback that passes them all spawns finish_sign_in,
 * which waits for the account to adopt the tokens before success is announced.
 */
#include "client/shell/deep_link.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/auth/oauth_state.h"
#include "core/app/privacy.h"
#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/url/url.h"

namespace kavrel::client::deep_link {

namespace {

using Json = nlohmann::json;

// A form component: "+" is a space, then the percent escapes.
std::string decode_component(std::string_view text) {
  // Plus signs are replaced before the escapes are decoded, so "a+b" becomes "a b" while "a%2Bb"
  // keeps its real plus and becomes "a+b". The other order would turn both into a space.
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return url::percent_decode(spaced);
}

void emit_json(AppHandle& app, std::string_view name, const Json& payload) {
  if (auto sent = app.emit_all(name, payload.dump()); !sent)
    KLOG_WARN("Failed to emit '{}': {}", name, sent.error());
}

std::string provider_or_other(const std::function<std::string()>& f) {
  std::string p = f ? f() : std::string();
  return p.empty() ? std::string("other") : p;
}

// Telemetry receives the short category and the pages the full reason, so an account error text
// reaches the pages but not the telemetry category. The provider is read through pending_provider,
// which leaves it pending after the failure.
void fail(AppHandle& app, const SignInServices& s, std::string_view reason, std::string_view category) {
  if (s.auth_failed) s.auth_failed(provider_or_other(s.pending_provider), category);
  emit_json(app, events::kAuthError, Json(std::string(reason)));
}

void fail(AppHandle& app, const SignInServices& s, std::string_view reason) { fail(app, s, reason, reason); }

// The services and tokens are taken by value because the coroutine runs on after handle_callback
// has returned. The application is held by reference and must outlive the task.
boost::asio::awaitable<void> finish_sign_in(AppHandle& app, SignInServices s, TokenSet tokens) {
  auto adopting = s.adopt_external_token(std::move(tokens));
  auto account = co_await std::move(adopting);
  if (!account) {
    KLOG_WARN("adopt_external_token failed: {}", account.error());
    fail(app, s, "adopt_failed:" + account.error(), "adopt_failed");
    co_return;
  }
  KLOG_INFO("oauth login successful: {}", privacy::mask_email(*account));
  // This read also clears the pending provider, so it waits until the account has accepted the
  // tokens.
  const std::string method = provider_or_other(s.take_pending_provider);
  if (s.after_sign_in) {
    auto following = s.after_sign_in(method);
    co_await std::move(following);
  }
  // Success is announced after the follow-ups have been awaited, so pages that react to the event
  // find those steps finished.
  if (s.emit_auth_success) s.emit_auth_success();
}

}  // namespace

// Splits on the raw separators first and decodes afterwards, so escaped separators stay inside
// their component: "a=1%262&b" gives ("a", "1&2") and ("b", "").
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would read the same last part
    // for ever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    // Only the first "=" separates, so "k=a=b" has the value "a=b".
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    pairs.emplace_back(decode_component(key), decode_component(value));
  }
  return pairs;
}

void on_deep_link_urls(AppHandle& app, const SignInServices& services, std::string_view payload_json) {
  Json payload = Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded() || !payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : payload) {
    // One entry that is not a string discards the whole list, before any URL is logged or handled.
    if (!item.is_string()) return;
    urls.push_back(item.get<std::string>());
  }
  for (const auto& text : urls) {
    auto parsed = url::parse(text);
    if (parsed) {
      // The query and fragment are left out of the log because they can carry the state nonce and
      // tokens.
      KLOG_INFO("Deep link received: {}://{}{}", parsed->scheme(), parsed->host(), parsed->path());
    } else {
      KLOG_INFO("Deep link received: (unparsable)");
    }
  }
  for (const auto& text : urls)
    if (text.find("auth/callback") != std::string::npos) handle_callback(app, services, text);
  bring_main_to_front(app);
}

void handle_callback(AppHandle& app, const SignInServices& services, std::string_view url_text) {
  KLOG_INFO("oauth callback received");
  auto parsed = url::parse(url_text);
  if (!parsed) {
    KLOG_WARN("oauth callback url parse failed: {}", url::message(parsed.error()));
    fail(app, services, "invalid_callback_url");
    return;
  }
  auto fragment = parsed->fragment();
  if (!fragment) {
    KLOG_WARN("oauth callback missing fragment");
    fail(app, services, "missing_tokens");
    return;
  }
  std::map<std::string, std::string> map;
  for (auto& [k, v] : decode_form(*fragment)) map[k] = v;  // a repeated key keeps its last value

  if (auto error = map.find("error"); error != map.end()) {
    KLOG_WARN("oauth callback reports error: {}", error->second);
    fail(app, services, error->second);
    return;
  }

  // A state in the fragment wins, even an empty one; the query is read only when the fragment has
  // no such key. Within the query the first state counts, whereas the fragment map keeps the last.
  std::string state;
  if (auto it = map.find("state"); it != map.end()) {
    state = it->second;
  } else if (auto query = parsed->query()) {
    for (auto& [k, v] : decode_form(*query)) {
      if (k == "state") {
        state = v;
        break;
      }
    }
  }
  // This check stays ahead of the ticket and token branches, so neither is reached with a refused
  // state. With no state in either place, the empty string is what gets checked.
  if (!oauth_state::take_valid(state)) {
    KLOG_WARN("oauth callback rejected: state nonce missing/invalid/expired");
    fail(app, services, "invalid_state");
    return;
  }

  auto opt = [&](const char* key) -> Json {
    auto it = map.find(key);
    return it == map.end() ? Json(nullptr) : Json(it->second);
  };
  if (auto it = map.find("steam_link_ticket"); it != map.end()) {
    KLOG_INFO("steam openid callback: unbound steam identity");
    emit_json(app, events::kSteamLinkTicket, Json{{"linkTicket", it->second}, {"personaName", opt("steam_persona")}});
    return;
  }
  if (auto it = map.find("google_link_ticket"); it != map.end()) {
    KLOG_INFO("google callback: link ticket for signed-in account");
    emit_json(app, events::kGoogleLinkTicket,
              Json{{"linkTicket", it->second}, {"accountEmail", opt("google_account_email")}});
    return;
  }
  auto access = map.find("access_token");
  if (access == map.end() || access->second.empty()) {
    KLOG_WARN("oauth callback missing access_token");
    fail(app, services, "missing_access_token");
    return;
  }
  TokenSet tokens;
  tokens.access_token = access->second;
  // An empty refresh token counts as absent and leaves the optional unset. Without a token_type
  // key the default "bearer" stays.
  if (auto r = map.find("refresh_token"); r != map.end() && !r->second.empty()) tokens.refresh_token = r->second;
  if (auto t = map.find("token_type"); t != map.end()) tokens.token_type = t->second;
  if (!services.adopt_external_token || !services.spawn) {
    KLOG_ERROR("AppState missing when handling oauth callback");
    fail(app, services, "app_state_missing");
    return;
  }
  // Calling the coroutine only creates it; its body starts when the spawner runs it.
  services.spawn(finish_sign_in(app, services, std::move(tokens)));
}

void on_second_instance(AppHandle& app, const std::vector<std::string>& args, std::string_view /*cwd*/) {
  KLOG_INFO("Second instance forwarded {} arg(s)", args.size());
  bring_main_to_front(app);
}

}  // namespace kavrel::client::deep_link
