// A bare TCP client for feeding the server bytes no well-behaved client would send.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::devcloud::testing {

class RawSocket {
 public:
  static std::expected<RawSocket, std::string> connect(std::uint16_t port);

  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  ~RawSocket();

  // Sends every byte; false when the peer has gone.
  bool send(std::string_view data);
  // Ends our sending side (the server sees end of stream).
  void shutdown_send();

  enum class End { closed, reset, timed_out };
  struct Drained {
    std::string data;
    End end;
  };
  // Reads everything until the server ends the connection or `timeout` passes.
  Drained read_until_close(std::chrono::milliseconds timeout);
  // Reads one HTTP response (head plus Content-Length body); bytes after it stay
  // buffered for the next call. None on timeout or when the connection ends first.
  std::optional<std::string> read_response(std::chrono::milliseconds timeout);

 private:
  explicit RawSocket(int fd) : fd_(fd) {}
  // Waits for readable data and appends it; false on end, error or deadline.
  bool fill(std::chrono::steady_clock::time_point deadline, End* end);
  int fd_ = -1;
  std::string pending_;
};

// The status code of a raw HTTP response, or 0 when it does not start with one.
int status_of(std::string_view response);

}  // namespace kavrel::devcloud::testing
