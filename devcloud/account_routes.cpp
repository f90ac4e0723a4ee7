#include "devcloud/account_routes.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kavrel::devcloud::account_routes {

namespace {

using json = nlohmann::json;

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    const unsigned v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string form_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
        u == '_' || u == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Pairs of an application/x-www-form-urlencoded text; a repeated key keeps its first value.
std::map<std::string, std::string> form_pairs(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key = form_unescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : form_unescape(pair.substr(eq + 1));
    out.try_emplace(std::move(key), std::move(value));
  }
  return out;
}

Response detail_body(int status, const json& detail) { return json_response(status, json{{"detail", detail}}.dump()); }

std::string route_key(const std::string& method, const std::string& path) { return method + " " + path; }

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<Account> default_accounts() {
  return {
      Account{"usr_demo_0001", kDemoEmail, kDemoPassword, true, false, true, std::nullopt, std::nullopt},
      Account{"usr_player_0002", kBrowserEmail, "", false, true, true, std::nullopt, std::nullopt},
      Account{"usr_unverified_0003", "unverified@kavrel.test", "password123", false, false, true, std::nullopt, std::nullopt},
      Account{"usr_inactive_0004", "inactive@kavrel.test", "password123", true, false, false, std::nullopt, std::nullopt},
  };
}

std::string make_token(const std::string& sub, std::int64_t exp, const std::string& kind) {
  static std::atomic<std::uint64_t> counter{1};
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) k.fill(0x5a);
    return k;
  }();
  const std::string header = base64url(R"({"alg":"HS256","typ":"JWT"})");
  const json payload = {{"sub", sub}, {"exp", exp}, {"typ", kind}, {"jti", std::to_string(counter++)}};
  const std::string body = base64url(payload.dump());
  const std::string signed_part = header + "." + body;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signed_part.data()),
       signed_part.size(), mac.data(), &mac_len);
  return signed_part + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac.data()), mac_len));
}

struct AccountService::Impl {
  Options options;
  mutable std::mutex m;
  std::map<std::string, std::pair<std::string, std::int64_t>> access;  // token -> (account id, exp)
  std::map<std::string, std::string> refresh;                           // token -> account id
  std::map<std::string, std::deque<Response>> queued;                   // route -> answers
  std::map<std::string, std::size_t> counts;                            // route -> requests
  std::map<std::pair<std::string, std::string>, Setting> settings;      // (account id, key) -> copy
  // The consent record of an account.
  struct Consent {
    std::optional<std::string> tos_version, tos_at, privacy_version, privacy_at;
    bool allow_data_collection = false;
    bool screen_samples_allowed = false;
  };
  std::map<std::string, Consent> consent;  // account id -> record
  // A link ticket the browser flow handed out, until its first use.
  struct LinkTicket {
    std::string provider;  // "google" or "steam"
    std::string steam_id;  // the Steam identity it presents (Steam tickets)
    std::int64_t exp = 0;
  };
  std::map<std::string, LinkTicket> tickets;  // ticket -> what it presents
  std::uint64_t next_steam = 1;
  std::uint64_t next_account = 1;

  std::int64_t now() const { return options.now ? options.now() : system_now(); }

  Account* by_email_locked(const std::string& email) {
    for (auto& a : options.accounts)
      if (a.email == email) return &a;
    return nullptr;
  }
  Account* by_id_locked(const std::string& id) {
    for (auto& a : options.accounts)
      if (a.id == id) return &a;
    return nullptr;
  }

  TokenPair issue_locked(const Account& account) {
    const std::int64_t exp = now() + options.access_lifetime.count();
    TokenPair pair{make_token(account.id, exp, "access"), make_token(account.id, now() + 30 * 24 * 3600, "refresh")};
    access[pair.access_token] = {account.id, exp};
    refresh[pair.refresh_token] = account.id;
    return pair;
  }

  static Response pair_response(const TokenPair& pair) {
    return json_response(200, json{{"access_token", pair.access_token},
                                   {"refresh_token", pair.refresh_token},
                                   {"token_type", "bearer"}}
                                  .dump());
  }

  static json profile(const Account& a) {
    return json{{"id", a.id},
                {"email", a.email.empty() ? json(nullptr) : json(a.email)},
                {"is_verified", a.is_verified},
                {"ui_language", a.ui_language ? json(*a.ui_language) : json(nullptr)}};
  }

  // The account of the request's live bearer token, or the refusal.
  std::expected<Account*, Response> bearer_locked(const Request& r) {
    auto auth = r.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ") || auth->size() <= 7)
      return std::unexpected(detail_body(401, "Not authenticated"));
    auto it = access.find(auth->substr(7));
    if (it == access.end()) return std::unexpected(detail_body(401, "Invalid token"));
    if (it->second.second <= now()) return std::unexpected(detail_body(401, "Token expired"));
    Account* a = by_id_locked(it->second.first);
    if (!a) return std::unexpected(detail_body(401, "Invalid token"));
    return a;
  }

  // A queued answer for the route, counting the request.
  std::optional<Response> scripted(const std::string& method, const std::string& path) {
    std::lock_guard lock(m);
    const std::string key = route_key(method, path);
    ++counts[key];
    auto it = queued.find(key);
    if (it == queued.end() || it->second.empty()) return std::nullopt;
    Response next = std::move(it->second.front());
    it->second.pop_front();
    return next;
  }

  Response login(const Request& r) {
    auto form = form_pairs(r.body);
    auto user = form.find("username");
    auto pass = form.find("password");
    if (user == form.end() || pass == form.end()) {
      json missing = json::array();
      for (const char* key : {"username", "password"})
        if (!form.contains(key)) missing.push_back({{"loc", {"body", key}}, {"msg", "field required"}});
      return detail_body(422, missing);
    }
    std::lock_guard lock(m);
    Account* a = by_email_locked(user->second);
    if (!a || a->password.empty() || a->password != pass->second) return detail_body(400, "LOGIN_BAD_CREDENTIALS");
    if (!a->active) return detail_body(400, "User account is inactive");
    if (auto lang = form.find("ui_language"); lang != form.end() && !lang->second.empty())
      a->ui_language = lang->second;
    return pair_response(issue_locked(*a));
  }

  Response refresh_pair(const Request& r) {
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("refresh_token") || !body["refresh_token"].is_string())
      return detail_body(422, json::array({{{"loc", {"body", "refresh_token"}}, {"msg", "field required"}}}));
    std::lock_guard lock(m);
    auto it = refresh.find(body["refresh_token"].get<std::string>());
    if (it == refresh.end()) return detail_body(401, "invalid refresh token");
    Account* a = by_id_locked(it->second);
    refresh.erase(it);  // spent: rotation
    if (!a || !a->active) return detail_body(401, "invalid refresh token");
    if (auto lang = body.find("ui_language"); lang != body.end() && lang->is_string())
      a->ui_language = lang->get<std::string>();
    return pair_response(issue_locked(*a));
  }

  Response me(const Request& r) {
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    return json_response(200, profile(**a).dump());
  }

  Response patch_me(const Request& r) {
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return detail_body(422, json::array({{{"loc", {"body"}}, {"msg", "value is not a valid dict"}}}));
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    if (auto lang = body.find("ui_language"); lang != body.end()) {
      if (!lang->is_string())
        return detail_body(422, json::array({{{"loc", {"body", "ui_language"}}, {"msg", "str type expected"}}}));
      (*a)->ui_language = lang->get<std::string>();
    }
    return json_response(200, profile(**a).dump());
  }

  static Response setting_body(int status, const Setting& copy) {
    json body = {{"data", json::parse(copy.data_json, nullptr, false)}, {"version", copy.version}};
    return json_response(status, body.dump());
  }

  Response get_setting(const Request& r, const std::string& key) {
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    auto it = settings.find({(*a)->id, key});
    if (it == settings.end()) return detail_body(404, "Setting not found");
    return setting_body(200, it->second);
  }

  Response put_setting(const Request& r, const std::string& key) {
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("data"))
      return detail_body(422, json::array({{{"loc", {"body", "data"}}, {"msg", "field required"}}}));
    std::optional<std::uint64_t> base;
    if (auto b = body.find("base_version"); b != body.end() && !b->is_null()) {
      if (!b->is_number_unsigned())
        return detail_body(422, json::array({{{"loc", {"body", "base_version"}}, {"msg", "value is not a valid integer"}}}));
      base = b->get<std::uint64_t>();
    }
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    auto& slot = settings[{(*a)->id, key}];
    if (slot.version != 0 && base != slot.version) {
      json current = {{"data", json::parse(slot.data_json, nullptr, false)}, {"version", slot.version}};
      return detail_body(409, json{{"current", current}});
    }
    slot.data_json = body["data"].dump();
    slot.version += 1;
    return setting_body(200, slot);
  }

  static std::string utc_stamp(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
  }

  static json consent_record(const Consent& c) {
    auto text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    return json{{"tos_accepted_version", text(c.tos_version)},
                {"tos_accepted_at", text(c.tos_at)},
                {"privacy_accepted_version", text(c.privacy_version)},
                {"privacy_accepted_at", text(c.privacy_at)},
                {"allow_data_collection", c.allow_data_collection},
                {"tos_update_required", c.tos_version != std::optional<std::string>(kTosVersion)},
                {"privacy_update_required", c.privacy_version != std::optional<std::string>(kPrivacyVersion)},
                {"data_consent_reaffirmation_required", false},
                {"screen_samples_allowed", c.screen_samples_allowed},
                {"screen_samples_consent_required", false},
                {"screen_samples_consent_version", nullptr}};
  }

  static Response legal_versions(const Request&) {
    return json_response(200, json{{"tos_version", kTosVersion},
                                   {"privacy_version", kPrivacyVersion},
                                   {"tos_url", "https://www.kavrel.test/legal/terms"},
                                   {"privacy_url", "https://www.kavrel.test/legal/privacy"}}
                                  .dump());
  }

  // A JSON object body whose listed keys have the given kinds, or the 422 naming the first that does not.
  static std::expected<json, Response> consent_body(const Request& r,
                                                    std::initializer_list<std::pair<const char*, bool>> keys) {
    json body = json::parse(r.body.empty() ? std::string("{}") : r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return std::unexpected(detail_body(422, json::array({{{"loc", {"body"}}, {"msg", "value is not a valid dict"}}})));
    for (const auto& [key, boolean] : keys) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) continue;
      if (boolean ? !it->is_boolean() : !it->is_string())
        return std::unexpected(detail_body(
            422, json::array({{{"loc", {"body", key}}, {"msg", boolean ? "value is not a valid boolean" : "str type expected"}}})));
    }
    return body;
  }

  Response get_consent(const Request& r) {
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    return json_response(200, consent_record(consent[(*a)->id]).dump());
  }

  Response accept_legal(const Request& r) {
    auto body = consent_body(r, {{"tos_version", false}, {"privacy_version", false}, {"client", false}});
    if (!body) return std::move(body.error());
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    Consent& c = consent[(*a)->id];
    const std::string at = utc_stamp(now());
    if (auto v = body->find("tos_version"); v != body->end() && v->is_string()) {
      c.tos_version = v->get<std::string>();
      c.tos_at = at;
    }
    if (auto v = body->find("privacy_version"); v != body->end() && v->is_string()) {
      c.privacy_version = v->get<std::string>();
      c.privacy_at = at;
    }
    return json_response(200, consent_record(c).dump());
  }

  Response patch_consent(const Request& r) {
    auto body = consent_body(r, {{"allow_data_collection", true}, {"screen_samples_disclosure_version", false}});
    if (!body) return std::move(body.error());
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    Consent& c = consent[(*a)->id];
    if (auto v = body->find("allow_data_collection"); v != body->end() && v->is_boolean())
      c.allow_data_collection = v->get<bool>();
    const bool disclosed = body->contains("screen_samples_disclosure_version") &&
                           (*body)["screen_samples_disclosure_version"].is_string();
    c.screen_samples_allowed = c.allow_data_collection && (disclosed || c.screen_samples_allowed);
    return json_response(200, consent_record(c).dump());
  }

  static json identities_body(const Account& a) {
    json list = json::array();
    if (!a.password.empty()) list.push_back({{"provider", "email"}, {"trusted", false}});
    if (a.google_linked) list.push_back({{"provider", "google"}, {"trusted", true}});
    if (a.steam_id) list.push_back({{"provider", "steam"}, {"trusted", true}, {"display_name", kSteamPersona}});
    return json{{"identities", list}, {"has_trusted_channel", a.google_linked || a.steam_id.has_value()}};
  }

  Response identities(const Request& r) {
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    return json_response(200, identities_body(**a).dump());
  }

  static Response health(const Request&) {
    return json_response(200, json{{"status", "ok"}, {"google", true}, {"steam", true}}.dump());
  }

  // The "link_ticket" of a JSON body, or the 422.
  static std::expected<std::string, Response> ticket_of(const Request& r) {
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("link_ticket") || !body["link_ticket"].is_string())
      return std::unexpected(detail_body(422, json::array({{{"loc", {"body", "link_ticket"}}, {"msg", "field required"}}})));
    return body["link_ticket"].get<std::string>();
  }

  std::string issue_ticket_locked(const std::string& provider) {
    std::string ticket = make_token(provider, now() + 600, "link");
    LinkTicket t{provider, {}, now() + 600};
    if (provider == "steam") t.steam_id = std::to_string(76561198000000000ULL + next_steam++);
    tickets[ticket] = std::move(t);
    return ticket;
  }

  // Spends the ticket: what it presents when it is live and of `provider`.
  std::optional<LinkTicket> spend_locked(const std::string& ticket, const std::string& provider) {
    auto it = tickets.find(ticket);
    if (it == tickets.end()) return std::nullopt;
    LinkTicket t = std::move(it->second);
    tickets.erase(it);
    if (t.provider != provider || t.exp <= now()) return std::nullopt;
    return t;
  }

  Account* by_steam_locked(const std::string& steam_id) {
    for (auto& a : options.accounts)
      if (a.steam_id == steam_id) return &a;
    return nullptr;
  }

  static int sign_in_methods(const Account& a) {
    return (a.password.empty() ? 0 : 1) + (a.google_linked ? 1 : 0) + (a.steam_id ? 1 : 0);
  }

  Response link(const Request& r, const std::string& provider) {
    auto ticket = ticket_of(r);
    if (!ticket) return std::move(ticket.error());
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    auto presented = spend_locked(*ticket, provider);
    if (!presented) return detail_body(400, "LINK_TICKET_INVALID");
    Account& account = **a;
    if (provider == "google") {
      if (account.google_linked) return detail_body(409, "GOOGLE_ALREADY_LINKED");
      account.google_linked = true;
    } else {
      if (account.steam_id) return detail_body(409, "STEAM_ALREADY_LINKED");
      if (by_steam_locked(presented->steam_id)) return detail_body(409, "STEAM_ACCOUNT_IN_USE");
      account.steam_id = presented->steam_id;
    }
    return json_response(200, identities_body(account).dump());
  }

  Response unlink(const Request& r, const std::string& provider) {
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    Account& account = **a;
    const bool linked = provider == "google" ? account.google_linked : account.steam_id.has_value();
    if (!linked) return detail_body(404, provider == "google" ? "GOOGLE_NOT_LINKED" : "STEAM_NOT_LINKED");
    if (sign_in_methods(account) <= 1) return detail_body(400, "LAST_SIGN_IN_METHOD");
    if (provider == "google")
      account.google_linked = false;
    else
      account.steam_id.reset();
    return json_response(200, identities_body(account).dump());
  }

  Response steam_register(const Request& r) {
    auto ticket = ticket_of(r);
    if (!ticket) return std::move(ticket.error());
    std::lock_guard lock(m);
    auto presented = spend_locked(*ticket, "steam");
    if (!presented) return detail_body(400, "LINK_TICKET_INVALID");
    if (by_steam_locked(presented->steam_id)) return detail_body(409, "STEAM_ACCOUNT_IN_USE");
    char id[32];
    std::snprintf(id, sizeof id, "usr_steam_%04llu", static_cast<unsigned long long>(next_account++));
    Account created{id, "", "", false, false, true, std::nullopt, presented->steam_id};
    options.accounts.push_back(created);
    return pair_response(issue_locked(options.accounts.back()));
  }

  Response add_email(const Request& r) {
    json body = json::parse(r.body, nullptr, false);
    const bool has_email = !body.is_discarded() && body.is_object() && body.contains("email") && body["email"].is_string();
    if (!has_email || body["email"].get<std::string>().find('@') == std::string::npos)
      return detail_body(422, json::array({{{"loc", {"body", "email"}}, {"msg", "value is not a valid email address"}}}));
    const std::string email = body["email"].get<std::string>();
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    if (!(*a)->email.empty()) return detail_body(400, "EMAIL_ALREADY_SET");
    if (by_email_locked(email)) return detail_body(409, "EMAIL_ALREADY_IN_USE");
    (*a)->email = email;
    (*a)->is_verified = false;
    if (auto lang = body.find("ui_language"); lang != body.end() && lang->is_string())
      (*a)->ui_language = lang->get<std::string>();
    return json_response(200, profile(**a).dump());
  }

  Response verify_email(const Request& r) {
    std::lock_guard lock(m);
    auto a = bearer_locked(r);
    if (!a) return std::move(a.error());
    if ((*a)->email.empty()) return detail_body(400, "EMAIL_MISSING");
    const bool verified = (*a)->is_verified;
    return json_response(200, json{{"sent", !verified}, {"already_verified", verified}}.dump());
  }

  Response authorize(const Request& r, const std::string& provider) {
    auto query = form_pairs(r.query);
    auto redirect = query.find("final_redirect");
    auto state = query.find("state");
    if (redirect == query.end() || redirect->second != kCallbackUrl)
      return detail_body(400, "final_redirect must be " + std::string(kCallbackUrl));
    if (state == query.end() || state->second.empty()) return detail_body(400, "missing state");
    std::string fragment;
    const bool link = query.contains("link") && query["link"] == "true";
    if (link) {
      std::lock_guard lock(m);
      fragment = provider + "_link_ticket=" + form_escape(issue_ticket_locked(provider));
    } else if (provider == "steam" && options.steam_identity_unbound) {
      std::lock_guard lock(m);
      fragment = "steam_link_ticket=" + form_escape(issue_ticket_locked(provider)) +
                 "&steam_persona=" + form_escape(kSteamPersona);
    } else {
      std::lock_guard lock(m);
      Account* a = by_email_locked(options.browser_email);
      if (!a) {
        fragment = "error=account_not_found";
      } else {
        const TokenPair pair = issue_locked(*a);
        fragment = "access_token=" + form_escape(pair.access_token) + "&refresh_token=" +
                   form_escape(pair.refresh_token) + "&token_type=bearer";
      }
    }
    fragment += "&state=" + form_escape(state->second);
    Response out;
    out.status = 302;
    out.headers.emplace_back("Location", std::string(kCallbackUrl) + "#" + fragment);
    return out;
  }
};

AccountService::AccountService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<AccountService> AccountService::create(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  return std::shared_ptr<AccountService>(new AccountService(std::move(impl)));
}

std::shared_ptr<AccountService> AccountService::install(Server& server, Options options) {
  auto service = create(std::move(options));
  service->add_routes([&](std::string m, std::string p, Handler h) { server.route(std::move(m), std::move(p), std::move(h)); });
  return service;
}

std::shared_ptr<AccountService> AccountService::install(Server& server) { return install(server, Options{}); }

void AccountService::add_routes(const std::function<void(std::string method, std::string path, Handler handler)>& add) {
  auto bind = [&](const std::string& method, const std::string& path, Response (Impl::*fn)(const Request&)) {
    std::shared_ptr<Impl> impl = impl_;
    add(method, path, [impl, method, path, fn](const Request& r) {
      if (auto queued = impl->scripted(method, path)) return std::move(*queued);
      return ((*impl).*fn)(r);
    });
  };
  bind("POST", kLoginPath, &Impl::login);
  bind("POST", kRefreshPath, &Impl::refresh_pair);
  bind("GET", kMePath, &Impl::me);
  bind("PATCH", kMePath, &Impl::patch_me);
  bind("GET", kIdentitiesPath, &Impl::identities);
  bind("POST", kSteamRegisterPath, &Impl::steam_register);
  bind("POST", kAddEmailPath, &Impl::add_email);
  bind("POST", kVerifyEmailPath, &Impl::verify_email);
  {
    std::shared_ptr<Impl> impl = impl_;
    add("GET", kHealthPath, [impl](const Request& r) {
      if (auto queued = impl->scripted("GET", kHealthPath)) return std::move(*queued);
      return Impl::health(r);
    });
  }
  for (const auto& [path, provider] : {std::pair{kGoogleLinkPath, "google"}, std::pair{kSteamLinkPath, "steam"}}) {
    for (const char* method : {"POST", "DELETE"}) {
      std::shared_ptr<Impl> impl = impl_;
      const std::string p = path, name = provider, m = method;
      add(m, p, [impl, p, name, m](const Request& r) {
        if (auto queued = impl->scripted(m, p)) return std::move(*queued);
        return m == "POST" ? impl->link(r, name) : impl->unlink(r, name);
      });
    }
  }
  for (const char* method : {"GET", "PUT"}) {
    std::shared_ptr<Impl> impl = impl_;
    const std::string m = method;
    add(m, kStudioSettingPath, [impl, m](const Request& r) {
      if (auto queued = impl->scripted(m, kStudioSettingPath)) return std::move(*queued);
      return m == "GET" ? impl->get_setting(r, "overlay_studio") : impl->put_setting(r, "overlay_studio");
    });
  }
  bind("GET", kConsentPath, &Impl::get_consent);
  bind("PATCH", kConsentPath, &Impl::patch_consent);
  bind("POST", kAcceptLegalPath, &Impl::accept_legal);
  {
    std::shared_ptr<Impl> impl = impl_;
    add("GET", kLegalVersionsPath, [impl](const Request& r) {
      if (auto queued = impl->scripted("GET", kLegalVersionsPath)) return std::move(*queued);
      return Impl::legal_versions(r);
    });
  }
  for (const auto& [path, provider] : {std::pair{kGoogleAuthorizePath, "google"}, std::pair{kSteamAuthorizePath, "steam"}}) {
    std::shared_ptr<Impl> impl = impl_;
    const std::string p = path;
    const std::string name = provider;
    add("GET", p, [impl, p, name](const Request& r) {
      if (auto queued = impl->scripted("GET", p)) return std::move(*queued);
      return impl->authorize(r, name);
    });
  }
}

void AccountService::push(const std::string& method, const std::string& path, Response answer) {
  std::lock_guard lock(impl_->m);
  impl_->queued[route_key(method, path)].push_back(std::move(answer));
}

std::size_t AccountService::served(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->counts.find(route_key(method, path));
  return it == impl_->counts.end() ? 0 : it->second;
}

std::optional<TokenPair> AccountService::issue(const std::string& email) {
  std::lock_guard lock(impl_->m);
  Account* a = impl_->by_email_locked(email);
  if (!a) return std::nullopt;
  return impl_->issue_locked(*a);
}

std::optional<Account> AccountService::account(const std::string& email) const {
  std::lock_guard lock(impl_->m);
  for (const auto& a : impl_->options.accounts)
    if (a.email == email) return a;
  return std::nullopt;
}

bool AccountService::update(const std::string& email, const std::function<void(Account&)>& change) {
  std::lock_guard lock(impl_->m);
  Account* a = impl_->by_email_locked(email);
  if (!a) return false;
  Account copy = *a;
  change(copy);
  copy.id = a->id;
  copy.email = a->email;
  *a = std::move(copy);
  return true;
}

std::optional<Account> AccountService::account_by_id(const std::string& id) const {
  std::lock_guard lock(impl_->m);
  for (const auto& a : impl_->options.accounts)
    if (a.id == id) return a;
  return std::nullopt;
}

std::string AccountService::issue_link_ticket(const std::string& provider) {
  std::lock_guard lock(impl_->m);
  return impl_->issue_ticket_locked(provider);
}

std::optional<AccountService::Setting> AccountService::setting(const std::string& email, const std::string& key) const {
  std::lock_guard lock(impl_->m);
  for (const auto& a : impl_->options.accounts) {
    if (a.email != email) continue;
    auto it = impl_->settings.find({a.id, key});
    if (it == impl_->settings.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

bool AccountService::put_setting(const std::string& email, const std::string& key, Setting copy) {
  std::lock_guard lock(impl_->m);
  Account* a = impl_->by_email_locked(email);
  if (!a) return false;
  impl_->settings[{a->id, key}] = std::move(copy);
  return true;
}

void AccountService::revoke_all() {
  std::lock_guard lock(impl_->m);
  impl_->access.clear();
  impl_->refresh.clear();
}

void add_routes(const std::function<void(std::string method, std::string path, Handler handler)>& add) {
  AccountService::create(AccountService::Options{})->add_routes(add);
}

Response rate_limited(std::optional<std::string> retry_after) {
  Response out = detail_body(429, "Too many requests");
  if (retry_after) out.headers.emplace_back("Retry-After", *retry_after);
  return out;
}

Response upgrade_required(std::optional<std::string> min_version) {
  Response out = detail_body(426, json{{"code", "UPGRADE_REQUIRED"}, {"message", "client version retired"}});
  if (min_version) out.headers.emplace_back("X-Min-Client-Version", *min_version);
  // The header the client reads the minimum from.
  if (min_version) out.headers.emplace_back("Upgrade", "kavrel-client/" + *min_version);
  return out;
}

Response detail(int status, const std::string& text) { return detail_body(status, text); }

Response raw_json(int status, std::string body) { return json_response(status, std::move(body)); }

Response hang_up(std::chrono::milliseconds after) {
  Response out;
  out.drop = true;
  out.delay = after;
  return out;
}

}  // namespace kavrel::devcloud::account_routes
