#pragma once
// The OBS bridge's local HTTP and WebSocket server on 127.0.0.1.
//
//   GET /obs?token=T     the front end's index page, plus the token cookie
//   GET /assets/*path    an embedded front-end file, for a request carrying the token cookie
//   GET /ws?token=T      the event stream: {"event","payload"} text frames
//   GET /health          "ok"
//
// A wrong or missing token answers 404 on /obs and /assets (the answer of a
// path that does not exist) and 401 "invalid token" on /ws. A WebSocket
// upgrade from a page of another origin is refused with 403. Beast stays
// inside server.cpp.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/obs_bridge/broker.h"
#include "core/runtime/oneshot.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::obs_bridge::server {

// Name of the cookie that authorises the page's asset requests.
inline constexpr std::string_view kTokenCookie = "kavrel_obs_token";

// The value of the one-shot stop signal.
struct Stop {
  bool requested = true;
};

// A TCP listener bound on 127.0.0.1, not yet served.
class Listener {
 public:
  // Binds 127.0.0.1 at `port` (0: a free port chosen by the system) on the
  // runtime's executor. The error is the system's description of the failed step.
  static std::expected<Listener, std::string> bind(runtime::Runtime& rt, std::uint16_t port);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend boost::asio::awaitable<void> router(Listener, std::shared_ptr<const std::string>,
                                             runtime::BroadcastSender<BrokerEvent>, runtime::OneshotReceiver<Stop>);
};

// Serves on `listener` until `stop` completes (a value sent or the sender
// dropped): then it closes the listener, lets open HTTP exchanges finish, ends
// every WebSocket session of this server and returns. A serving failure is
// logged ("[OBS-BRIDGE] server crashed: ...") and ends the task.
boost::asio::awaitable<void> router(Listener listener, std::shared_ptr<const std::string> token,
                                    runtime::BroadcastSender<BrokerEvent> events, runtime::OneshotReceiver<Stop> stop);

// Compares two tokens in time that depends only on their lengths.
bool same_token(std::string_view a, std::string_view b);

// The value of `key` in a form-encoded query ("a=1&b=x+y%21"); the last one
// counts when the key repeats; nothing when absent. An unexpected when a
// percent escape is malformed.
std::expected<std::optional<std::string>, std::string> query_value(std::string_view query, std::string_view key);

// The query's "token" equals `token` (absent, empty or different: false).
bool token_in_query(std::string_view query, std::string_view token);

// The first Cookie header's value carries kTokenCookie=`token` as one of its
// ";"-separated pieces; a header with a byte outside visible ASCII and tab is refused.
bool token_in_cookie(std::optional<std::string_view> first_cookie_header, std::string_view token);

// "kavrel_obs_token={token}; Path=/; HttpOnly; SameSite=Strict"
std::string cookie_text(std::string_view token);

}  // namespace kavrel::client::obs_bridge::server
