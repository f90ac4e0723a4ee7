#pragma once
// The engine's HTTP client (libcurl underneath) and the one builder every
// client starts from, so that all of them resolve names through dns::Resolver.
//
// Requests are blocking; send_async runs one on a runtime's blocking pool for
// coroutine callers. Redirects are followed by the client itself, one hop at a
// time, and credentials never travel to another origin.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/http/response.h"
#include "core/url/url.h"
#include "network/dns/errors.h"
#include "network/dns/resolver.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::network {

enum class HttpErrorKind : std::uint8_t {
  Build,     // the client could not be set up
  Url,       // the address is not an http(s) URL
  Connect,   // name resolution, connecting or the TLS handshake failed
  Timeout,   // the request's time limit passed
  Redirect,  // too many redirects, or a redirect to an unusable address
  Transfer,  // the exchange broke off after connecting
  TooLarge,  // the response body passed the client's size limit
  Stopped,   // a callback of a streamed request stopped it
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transfer;
  // The whole cause chain, outermost first. An address in it carries no user
  // name, password, query or fragment: only scheme, host, port and path.
  std::string message;
  // Set when a name could not be resolved.
  std::optional<dns::DnsResolutionError> dns;

  bool is_timeout() const noexcept { return kind == HttpErrorKind::Timeout; }
};

struct Request {
  std::string method = "GET";
  std::string url;
  http::HeaderMap headers;  // replace default headers of the same name
  std::string body;
  // Bounds this whole request in place of the client's own limit.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // A body produced while it is sent, in place of `body` (which is then not
  // sent): called for the next bytes with room for at most room.size(); answers
  // how many it wrote. `body_length` is the declared length; a reader that ends
  // early fails the request. Called on the sending thread; a request with a
  // reader follows no redirect (a redirect answer fails it).
  std::function<std::size_t(std::span<char> room)> body_reader = {};
  std::uint64_t body_length = 0;
};

class Client;

// A rule asked before each redirect is followed: `target` is the address the
// server redirects to, `visited` the addresses of this request so far (the one
// first requested and every redirect target followed, the one that answered
// with this redirect last). None follows; a text refuses, and the request then
// fails (Redirect) with that text.
using RedirectPolicy =
    std::function<std::optional<std::string>(const url::Url& target, std::span<const url::Url> visited)>;

// The head of the final answer of a streamed request (after redirects).
struct ResponseHead {
  int status = 0;
  http::HeaderMap headers;
  std::string url;  // the address that answered
};

// The callbacks of Client::stream, all called on the sending thread, one at a
// time. Answering false from any of them stops the transfer at once: the call
// then fails with HttpErrorKind::Stopped.
struct StreamHandlers {
  // The final answer's head, before any byte of its body.
  std::function<bool(const ResponseHead&)> on_head;
  // Body bytes of the final answer as they arrive, in the pieces the transfer delivers.
  std::function<bool(std::span<const char>)> on_body;
  // Called often while the request runs (at least about once a second, also
  // while nothing arrives): lets the caller bound waits of its own.
  std::function<bool()> on_tick;
};

inline constexpr std::size_t kDefaultMaxBodySize = std::size_t{4} << 20;

class ClientBuilder {
 public:
  // Sent with every request unless the request sets the same header.
  ClientBuilder& default_headers(http::HeaderMap headers);
  // Bounds each whole request, name resolution included. None by default.
  ClientBuilder& timeout(std::chrono::milliseconds limit);
  // Bounds connecting (TCP and TLS). None by default.
  ClientBuilder& connect_timeout(std::chrono::milliseconds limit);
  // Redirects followed in a row (0: none, a 3xx answer is returned as it is). 10 by default.
  ClientBuilder& max_redirects(std::size_t count);
  // The largest response body taken, in bytes; a longer one fails the request
  // (TooLarge) and the transfer stops. kDefaultMaxBodySize (4 MiB) by default,
  // which suits API answers: raise it only for downloads.
  ClientBuilder& max_body_size(std::size_t bytes);
  // The rule each redirect must pass besides the client's own (none by default).
  ClientBuilder& redirect_policy(RedirectPolicy policy);
  // Ignore the proxy settings of the environment.
  ClientBuilder& no_proxy();
  // An extra trust anchor (PEM) in place of the system's trust store.
  // Certificates are always verified.
  ClientBuilder& ca_file(std::filesystem::path file);
  // The name resolver; client_builder() installs a fresh one.
  ClientBuilder& dns_resolver(std::shared_ptr<const dns::Resolver> resolver);

  std::expected<Client, HttpError> build() const;

  struct Settings {
    http::HeaderMap default_headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::size_t max_redirects = 10;
    std::size_t max_body_size = kDefaultMaxBodySize;
    bool use_env_proxy = true;
    std::optional<std::filesystem::path> ca_file;
    std::shared_ptr<const dns::Resolver> resolver;
    RedirectPolicy redirect_policy;
  };
  const Settings& settings() const noexcept { return settings_; }

 private:
  Settings settings_;
};

// Shared and cheap to copy; usable from any thread. Clients built separately
// share nothing.
class Client {
 public:
  std::expected<http::Response, HttpError> send(const Request& request, std::stop_token stop = {}) const;
  std::expected<http::Response, HttpError> get(const std::string& url) const;

  // Sends `request` and hands the final answer to `handlers` as it arrives,
  // without keeping its body (the client's body size limit does not apply).
  // Succeeds once the whole body was delivered. The request's time limit, or
  // else the client's, bounds the whole exchange: leave both unset for long
  // transfers and bound them with on_tick.
  std::expected<void, HttpError> stream(const Request& request, StreamHandlers& handlers,
                                        std::stop_token stop = {}) const;

  // Runs send() on `rt`'s blocking pool; `stop` stops the request as it stops send(). The pool's
  // thread holds no reference to the client once the answer is delivered.
  boost::asio::awaitable<std::expected<http::Response, HttpError>> send_async(runtime::Runtime& rt, Request request,
                                                                              std::stop_token stop = {}) const;

  const ClientBuilder::Settings& settings() const noexcept;

 private:
  friend class ClientBuilder;
  struct Impl;
  // send() and stream(): with `streaming` the body goes to its handlers.
  std::expected<http::Response, HttpError> transfer(const Request& request, std::stop_token stop,
                                                    StreamHandlers* streaming) const;
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A new resolver of the kind every client uses: the network lookup (system
// lookups, then the HTTPS fallback for the service domain), 2 s per system
// attempt, 250 ms pause, 4 s for the fallback. Each call makes its own.
std::shared_ptr<const dns::Resolver> new_service_resolver();

// The builder every engine client starts from: defaults, plus a new resolver
// (new_service_resolver()).
ClientBuilder client_builder();

// client_builder() built unchanged. A build failure is an internal fault: it
// throws std::runtime_error("Failed to create HTTP client: <reason>").
Client default_client();

// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view text);

}  // namespace kavrel::network
