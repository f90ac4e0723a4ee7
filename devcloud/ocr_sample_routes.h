// The OCR-sample metadata service: "POST /api/v1/training/ocr-samples" takes
// {"samples": [one record]} and answers {"results": [{"sample_id", "status"}]},
// "accepted" the first time an id is seen and "duplicate" after. The image
// goes through the upload routes (purpose "ocr_frame").
//
// It needs "Authorization: Bearer ..." (401 without); a body that is not
// {"samples": [object with a "sample_id" text]} gets 422. Tests script answers
// with push(): queued answers go out one per request ahead of the default.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud::ocr_sample_routes {

inline constexpr const char* kOcrSamplesPath = "/api/v1/training/ocr-samples";

struct Received {
  std::string sample_id;
  std::string body;  // the whole request body as sent
};

class OcrSampleService : public std::enable_shared_from_this<OcrSampleService> {
 public:
  // Replaces the route on `server` with a service of its own.
  static std::shared_ptr<OcrSampleService> install(Server& server);
  void add_to(const std::function<void(std::string method, std::string path, Handler handler)>& add);

  void push(Response answer);
  // Metadata accepted so far, in arrival order.
  std::vector<Received> samples() const;

 private:
  Response handle(const Request& request);

  mutable std::mutex m_;
  std::vector<Received> samples_;
  std::deque<Response> queued_;
};

void add_routes(const std::function<void(std::string method, std::string path, Handler handler)>& add);

}  // namespace kavrel::devcloud::ocr_sample_routes
