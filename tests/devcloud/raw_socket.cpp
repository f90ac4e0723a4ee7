/*
 * Opens a blocking TCP connection to a loopback port, sends bytes exactly as given and collects
 * what comes back. Both readers turn their timeout into one deadline and call `fill`, which
 * appends received bytes to `pending_`. `read_response` cuts one response off the front of that
 * buffer, and `read_until_close` hands over whatever is left in it. Each object owns its
 * descriptor, with -1 marking one that has been moved away.
 */
#include "tests/devcloud/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace kavrel::devcloud::testing {

std::expected<RawSocket, std::string> RawSocket::connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because `close` may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::string("connect: ") + std::strerror(err));
  }
  return RawSocket(fd);
}

RawSocket::RawSocket(RawSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawSocket::send(std::string_view data) {
  while (!data.empty()) {
    // May take just part of the data, so the loop sends the rest. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE, which would end the test process.
    const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawSocket::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool RawSocket::fill(std::chrono::steady_clock::time_point deadline, End* end) {
  for (;;) {
    // Rounds down to whole milliseconds, so a remainder under 1 ms counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *end = End::timed_out;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;  // re-checks the deadline
    char buf[16384];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    *end = n == 0 ? End::closed : End::reset;
    return false;
  }
}

RawSocket::Drained RawSocket::read_until_close(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  End end = End::closed;
  while (fill(deadline, &end)) {
  }
  return Drained{std::exchange(pending_, {}), end};
}

std::optional<std::string> RawSocket::read_response(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  End end = End::closed;
  for (;;) {
    if (const auto head_end = pending_.find("\r\n\r\n"); head_end != std::string::npos) {
      std::size_t length = 0;
      std::string head = pending_.substr(0, head_end);
      // Lower-cases a copy for the header search; the returned response keeps its own spelling.
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:". With no such header, `length` stays 0 and the
        // response ends at the blank line.
        auto p = head.data() + at + 17;
        while (*p == ' ') ++p;
        std::from_chars(p, head.data() + head.size(), length);
      }
      // The 4 is the blank-line marker: a head of 40 bytes with a 5-byte body makes 49.
      const auto total = head_end + 4 + length;
      if (pending_.size() >= total) {
        std::string response = pending_.substr(0, total);
        pending_.erase(0, total);
        return response;
      }
    }
    if (!fill(deadline, &end)) return std::nullopt;
  }
}

int status_of(std::string_view response) {
  // In "HTTP/1.1 200" the code fills positions 9 to 11, so 12 characters are the least that can
  // hold it.
  if (!response.starts_with("HTTP/1.") || response.size() < 12) return 0;
  int status = 0;
  std::from_chars(response.data() + 9, response.data() + 12, status);
  return status;
}

}  // namespace kavrel::devcloud::testing
