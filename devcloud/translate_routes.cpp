#include "devcloud/translate_routes.h"

#include <expected>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text/repeated_phrase.h"
#include "core/text/sureness.h"
#include "devcloud/t5_translator.h"
#include "devcloud/upgrader.h"

namespace kavrel::devcloud::translate_routes {

namespace {

using json = nlohmann::json;

Response error_body(int status, const std::string& code, const std::string& message) {
  return json_response(status, json{{"detail", {{"code", code}, {"message", message}}}}.dump());
}

// "Bearer " is 7 characters, so the size test asks for at least one more: "Bearer x" passes,
// "Bearer " alone does not. The prefix must match in case.
bool has_bearer(const Request& r) {
  auto auth = r.header("Authorization");
  return auth && auth->size() > 7 && auth->starts_with("Bearer ");
}

// The request body when it is an object with "text" and "target_lang" strings; else the refusal.
std::expected<json, Response> translation_request(const Request& r) {
  // The token is checked before the body is read, so a request that lacks both gets 401, not 400.
  if (!has_bearer(r)) return std::unexpected(error_body(401, "UNAUTHORIZED", "missing bearer token"));
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::unexpected(error_body(400, "BAD_REQUEST", "not a JSON object"));
  // "text" is looked up first, so a body without either key is told "missing text". An empty
  // string passes. After this loop the handlers can read both keys as strings.
  for (const char* key : {"text", "target_lang"}) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string())
      return std::unexpected(error_body(400, "BAD_REQUEST", std::string("missing ") + key));
  }
  return body;
}

// For the reply only: a missing or non-string language is reported as "en", while the translators
// are handed an empty string in that case.
std::string source_of(const json& body) {
  auto it = body.find("source_lang");
  return it != body.end() && it->is_string() ? it->get<std::string>() : "en";
}

// Counts the steps from blank to non-blank, so runs of blanks and blanks at the ends add nothing:
// " hi  you" gives 2, an empty text 0.
std::size_t words_of(const std::string& text) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

using Model = std::shared_ptr<const t5::Translator>;

// The model's translation and how sure it is when there is a model for the pair, else why not
// (empty: no model).
std::expected<t5::Scored, std::string> model_translation(const Model& model, const std::string& text,
                                                         const json& body, const std::string& target) {
  if (!model) return std::unexpected(std::string());
  auto source = body.find("source_lang");
  return model->translate_scored_or_log(
      text, source != body.end() && source->is_string() ? source->get<std::string>() : "", target);
}

using Better = std::shared_ptr<const upgrader::Upgrader>;

// Tickets handed out by the main route, redeemed by the upgrade route.
struct Tickets {
  struct Open {
    std::string text;
    std::string target;
    std::optional<std::string> translated;  // the model's translation when it made one
    std::string source;
    std::string game;  // the request's domain context
  };
  std::mutex m;
  std::map<std::string, Open> open;
  std::uint64_t next = 1;
};

std::string game_of(const json& body) {
  return body.value(json::json_pointer("/domain/context"), std::string());
}

// The upgrader's translation of a pair that no translator serves; nothing when it serves it not.
std::optional<std::expected<std::string, std::string>> first_from_upgrader(const Model& model, const Better& better,
                                                                            const std::string& text, const json& body,
                                                                            const std::string& target) {
  // The result has three states: nothing means the caller goes on to the model, an inner value is
  // the upgrader's translation, and an inner error is a run that failed.
  if (!better) return std::nullopt;
  auto source = body.find("source_lang");
  const std::string from = source != body.end() && source->is_string() ? source->get<std::string>() : "";
  // The model comes first: a pair it serves is left to it, and the upgrader then gets its turn
  // only through a ticket.
  if (model && model->translates(from, target)) return std::nullopt;
  if (!upgrader::Upgrader::translates(from, target)) return std::nullopt;
  return better->translate(text, from, target, game_of(body));
}

// The upgrader's answer with how sure its words alone make it (the upgrader gives no figure of its
// own).
std::expected<t5::Scored, std::string> scored(const std::expected<std::string, std::string>& answer,
                                              const std::string& source) {
  if (!answer) return std::unexpected(answer.error());
  return t5::Scored{*answer, text::translation_confidence(source, *answer, std::nullopt)};
}

// The refusal of a text that no model translated (the stand-in without its echo), `why` the model's.
Response untranslated(const Model& model, const json& body, const std::string& target, const std::string& why) {
  // Asks the model again whether it serves the pair, because `why` is free text and does not
  // reliably tell the two refusals apart.
  auto source = body.find("source_lang");
  const std::string from = source != body.end() && source->is_string() ? source->get<std::string>() : "";
  if (model && model->translates(from, target)) {
    // A translation that said a phrase over and over is refused in the words the clients know it by.
    if (why.find(text::kRepeatedItselfText) != std::string::npos)
      return error_body(500, "TRANSLATION_FAILED", std::string(text::kRepeatedItselfText));
    return error_body(500, "TRANSLATION_FAILED", "the translation model failed on this text");
  }
  return error_body(422, kUnsupportedPairCode,
                    "no translation model here translates " + (from.empty() ? std::string("en") : from) + " into " + target);
}

Handler translate_handler(std::shared_ptr<Tickets> tickets, Model model, bool echo, Better better) {
  return [tickets, model, echo, better](const Request& r) {
    auto body = translation_request(r);
    if (!body) return std::move(body.error());
    const std::string text = (*body)["text"].get<std::string>();
    const std::string target = (*body)["target_lang"].get<std::string>();
    const auto first = first_from_upgrader(model, better, text, *body, target);
    if (first && !*first && !echo) return error_body(500, "TRANSLATION_FAILED", "the translation model failed on this text");
    // `first` is an optional around an expected: `*first` tests whether the run worked, and
    // `**first` is the text, which `scored` takes wrapped in a fresh expected.
    const auto translated = first && *first ? scored(**first, text) : model_translation(model, text, *body, target);
    if (!translated && !echo) return untranslated(model, *body, target, translated.error());
    json out = {{"translated_text", translated ? translated->text : stand_in_translation(text, target)},
                {"source_lang", source_of(*body)},
                {"target_lang", target},
                {"tokens_used", words_of(text)},
                {"processing_mode", first && *first ? "llm" : "nmt"},
                {"domain_used", (*body).value(json::json_pointer("/domain/category"), std::string("gaming"))},
                {"detected_source_lang", source_of(*body)}};
    // How sure the model is of its translation (the echo of a stand-in without one says nothing).
    if (translated) out["confidence"] = translated->confidence;
    auto upgrade = body->find("accepts_llm_upgrade");
    if (!(first && *first) && upgrade != body->end() && upgrade->is_boolean() && upgrade->get<bool>()) {
      // The lock covers both taking the number and storing the entry, so no two tickets share an
      // id; the first is "tk-1".
      std::lock_guard lock(tickets->m);
      const std::string ticket = "tk-" + std::to_string(tickets->next++);
      auto source = body->find("source_lang");
      tickets->open[ticket] = {text, target, translated ? std::optional(translated->text) : std::nullopt,
                               source != body->end() && source->is_string() ? source->get<std::string>() : "",
                               game_of(*body)};
      out["llm_pending"] = ticket;
    }
    return json_response(200, out.dump());
  };
}

// Makes the same choice as the main handler but has no ticket store, so "accepts_llm_upgrade" has
// no effect here.
Handler platform_handler(Model model, bool echo, Better better) {
  return [model, echo, better](const Request& r) {
    auto body = translation_request(r);
    if (!body) return std::move(body.error());
    const std::string text = (*body)["text"].get<std::string>();
    const std::string target = (*body)["target_lang"].get<std::string>();
    const auto first = first_from_upgrader(model, better, text, *body, target);
    if (first && !*first && !echo) return error_body(500, "TRANSLATION_FAILED", "the translation model failed on this text");
    const auto translated = first && *first ? scored(**first, text) : model_translation(model, text, *body, target);
    if (!translated && !echo) return untranslated(model, *body, target, translated.error());
    json out = {{"translated_text", translated ? translated->text : stand_in_translation(text, target)},
                {"source_lang", source_of(*body)},
                {"target_lang", target},
                {"is_final", body->value("is_final", true)}};
    return json_response(200, out.dump());
  };
}

Handler upgrade_handler(std::shared_ptr<Tickets> tickets, Better better) {
  return [tickets, better](const Request& r) {
    if (!has_bearer(r)) return error_body(401, "UNAUTHORIZED", "missing bearer token");
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("ticket") || !body["ticket"].is_string())
      return error_body(400, "BAD_REQUEST", "missing ticket");
    Tickets::Open ticket;
    {
      std::lock_guard lock(tickets->m);
      auto it = tickets->open.find(body["ticket"].get<std::string>());
      if (it == tickets->open.end()) return error_body(404, "UNKNOWN_TICKET", "no such ticket");
      // Taking the entry out under the same lock as the lookup makes a ticket good for one use: a
      // second request gets 404, even after a failed upgrade.
      ticket = std::move(it->second);
      tickets->open.erase(it);
    }
    if (better) {
      // The model runs outside the tickets' lock: other requests go on meanwhile.
      auto improved = better->translate(ticket.text, ticket.source, ticket.target, ticket.game);
      if (!improved) return Response{204, {}, ""};
      return json_response(200, json{{"translated_text", *improved},
                                     {"processing_mode", "llm"},
                                     {"confidence", text::translation_confidence(ticket.text, *improved, std::nullopt)}}
                                    .dump());
    }
    // The suffix belongs to the fallback value only: a stored model translation is returned
    // unchanged, while "hello" into "de" without one becomes "[de] HELLO (refined)".
    json out = {{"translated_text", ticket.translated.value_or(stand_in_translation(ticket.text, ticket.target) + " (refined)")},
                {"processing_mode", "llm"}};
    return json_response(200, out.dump());
  };
}

Response warm_handler(const Request& r) {
  if (!has_bearer(r)) return error_body(401, "UNAUTHORIZED", "missing bearer token");
  return json_response(200, R"({"status":"warm"})");
}

}  // namespace

// Works byte by byte and changes only a to z, so multi-byte UTF-8 characters stay whole: "café"
// into "de" gives "[de] CAFé".
std::string stand_in_translation(const std::string& text, const std::string& target) {
  std::string out = "[" + target + "] ";
  for (char c : text) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return out;
}

void add_routes(const std::function<void(std::string method, std::string path, Handler handler)>& add,
                std::shared_ptr<const t5::Translator> translator, bool echo,
                std::shared_ptr<const upgrader::Upgrader> upgrader) {
  // Each call makes its own store, so tickets from one set of routes are unknown to another. The
  // main and upgrade handlers must get the same one.
  auto tickets = std::make_shared<Tickets>();
  add("POST", kTranslatePath, translate_handler(tickets, translator, echo, upgrader));
  add("POST", kPlatformPath, platform_handler(translator, echo, upgrader));
  add("POST", kUpgradePath, upgrade_handler(tickets, upgrader));
  add("POST", kWarmPath, warm_handler);
}

Response translation(const std::string& text, const std::string& extra_json) {
  // Must be valid object text, as malformed JSON throws here. `text` is set afterwards and so wins
  // over a "translated_text" among the extras.
  json out = json::parse(extra_json);
  out["translated_text"] = text;
  return json_response(200, out.dump());
}

Response quota_exceeded(std::optional<std::string> window) {
  json detail = {{"code", "QUOTA_EXCEEDED"}};
  if (window) detail["window"] = *window;
  return json_response(429, json{{"detail", detail}}.dump());
}

Response rate_limited(std::optional<std::string> retry_after) {
  Response out = json_response(429, json{{"detail", {{"code", "RATE_LIMITED"}}}}.dump());
  if (retry_after) out.headers.emplace_back("Retry-After", *retry_after);
  return out;
}

Response refused(int status, const std::string& code) {
  return json_response(status, json{{"error", {{"code", code}}}}.dump());
}

Response plain(int status, std::string body) {
  Response out;
  out.status = status;
  out.headers.emplace_back("Content-Type", "text/plain");
  out.body = std::move(body);
  return out;
}

std::shared_ptr<Replies> Replies::install(Server& server, const std::string& method, const std::string& path,
                                          Handler fallback) {
  // Builds a whole set of default routes and keeps the one whose method and path both match; the
  // others are dropped. That set has no translator or upgrader, and echo is on.
  if (!fallback) {
    add_routes([&](std::string m, std::string p, Handler h) {
      if (m == method && p == path) fallback = std::move(h);
    });
  }
  std::shared_ptr<Replies> replies(new Replies());
  // A path outside the default routes still has no handler here, so it answers 404 once the queue
  // is empty. `fallback_` is set before the route is registered, which lets `answer` read it
  // without the lock.
  replies->fallback_ = fallback ? std::move(fallback) : respond(404, {}, "");
  // The route holds its own reference, so the queue lives on if the caller drops the returned
  // pointer.
  server.route(method, path, [replies](const Request& r) { return replies->answer(r); });
  return replies;
}

void Replies::push(Response answer) {
  std::lock_guard lock(m_);
  queue_.push_back(std::move(answer));
}

std::size_t Replies::served() const {
  std::lock_guard lock(m_);
  return served_;
}

Response Replies::answer(const Request& request) {
  {
    std::lock_guard lock(m_);
    ++served_;
    if (!queue_.empty()) {
      Response next = std::move(queue_.front());
      queue_.pop_front();
      return next;
    }
  }
  // Runs after the lock is released, so a slow handler does not hold up `push`, `served` or other
  // requests.
  return fallback_(request);
}

}  // namespace kavrel::devcloud::translate_routes
