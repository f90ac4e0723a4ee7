// The clip upload protocol: "POST /api/v1/uploads/initiate" registers an upload
// and answers {"upload_id", "upload_url"}; the bytes go by "PUT" to that URL
// ("/storage/uploads/{id}" on this server, answered with an ETag);
// "POST /api/v1/uploads/{id}/complete" confirms them ({"etag", "actual_size_bytes"})
// and "POST /api/v1/uploads/{id}/link-sample" links the upload to {"sample_id"}.
//
// The API steps need "Authorization: Bearer ..." (401 without); unreadable or
// incomplete bodies get 422; an unknown upload 404; a lapsed one 410; a step out of order 409. The
// storage refuses requests that carry an Authorization header (400). By default
// the upload URL uses the request's Host; install() may name another storage host.
//
// Tests script answers per step with UploadService::push: queued answers go out
// one per request ahead of the default behaviour; with Effect::Apply the request
// is also carried out as usual and only its answer is replaced (a step that
// succeeded on the server but whose answer was cut off, say).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud::upload_routes {

inline constexpr const char* kInitiatePath = "/api/v1/uploads/initiate";
inline constexpr const char* kCompletePattern = "/api/v1/uploads/{id}/complete";
inline constexpr const char* kLinkPattern = "/api/v1/uploads/{id}/link-sample";
inline constexpr const char* kStoragePattern = "/storage/uploads/{id}";

struct Upload {
  std::string id;
  std::string sample_ref;  // "client_sample_ref" of the initiate request
  std::uint64_t declared_size = 0;
  std::optional<std::string> stored;  // the bytes of the last storage PUT
  std::size_t puts = 0;
  bool completed = false;
  std::optional<std::string> completed_etag;
  std::optional<std::string> linked_sample;
  bool expired = false;  // its storage, completion and link answer 410
};

enum class Step { Initiate, Storage, Complete, Link };
enum class Effect { None, Apply };

class UploadService : public std::enable_shared_from_this<UploadService> {
 public:
  // `storage_base` ("https://host:port"): where upload URLs point; empty: the
  // request's own scheme and Host.
  UploadService(bool tls, std::string storage_base);

  // Replaces the four routes on `server` with a service of its own.
  static std::shared_ptr<UploadService> install(Server& server, std::string storage_base = {});
  void add_to(const std::function<void(std::string method, std::string path, Handler handler)>& add);

  void push(Step step, Response answer, Effect effect = Effect::None);
  std::vector<Upload> uploads() const;
  std::optional<Upload> upload(const std::string& id) const;
  // Lets the upload `id` lapse, as the service does with uploads left unfinished
  // too long: its storage PUT, completion and link then answer 410 "UPLOAD_EXPIRED".
  void expire(const std::string& id);
  // The ETag value the storage answers (default: the quoted upload id); none sends no ETag.
  void set_storage_etag(std::optional<std::string> etag);

 private:
  Response handle(Step step, const Request& request);
  Response initiate(const Request& request);
  Response store(const Request& request);
  Response complete(const Request& request);
  Response link(const Request& request);

  const bool tls_;
  const std::string storage_base_;
  mutable std::mutex m_;
  std::map<std::string, Upload> uploads_;
  std::uint64_t next_ = 1;
  std::map<Step, std::deque<std::pair<Response, Effect>>> queued_;
  std::optional<std::string> storage_etag_;
  bool default_etag_ = true;
};

// Adds the four routes of a fresh service (the server's start uses it).
void add_routes(const std::function<void(std::string method, std::string path, Handler handler)>& add, bool tls);

// {"detail": {"code", "message"}} with `status`.
Response refusal(int status, const std::string& code, const std::string& message);
// Whether the request carries "Authorization: Bearer <something>".
bool has_bearer(const Request& r);

// 429 with "Retry-After: retry_after" when given.
Response rate_limited(std::optional<std::string> retry_after);

}  // namespace kavrel::devcloud::upload_routes
