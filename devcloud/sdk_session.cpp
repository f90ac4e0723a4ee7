/*
 * Builds the JSON answers of the sign-in exchange and the health check, and judges whether a
 * sign-in request is well formed. The default handler and the scripted route share one check, so a
 * malformed request gets the same 400 from both. Under scripting, that check runs before the queue
 * is consulted and a refusal uses up no queued answer.
 */
#include "devcloud/sdk_session.h"

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::sdk_session {

namespace {

Response bad_request(const std::string& reason) {
  nlohmann::json body = {{"code", "bad_request"}, {"message", reason}};
  return json_response(400, body.dump());
}

std::optional<Response> checked(const Request& request) {
  if (auto reason = check_session_request(request)) return bad_request(*reason);
  return std::nullopt;
}

}  // namespace

Response granted(const Grant& grant) {
  nlohmann::json body = {{"service_token", grant.service_token}, {"expires_in", grant.expires_in}};
  if (grant.sid) body["sid"] = *grant.sid;
  // The text is parsed so that it nests as an object instead of a quoted string; malformed text
  // throws here.
  if (grant.quota_json) body["quota"] = nlohmann::json::parse(*grant.quota_json);
  return json_response(200, body.dump());
}

Response refused(int status, std::optional<std::string> code) {
  nlohmann::json body = nlohmann::json::object();
  if (code) body["code"] = *code;
  return json_response(status, body.dump());
}

Response rate_limited(std::optional<std::string> retry_after, std::optional<std::string> code) {
  Response out = refused(429, std::move(code));
  if (retry_after) out.headers.emplace_back("Retry-After", *retry_after);
  return out;
}

Response not_a_record() { return json_response(200, R"({"token":"x","ttl":60})"); }

Response late(Response answer, std::chrono::milliseconds delay) {
  answer.delay = delay;
  return answer;
}

// Returns the first fault found, in the order method, body, credential, texts, then the rules of
// the credential kind, so a request with several faults reports one of them.
std::optional<std::string> check_session_request(const Request& request) {
  if (request.method != "POST") return "the method is not POST";
  // With exceptions switched off, a malformed body comes back as a discarded value and is turned
  // into a reason.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return "the body is not a JSON object";
  auto cred = body.find("credential");
  if (cred == body.end() || !cred->is_object()) return "no credential object";
  auto kind = cred->find("kind");
  if (kind == cred->end() || !kind->is_string()) return "no credential kind";
  for (const char* key : {"sdk_version", "platform"}) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::string("no ") + key;
  }
  const auto authorization = request.header("Authorization");
  if (*kind == "api_key") {
    auto value = cred->find("value");
    if (value == cred->end() || !value->is_string() || value->get<std::string>().empty()) return "no API key";
    if (authorization) return "an Authorization header with an API key";
    return std::nullopt;
  }
  if (*kind == "oauth") {
    if (cred->contains("value")) return "a credential value with oauth";
    // "Bearer " is 7 characters long, so a header of exactly that size carries no token.
    if (!authorization || !authorization->starts_with("Bearer ") || authorization->size() == 7)
      return "no bearer token with oauth";
    return std::nullopt;
  }
  return "an unknown credential kind";
}

Handler default_handler() {
  return [](const Request& request) {
    if (auto refusal = checked(request)) return std::move(*refusal);
    return granted();
  };
}

std::shared_ptr<ScriptedRoute> install(Server& server) {
  // The route table replaces a route with the same method and pattern, so this takes the place of
  // the handler that the server adds at its start.
  return ScriptedRoute::install(server, "POST", kPath, granted(), &checked);
}

}  // namespace kavrel::devcloud::sdk_session

namespace kavrel::devcloud::health {

Response answer(int status) {
  if (status == 200) return json_response(200, R"({"status":"ok"})");
  // A 204 must not carry a body, so it is built without one and without a content type.
  if (status == 204) return Response{204, {}, {}, {}};
  return json_response(status, R"({"status":"unavailable"})");
}

std::shared_ptr<ScriptedRoute> install(Server& server) {
  return ScriptedRoute::install(server, "GET", kPath, answer(200));
}

}  // namespace kavrel::devcloud::health
