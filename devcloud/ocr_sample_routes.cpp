/*
 * Answers each posted sample from a queue of scripted responses or, once that is empty, by
 * checking the token and body and looking the id up among those recorded. The route's handler
 * holds a shared pointer to the service, which therefore lives as long as the handler does. One
 * mutex guards both the queue and the recorded samples.
 */
#include "devcloud/ocr_sample_routes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "devcloud/upload_routes.h"

namespace kavrel::devcloud::ocr_sample_routes {

using json = nlohmann::json;

std::shared_ptr<OcrSampleService> OcrSampleService::install(Server& server) {
  auto service = std::make_shared<OcrSampleService>();
  service->add_to(
      [&server](std::string m, std::string p, Handler h) { server.route(std::move(m), std::move(p), std::move(h)); });
  return service;
}

void OcrSampleService::add_to(const std::function<void(std::string, std::string, Handler)>& add) {
  // shared_from_this() throws std::bad_weak_ptr unless a shared_ptr already owns the service, so
  // both callers here create it with make_shared.
  auto self = shared_from_this();
  add("POST", kOcrSamplesPath, [self](const Request& r) { return self->handle(r); });
}

void OcrSampleService::push(Response answer) {
  std::lock_guard lock(m_);
  queued_.push_back(std::move(answer));
}

std::vector<Received> OcrSampleService::samples() const {
  std::lock_guard lock(m_);
  return samples_;
}

Response OcrSampleService::handle(const Request& request) {
  {
    // This lock ends with its block: std::mutex is not recursive, and the function locks it again
    // below. A scripted answer skips the token and body checks and records no sample.
    std::lock_guard lock(m_);
    if (!queued_.empty()) {
      Response r = std::move(queued_.front());
      queued_.pop_front();
      return r;
    }
  }
  if (!upload_routes::has_bearer(request)) return upload_routes::refusal(401, "UNAUTHORIZED", "missing bearer token");
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("samples") || !body["samples"].is_array() ||
      body["samples"].size() != 1 || !body["samples"][0].is_object() || !body["samples"][0].contains("sample_id") ||
      !body["samples"][0]["sample_id"].is_string())
    return upload_routes::refusal(422, "INVALID_BODY", "expected {\"samples\": [one sample]}");
  const std::string id = body["samples"][0]["sample_id"].get<std::string>();
  std::lock_guard lock(m_);
  // Lookup and insertion share one lock, so two simultaneous posts of an id cannot both be
  // "accepted". A duplicate keeps the first body.
  const bool seen = std::ranges::any_of(samples_, [&](const Received& s) { return s.sample_id == id; });
  if (!seen) samples_.push_back({id, request.body});
  return json_response(200, json{{"results", {{{"sample_id", id}, {"status", seen ? "duplicate" : "accepted"}}}}}.dump());
}

void add_routes(const std::function<void(std::string, std::string, Handler)>& add) {
  std::make_shared<OcrSampleService>()->add_to(add);
}

}  // namespace kavrel::devcloud::ocr_sample_routes
