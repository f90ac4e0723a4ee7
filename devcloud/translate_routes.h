// The translation service over HTTP: "POST /api/v1/translate" (main route),
// "POST /api/v1/platform/translate" (platform credentials),
// "POST /api/v1/translate/upgrade" (the improved translation behind a ticket)
// and "POST /api/v1/translate/warm" (the warm-up at a session's start).
//
// Default answers are deterministic and recognisable: the translation of a
// text is "[<target_lang>] " followed by the text with its ASCII letters
// upper-cased ("hello" to "de" gives "[de] HELLO"); "detected_source_lang"
// (main route) and "source_lang" echo the request's "source_lang" ("en" when it
// sent none); "tokens_used" is the number of space-separated words. A main
// request with "accepts_llm_upgrade" gets a ticket in "llm_pending", and the
// upgrade of that ticket answers the same translation followed by " (refined)"
// with processing_mode "llm". A request without "Authorization: Bearer ..." is
// answered 401; a body without "text" or "target_lang" 400.
//
// With a translator (see t5_translator.h), the main, platform and upgrade routes answer its
// translation instead, the upgrade the same text as the main route (no " (refined)"); a pair
// it does not translate keeps the default answer. Without the echo (the stand-in a player's
// build runs against), a text that no model translates is refused instead of echoed: 422
// {"detail": {"code": "UNSUPPORTED_LANGUAGE_PAIR"}} for a pair without a model (every pair,
// without a translator), 500 {"detail": {"code": "TRANSLATION_FAILED"}} for a failed run; no
// upgrade ticket is handed out then.
//
// With an upgrader (see upgrader.h), the upgrade of a ticket answers the upgrader's translation
// with processing_mode "llm" (a pair it does not translate, or a failed run: 204, no upgrade), and
// a pair that no translator serves and the upgrader does is translated by the upgrader on the main
// and platform routes (processing_mode "llm", and no ticket: nothing better would follow).
//
// Tests script answers per route with Replies: queued answers go out one per
// request, then the default behaviour resumes.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devcloud/server.h"

namespace kavrel::devcloud::t5 {
class Translator;
}
namespace kavrel::devcloud::upgrader {
class Upgrader;
}

namespace kavrel::devcloud::translate_routes {

inline constexpr const char* kTranslatePath = "/api/v1/translate";
inline constexpr const char* kPlatformPath = "/api/v1/platform/translate";
inline constexpr const char* kUpgradePath = "/api/v1/translate/upgrade";
inline constexpr const char* kWarmPath = "/api/v1/translate/warm";

// Adds the four routes through `add` (the server's start uses it), answering with `translator`'s
// translations when given; `echo`: texts without a model translation get the stand-in's answer
// (else they are refused, above).
void add_routes(const std::function<void(std::string method, std::string path, Handler handler)>& add,
                std::shared_ptr<const t5::Translator> translator = nullptr, bool echo = true,
                std::shared_ptr<const upgrader::Upgrader> upgrader = nullptr);

inline constexpr const char* kUnsupportedPairCode = "UNSUPPORTED_LANGUAGE_PAIR";

// The stand-in's translation of `text` into `target`.
std::string stand_in_translation(const std::string& text, const std::string& target);

// 200 {"translated_text": text, ...extra members given as compact JSON object text}.
Response translation(const std::string& text, const std::string& extra_json = "{}");
// 429 with {"detail": {"code": "QUOTA_EXCEEDED", "window": window}} (no window member without one).
Response quota_exceeded(std::optional<std::string> window);
// 429 with "Retry-After: retry_after" when given (seconds or an HTTP date) and {"detail": {"code": "RATE_LIMITED"}}.
Response rate_limited(std::optional<std::string> retry_after);
// `status` with {"error": {"code": code}} (platform refusals), or the text body as given.
Response refused(int status, const std::string& code);
Response plain(int status, std::string body);

// Answers queued by a test for one route, ahead of that route's default behaviour.
class Replies {
 public:
  // Replaces `method` `path` on `server` with the queue in front of `fallback`
  // (when empty, a fresh default handler of that route: its upgrade tickets are
  // its own, so a scripted translate route's tickets are not known to the
  // default upgrade route).
  static std::shared_ptr<Replies> install(Server& server, const std::string& method, const std::string& path,
                                          Handler fallback = {});
  void push(Response answer);
  // Requests answered so far, queued or not.
  std::size_t served() const;

 private:
  Response answer(const Request& request);
  mutable std::mutex m_;
  std::deque<Response> queue_;
  Handler fallback_;
  std::size_t served_ = 0;
};

}  // namespace kavrel::devcloud::translate_routes
