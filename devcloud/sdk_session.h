// The service's sign-in exchange, "POST /api/v1/sdk/session": the answers it
// can give and the check of what a client sends. A request that is not well
// formed (see check_session_request) is answered 400 with code "bad_request",
// so a test sees the fault in its request log and in the client's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "devcloud/scripted_route.h"
#include "devcloud/server.h"

namespace kavrel::devcloud::sdk_session {

inline constexpr const char* kPath = "/api/v1/sdk/session";

struct Grant {
  std::string service_token = "svc-granted-token";
  std::uint64_t expires_in = 3600;
  std::optional<std::string> sid;
  // Compact JSON text of "quota"; left out when empty.
  std::optional<std::string> quota_json;
};

// 200 with the service-token record.
Response granted(const Grant& grant = {});
// `status` (401, 403, 410, 402, 404, 426, 5xx ...) with {"code": code} or, without a code, {}.
Response refused(int status, std::optional<std::string> code = std::nullopt);
// 429 with "Retry-After: retry_after" when given (seconds or an HTTP date).
Response rate_limited(std::optional<std::string> retry_after, std::optional<std::string> code = std::nullopt);
// 200 whose body is JSON but not the record.
Response not_a_record();
// `answer`, held back by `delay`.
Response late(Response answer, std::chrono::milliseconds delay);

// Nothing when the request is well formed: a JSON object body with "credential" {"kind":
// "api_key" with a non-empty "value", or "oauth" without one}, "sdk_version" and "platform"
// texts; "Authorization: Bearer <token>" exactly for "oauth", never for "api_key". Otherwise the
// reason.
std::optional<std::string> check_session_request(const Request& request);

// The checked default handler (grants a session of an hour).
Handler default_handler();

// Scripting: replaces the route with a checked, scripted one whose default is granted().
std::shared_ptr<ScriptedRoute> install(Server& server);

}  // namespace kavrel::devcloud::sdk_session

namespace kavrel::devcloud::health {

inline constexpr const char* kPath = "/api/health";

// 200 {"status":"ok"}, 204 without a body, or `status` with a short JSON body.
Response answer(int status);

// Replaces "GET /api/health" with a scripted route whose default is answer(200).
std::shared_ptr<ScriptedRoute> install(Server& server);

}  // namespace kavrel::devcloud::health
