// A plain HTTP/1.1 and WebSocket client over a blocking socket on 127.0.0.1, for
// talking to the OBS bridge as a browser would. Frames it sends are masked; it
// reads unmasked server frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::testing::obs {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// Sends `request` (a whole request text) and reads the answer until the
// server closes or the Content-Length is read.
HttpReply http_exchange(std::uint16_t port, std::string_view request);
// GET `target` with the extra header lines (each "Name: value\r\n").
HttpReply http_get(std::uint16_t port, std::string_view target, std::string_view extra_headers = {},
                   std::string_view method = "GET");

// Whether a TCP connection to the port is accepted.
bool accepts_connections(std::uint16_t port);

struct Frame {
  int opcode = -1;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong; -1 nothing (end or timeout)
  std::string payload;
};

class WsPeer {
 public:
  // Performs the upgrade of `target`; refused() tells whether the server said no.
  WsPeer(std::uint16_t port, std::string_view target, std::string_view extra_headers = {});
  WsPeer(WsPeer&& o) noexcept;
  WsPeer& operator=(WsPeer&&) = delete;
  ~WsPeer();

  bool upgraded() const { return upgraded_; }
  const HttpReply& handshake() const { return handshake_; }

  // The next frame within `timeout`; opcode -1 when the stream ended or nothing came.
  Frame next(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // Whether the server ended the connection within `timeout` (no frame came before).
  bool ended_within(std::chrono::milliseconds timeout);
  // Whether the server ended the connection within `timeout`, whatever frames came before.
  bool closed_within(std::chrono::milliseconds timeout);

  bool send(int opcode, std::string_view payload);

 private:
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool upgraded_ = false;
  bool ended_ = false;
  HttpReply handshake_;
  std::string in_;
};

}  // namespace kavrel::testing::obs
