/*
 * Serves queued answers first and a default afterwards, with one mutex over the queue, the default
 * and the count. The route's handler shares ownership of the object, so it outlives the caller's
 * pointer while the route stands.
 */
#include "devcloud/scripted_route.h"

namespace kavrel::devcloud {

ScriptedRoute::ScriptedRoute(Response default_answer, Check check)
    : default_(std::move(default_answer)), check_(std::move(check)) {}

std::shared_ptr<ScriptedRoute> ScriptedRoute::install(Server& server, std::string method, std::string path,
                                                      Response default_answer, Check check) {
  std::shared_ptr<ScriptedRoute> route(new ScriptedRoute(std::move(default_answer), std::move(check)));
  server.route(std::move(method), std::move(path), [route](const Request& r) { return route->answer(r); });
  return route;
}

void ScriptedRoute::push(Response answer) {
  std::lock_guard lock(m_);
  queue_.push_back(std::move(answer));
}

void ScriptedRoute::set_default(Response answer) {
  std::lock_guard lock(m_);
  default_ = std::move(answer);
}

std::size_t ScriptedRoute::served() const {
  std::lock_guard lock(m_);
  return served_;
}

Response ScriptedRoute::answer(const Request& request) {
  // The check runs without the lock, so a slow one does not hold up push() or other requests. A
  // refusal counts as served but leaves the queue untouched.
  if (check_) {
    if (auto refusal = check_(request)) {
      std::lock_guard lock(m_);
      ++served_;
      return std::move(*refusal);
    }
  }
  std::lock_guard lock(m_);
  ++served_;
  if (queue_.empty()) return default_;
  Response next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

}  // namespace kavrel::devcloud
