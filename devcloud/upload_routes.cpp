/*
 * Serves a four-step clip upload from memory: a registered upload takes its bytes, is confirmed
 * against them and is then linked to a sample. Requests enter through one dispatcher, which first
 * looks for a scripted answer and otherwise runs the step. The steps share one map of uploads
 * under one mutex, and each later step checks the marks left by the earlier ones. The registered
 * handlers own the service, so it lives as long as they do.
 */
#include "devcloud/upload_routes.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::upload_routes {

namespace {

using json = nlohmann::json;

// Parsing with exceptions off turns malformed text into a discarded value, so bad JSON and a
// non-object such as "[1]" both come back as nullopt and the caller answers 422.
std::optional<json> object_body(const Request& r) {
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

bool is_text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string();
}

std::string param(const Request& r, const char* name) {
  auto it = r.params.find(name);
  return it == r.params.end() ? std::string() : it->second;
}

}  // namespace

Response refusal(int status, const std::string& code, const std::string& message) {
  return json_response(status, json{{"detail", {{"code", code}, {"message", message}}}}.dump());
}

// "Bearer " is 7 characters, so the size test demands at least one character after it. The prefix
// is compared case-sensitively.
bool has_bearer(const Request& r) {
  auto auth = r.header("Authorization");
  return auth && auth->size() > 7 && auth->starts_with("Bearer ");
}

Response rate_limited(std::optional<std::string> retry_after) {
  Response r = refusal(429, "RATE_LIMITED", "too many uploads");
  if (retry_after) r.headers.emplace_back("Retry-After", *retry_after);
  return r;
}

UploadService::UploadService(bool tls, std::string storage_base) : tls_(tls), storage_base_(std::move(storage_base)) {}

// The adapter lambda holds `server` by reference, which is enough because add_to calls it before
// returning and doesn't keep it.
std::shared_ptr<UploadService> UploadService::install(Server& server, std::string storage_base) {
  auto service = std::make_shared<UploadService>(server.tls(), std::move(storage_base));
  service->add_to(
      [&server](std::string m, std::string p, Handler h) { server.route(std::move(m), std::move(p), std::move(h)); });
  return service;
}

// Each handler captures a shared_ptr to the service, which keeps it alive after the caller drops
// its own. The service must therefore already be owned by a shared_ptr; on any other object
// shared_from_this throws.
void UploadService::add_to(const std::function<void(std::string, std::string, Handler)>& add) {
  auto self = shared_from_this();
  add("POST", kInitiatePath, [self](const Request& r) { return self->handle(Step::Initiate, r); });
  add("PUT", kStoragePattern, [self](const Request& r) { return self->handle(Step::Storage, r); });
  add("POST", kCompletePattern, [self](const Request& r) { return self->handle(Step::Complete, r); });
  add("POST", kLinkPattern, [self](const Request& r) { return self->handle(Step::Link, r); });
}

void UploadService::push(Step step, Response answer, Effect effect) {
  std::lock_guard lock(m_);
  queued_[step].emplace_back(std::move(answer), effect);
}

// Returns copies, so a caller can read them without the lock while requests go on. The order is
// that of the ids as strings: "up-10" comes before "up-2".
std::vector<Upload> UploadService::uploads() const {
  std::lock_guard lock(m_);
  std::vector<Upload> out;
  for (const auto& [id, u] : uploads_) out.push_back(u);
  return out;
}

std::optional<Upload> UploadService::upload(const std::string& id) const {
  std::lock_guard lock(m_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

// An unknown id is ignored. The upload stays in the map, so later steps answer 410 and not 404.
void UploadService::expire(const std::string& id) {
  std::lock_guard lock(m_);
  if (auto it = uploads_.find(id); it != uploads_.end()) it->second.expired = true;
}

// Clearing default_etag_ is what tells "send no ETag" (an empty `etag`) from "never set". Nothing
// sets the flag again, so the default doesn't return.
void UploadService::set_storage_etag(std::optional<std::string> etag) {
  std::lock_guard lock(m_);
  storage_etag_ = std::move(etag);
  default_etag_ = false;
}

Response UploadService::handle(Step step, const Request& request) {
  std::optional<std::pair<Response, Effect>> scripted;
  {
    // The lock covers only taking the queued answer. The step functions lock the same
    // non-recursive mutex, so holding it past this block would deadlock.
    std::lock_guard lock(m_);
    auto& queue = queued_[step];
    if (!queue.empty()) {
      scripted = std::move(queue.front());
      queue.pop_front();
    }
  }
  // Effect::None ends here: the step doesn't run and the uploads stay untouched.
  if (scripted && scripted->second == Effect::None) return std::move(scripted->first);
  Response answer;
  switch (step) {
    case Step::Initiate: answer = initiate(request); break;
    case Step::Storage: answer = store(request); break;
    case Step::Complete: answer = complete(request); break;
    case Step::Link: answer = link(request); break;
  }
  // With Effect::Apply the step has run by now, and its own answer is dropped even if it was a
  // refusal.
  if (scripted) return std::move(scripted->first);
  return answer;
}

namespace {
Response lapsed() { return refusal(410, "UPLOAD_EXPIRED", "the upload has expired"); }
}  // namespace

Response UploadService::initiate(const Request& r) {
  if (!has_bearer(r)) return refusal(401, "UNAUTHORIZED", "missing bearer token");
  auto body = object_body(r);
  if (!body) return refusal(422, "VALIDATION_ERROR", "not a JSON object");
  for (const char* key : {"purpose", "filename", "content_type", "client_sample_ref"})
    if (!is_text(*body, key)) return refusal(422, "VALIDATION_ERROR", std::string("missing ") + key);
  // A size written as -1, 5.0 or "5" is refused, because the parser gives the unsigned type only
  // to non-negative integers.
  auto size = body->find("size_bytes");
  if (size == body->end() || !size->is_number_unsigned()) return refusal(422, "VALIDATION_ERROR", "missing size_bytes");
  std::lock_guard lock(m_);
  Upload u;
  // Ids count up from "up-1" and are taken under the lock, so two concurrent requests can't get
  // the same one.
  u.id = "up-" + std::to_string(next_++);
  u.sample_ref = (*body)["client_sample_ref"].get<std::string>();
  u.declared_size = size->get<std::uint64_t>();
  std::string base = storage_base_;
  if (base.empty()) base = std::string(tls_ ? "https://" : "http://") + r.header("Host").value_or("127.0.0.1");
  const std::string url = base + "/storage/uploads/" + u.id + "?signature=stand-in";
  // Copied before `u` is moved into the map, since the answer still needs it.
  const std::string id = u.id;
  uploads_[id] = std::move(u);
  return json_response(200, json{{"upload_id", id}, {"upload_url", url}}.dump());
}

Response UploadService::store(const Request& r) {
  // The upload URL has to work by itself, so a client that sends its API credentials along to the
  // storage is caught here.
  if (r.header("Authorization")) return refusal(400, "BAD_REQUEST", "credentials must not reach the storage");
  std::lock_guard lock(m_);
  auto it = uploads_.find(param(r, "id"));
  if (it == uploads_.end()) return refusal(404, "NOT_FOUND", "no such upload");
  if (it->second.expired) return lapsed();
  // A repeated PUT replaces the bytes and raises the count, which lets a test see retries.
  it->second.stored = r.body;
  ++it->second.puts;
  Response answer;
  answer.status = 200;
  if (default_etag_) {
    answer.headers.emplace_back("ETag", "\"" + it->first + "\"");
  } else if (storage_etag_) {
    answer.headers.emplace_back("ETag", *storage_etag_);
  }
  return answer;
}

Response UploadService::complete(const Request& r) {
  if (!has_bearer(r)) return refusal(401, "UNAUTHORIZED", "missing bearer token");
  auto body = object_body(r);
  if (!body) return refusal(422, "VALIDATION_ERROR", "not a JSON object");
  auto etag = body->find("etag");
  auto size = body->find("actual_size_bytes");
  // "etag" has to be present but may be null, for a client that got no ETag from the storage.
  if (etag == body->end() || !(etag->is_null() || etag->is_string()) || size == body->end() ||
      !size->is_number_unsigned())
    return refusal(422, "VALIDATION_ERROR", "etag and actual_size_bytes are required");
  std::lock_guard lock(m_);
  auto it = uploads_.find(param(r, "id"));
  if (it == uploads_.end()) return refusal(404, "NOT_FOUND", "no such upload");
  Upload& u = it->second;
  if (u.expired) return lapsed();
  // An empty body still counts as stored: the optional is then set and holds zero bytes, and only
  // a missing PUT gives 409.
  if (!u.stored) return refusal(409, "NOT_UPLOADED", "no bytes stored for this upload");
  // The size is compared with the bytes received, not with the size declared at the start.
  if (size->get<std::uint64_t>() != u.stored->size()) return refusal(422, "SIZE_MISMATCH", "size differs from the stored bytes");
  u.completed = true;
  // The ETag is recorded as the client sent it, without comparing it; null leaves an earlier value
  // in place.
  if (etag->is_string()) u.completed_etag = etag->get<std::string>();
  return json_response(200, json{{"upload_id", u.id}, {"status", "completed"}}.dump());
}

// Linking again overwrites the earlier sample id and answers 200.
Response UploadService::link(const Request& r) {
  if (!has_bearer(r)) return refusal(401, "UNAUTHORIZED", "missing bearer token");
  auto body = object_body(r);
  if (!body || !is_text(*body, "sample_id")) return refusal(422, "VALIDATION_ERROR", "missing sample_id");
  std::lock_guard lock(m_);
  auto it = uploads_.find(param(r, "id"));
  if (it == uploads_.end()) return refusal(404, "NOT_FOUND", "no such upload");
  if (it->second.expired) return lapsed();
  if (!it->second.completed) return refusal(409, "NOT_COMPLETED", "the upload is not completed");
  it->second.linked_sample = (*body)["sample_id"].get<std::string>();
  return json_response(200, "{}");
}

// The local shared_ptr ends with this call; the handlers' copies keep the service alive.
void add_routes(const std::function<void(std::string, std::string, Handler)>& add, bool tls) {
  std::make_shared<UploadService>(tls, std::string())->add_to(add);
}

}  // namespace kavrel::devcloud::upload_routes
