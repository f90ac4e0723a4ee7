// Blocking HTTP and WebSocket clients for tests, built on Beast + OpenSSL. TLS always
// verifies the peer: against `ca_file` when given, else the system's trust store.
// Every operation is bounded by `timeout`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devcloud/server.h"

namespace kavrel::devcloud::testing {

struct ClientOptions {
  std::optional<std::filesystem::path> ca_file;
  // Name to verify the certificate against (and send as SNI when it is a DNS name);
  // the URL's host when empty. Lets a test reach 127.0.0.1 as a service domain name.
  std::string verify_name;
  std::chrono::milliseconds timeout{10000};
};

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;
  bool keep_alive = false;
  std::optional<std::string> header(std::string_view name) const;
};

// One connection; requests on it reuse it (keep-alive).
class HttpTestClient {
 public:
  // `base_url` is "http(s)://host:port" (a path after it is ignored).
  static std::expected<HttpTestClient, std::string> connect(std::string_view base_url, ClientOptions options = {});

  HttpTestClient(HttpTestClient&&) noexcept;
  HttpTestClient& operator=(HttpTestClient&&) noexcept;
  ~HttpTestClient();

  std::expected<HttpReply, std::string> request(std::string_view method, std::string_view target,
                                                const Headers& headers = {}, std::string_view body = {});
  // True when the server ends the connection within `wait` (no data, just the end).
  bool closed_by_peer(std::chrono::milliseconds wait);

 private:
  struct Impl;
  explicit HttpTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects, sends one request, reads the answer and closes.
std::expected<HttpReply, std::string> http_fetch(std::string_view base_url, std::string_view method,
                                                 std::string_view target, const Headers& headers = {},
                                                 std::string_view body = {}, ClientOptions options = {});

class WsTestClient {
 public:
  // `url` is "ws(s)://host:port/path".
  static std::expected<WsTestClient, std::string> connect(std::string_view url, ClientOptions options = {},
                                                          const Headers& headers = {});

  WsTestClient(WsTestClient&&) noexcept;
  WsTestClient& operator=(WsTestClient&&) noexcept;
  ~WsTestClient();

  std::expected<void, std::string> send(const WsMessage& message);
  std::expected<WsMessage, std::string> receive();
  // Sends a close frame and reads until the server's close frame arrives.
  std::expected<void, std::string> close(std::uint16_t code = 1000);
  // After receive() failed because the server closed: the code it sent.
  std::uint16_t close_code() const;

 private:
  struct Impl;
  explicit WsTestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::devcloud::testing
