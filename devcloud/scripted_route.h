// A route whose answers a test scripts: queued answers are served one per
// request in order, then the default answer for every later request. An
// optional check may answer a request itself (a refusal of a malformed one).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devcloud/server.h"

namespace kavrel::devcloud {

class ScriptedRoute {
 public:
  using Check = std::function<std::optional<Response>(const Request&)>;

  // Adds (or replaces) the route `method` `path` on `server`.
  static std::shared_ptr<ScriptedRoute> install(Server& server, std::string method, std::string path,
                                                Response default_answer, Check check = {});

  // The answer to one of the next requests, after those already queued.
  void push(Response answer);
  // The answer once the queue is empty.
  void set_default(Response answer);
  // Requests answered so far (checked ones included).
  std::size_t served() const;

  Response answer(const Request& request);

 private:
  ScriptedRoute(Response default_answer, Check check);
  mutable std::mutex m_;
  std::deque<Response> queue_;
  Response default_;
  Check check_;
  std::size_t served_ = 0;
};

}  // namespace kavrel::devcloud
