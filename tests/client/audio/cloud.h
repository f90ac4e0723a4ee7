#pragma once
// The in-process TLS devcloud as the clip tests meet it: the API at
// "api.kavrel.test", the storage at "storage.kavrel.test" (both 127.0.0.1
// through the resolver's table), the upload service with its request log.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/audio/clip_upload.h"
#include "devcloud/upload_routes.h"
#include "network/http_client.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::client::audio::testing {

// What the stand-in said it did, line by line (its log).
struct ServerLog {
  mutable std::mutex m;
  std::vector<std::string> lines;
};

struct Cloud {
  Cloud();
  std::shared_ptr<ServerLog> log = std::make_shared<ServerLog>();
  mutable devcloud::testing::DevcloudHandle handle;
  std::shared_ptr<devcloud::upload_routes::UploadService> service;
  std::string api_base;

  network::ClientBuilder builder() const;
  network::Client api() const;
  UploadSettings settings();
  // Requests whose path starts with `prefix`, in order.
  std::vector<devcloud::Request> requests(std::string_view prefix = "/") const;
  std::vector<std::string> paths() const;
  // Whether the stand-in has answered (or cut) the last request whose path starts with
  // `prefix`: a held answer is logged only once its hold is over.
  bool answered_last(std::string_view prefix) const;

  std::mutex waits_m;
  std::vector<std::chrono::nanoseconds> waits;  // paced waits asked for (not slept)
};

}  // namespace kavrel::client::audio::testing
