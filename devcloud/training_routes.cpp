/*
 * Answers two POST routes, one that takes batches of samples and one that takes feedback on a
 * sample already taken, and keeps what arrives in memory for later reading. Both routes go through
 * handle(), which sends a queued answer if there is one, else checks the bearer token and passes
 * the request on. Feedback depends on earlier samples: its id must be among those stored. The
 * queues and both lists are shared under one mutex.
 */
#include "devcloud/training_routes.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "devcloud/upload_routes.h"

namespace kavrel::devcloud::training_routes {

namespace {

using json = nlohmann::json;
using upload_routes::has_bearer;
using upload_routes::refusal;

}  // namespace

std::shared_ptr<TrainingService> TrainingService::install(Server& server) {
  auto service = std::make_shared<TrainingService>();
  service->add_to(
      [&server](std::string m, std::string p, Handler h) { server.route(std::move(m), std::move(p), std::move(h)); });
  return service;
}

void TrainingService::add_to(const std::function<void(std::string, std::string, Handler)>& add) {
  // The handlers hold the service alive, so add_routes() can drop its own pointer. The service
  // must already be owned by a shared_ptr, or shared_from_this() throws.
  auto self = shared_from_this();
  add("POST", kSamplesPath, [self](const Request& r) { return self->handle(Route::Samples, r); });
  add("POST", kFeedbackPattern, [self](const Request& r) { return self->handle(Route::Feedback, r); });
}

void TrainingService::push(Route route, Response answer) {
  std::lock_guard lock(m_);
  queued_[route].push_back(std::move(answer));
}

std::vector<Received> TrainingService::samples() const {
  std::lock_guard lock(m_);
  return samples_;
}

std::vector<Feedback> TrainingService::feedback() const {
  std::lock_guard lock(m_);
  return feedback_;
}

Response TrainingService::handle(Route route, const Request& request) {
  {
    // This block ends the lock before the take_ methods lock m_ themselves. A queued answer goes
    // out ahead of the token check, and its request is not recorded.
    std::lock_guard lock(m_);
    auto& q = queued_[route];
    if (!q.empty()) {
      Response r = std::move(q.front());
      q.pop_front();
      return r;
    }
  }
  if (!has_bearer(request)) return refusal(401, "UNAUTHORIZED", "missing bearer token");
  return route == Route::Samples ? take_samples(request) : take_feedback(request);
}

Response TrainingService::take_samples(const Request& request) {
  // With exceptions off, malformed JSON comes back as a discarded value and ends in the 422.
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("samples") || !body["samples"].is_array())
    return refusal(422, "INVALID_BODY", "expected {\"samples\": [...]}");
  json results = json::array();
  std::lock_guard lock(m_);
  for (const auto& item : body["samples"]) {
    if (!item.is_object() || !item.contains("sample_id") || !item["sample_id"].is_string()) {
      // A bad item gets its own result and the rest of the batch goes on.
      results.push_back({{"sample_id", ""}, {"status", "rejected"}});
      continue;
    }
    const std::string id = item["sample_id"].get<std::string>();
    const bool seen = std::any_of(samples_.begin(), samples_.end(), [&](const Received& s) { return s.sample_id == id; });
    // Stored inside the loop, so a repeat within one batch counts too: ids "a", "a" give accepted,
    // then duplicate.
    if (!seen) samples_.push_back({id, item.dump()});
    results.push_back({{"sample_id", id}, {"status", seen ? "duplicate" : "accepted"}});
  }
  return json_response(200, json{{"results", std::move(results)}}.dump());
}

Response TrainingService::take_feedback(const Request& request) {
  auto it = request.params.find("id");
  const std::string id = it == request.params.end() ? std::string() : it->second;
  json body = json::parse(request.body, nullptr, false);
  // Checked before the lookup, so a bad body for an unknown sample gets 422, not 404.
  if (body.is_discarded() || !body.is_object()) return refusal(422, "INVALID_BODY", "expected an object");
  std::lock_guard lock(m_);
  const bool known = std::any_of(samples_.begin(), samples_.end(), [&](const Received& s) { return s.sample_id == id; });
  if (!known) return refusal(404, "NOT_FOUND", "unknown sample");
  feedback_.push_back({id, request.body});
  return json_response(200, json{{"status", "recorded"}}.dump());
}

void add_routes(const std::function<void(std::string, std::string, Handler)>& add) {
  std::make_shared<TrainingService>()->add_to(add);
}

}  // namespace kavrel::devcloud::training_routes
