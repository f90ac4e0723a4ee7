/*
 * Speaks just enough HTTP and WebSocket over loopback TCP to test a server from outside. Each read
 * goes through one helper that waits with poll until a deadline, so a silent server ends a call
 * instead of hanging it. A plain exchange opens a socket, parses the head once, collects the body
 * and closes. A WebSocket peer keeps its socket and a buffer of unread bytes between calls, and
 * frames are cut from the front of that buffer.
 */
#include "tests/client/obs_bridge/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <utility>

namespace kavrel::testing::obs {

namespace {

// Returns a connected descriptor that the caller must close, or -1. Close-on-exec keeps it out of
// programs started meanwhile, which would otherwise hold the connection open.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a closed
// connection into an error rather than a signal that ends the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into `buf`; false at the end of the stream, an error or the deadline.
bool read_some(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // The socket blocks, so poll has to come first; a bare recv could wait past the deadline.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses the head of `raw` (up to the blank line); the body follows at the returned offset.
std::optional<std::size_t> parse_head(const std::string& raw, HttpReply& out) {
  // Until the blank line has arrived nothing is written to the reply, so callers can retry with a
  // longer buffer.
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string_view head(raw.data(), end);
  const auto first = head.find("\r\n");
  std::string_view status_line = head.substr(0, first);
  // In "HTTP/1.1 200 OK" the code takes three characters from offset 9, so the line needs at least
  // 12.
  if (status_line.size() >= 12) out.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  std::string_view rest = first == std::string_view::npos ? std::string_view{} : head.substr(first + 2);
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.headers.emplace(lower(std::string(line.substr(0, colon))), std::string(value));
    }
    // The head was cut before its final line break, so the last header line has none and ends the
    // loop here.
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  return end + 4;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  auto it = headers.find(lower(std::string(name)));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::size_t HttpReply::count(std::string_view name) const { return headers.count(lower(std::string(name))); }

// The status stays 0 when connecting fails or no whole head arrives within ten seconds.
HttpReply http_exchange(std::uint16_t port, std::string_view request) {
  HttpReply reply;
  const int fd = connect_to(port);
  if (fd < 0) return reply;
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (send_all(fd, request)) {
    std::optional<std::size_t> body_at;
    while (true) {
      // Parsed only until it succeeds; parsing again would add each header to the multimap a
      // second time.
      if (!body_at) body_at = parse_head(raw, reply);
      if (body_at) {
        const auto length = reply.header("content-length");
        const bool head_request = request.starts_with("HEAD ");
        // A HEAD answer states a length but carries no body, so nothing is awaited. Without a
        // length the body runs until the server closes.
        const std::size_t want = head_request ? 0 : (length ? std::stoul(*length) : std::string::npos);
        if (want != std::string::npos && raw.size() - *body_at >= want) {
          reply.body = raw.substr(*body_at, want);
          break;
        }
      }
      if (!read_some(fd, raw, deadline)) {
        if (body_at) reply.body = raw.substr(*body_at);
        break;
      }
    }
  }
  ::close(fd);
  return reply;
}

HttpReply http_get(std::uint16_t port, std::string_view target, std::string_view extra_headers,
                   std::string_view method) {
  // Asking the server to close ends a reply without a length promptly. Extra header lines must
  // bring their own line ends, since the blank line follows directly.
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n";
  return http_exchange(port, req);
}

bool accepts_connections(std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

WsPeer::WsPeer(std::uint16_t port, std::string_view target, std::string_view extra_headers) {
  fd_ = connect_to(port);
  if (fd_ < 0) return;
  // The key is fixed, so the accept value a correct server answers with is fixed too and can be
  // compared as text.
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                    std::string(extra_headers) + "\r\n";
  if (!send_all(fd_, req)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<std::size_t> body_at;
  while (!(body_at = parse_head(in_, handshake_))) {
    if (!read_some(fd_, in_, deadline)) return;
  }
  // Only the head is removed: frames that arrived in the same read stay buffered for next().
  in_.erase(0, *body_at);
  upgraded_ = handshake_.status == 101;
  if (!upgraded_) {
    const auto length = handshake_.header("content-length");
    const std::size_t want = length ? std::stoul(*length) : 0;
    while (in_.size() < want && read_some(fd_, in_, deadline)) {
    }
    handshake_.body = in_.substr(0, want);
  }
}

WsPeer::WsPeer(WsPeer&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), upgraded_(o.upgraded_), ended_(o.ended_), handshake_(std::move(o.handshake_)),
      in_(std::move(o.in_)) {}

WsPeer::~WsPeer() {
  if (fd_ >= 0) ::close(fd_);
}

// Bytes read before a timeout stay in the buffer, so a later call continues with the same frame.
bool WsPeer::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (in_.size() < n) {
    if (!read_some(fd_, in_, deadline)) return false;
  }
  return true;
}

Frame WsPeer::next(std::chrono::milliseconds timeout) {
  Frame f;
  if (fd_ < 0 || ended_) return f;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fill(2, deadline)) return f;
  const auto b0 = static_cast<unsigned char>(in_[0]);
  const auto b1 = static_cast<unsigned char>(in_[1]);
  // Lengths up to 125 sit in the second byte; 126 announces two more bytes and 127 eight, high
  // byte first. For 300 bytes they are 126, 1, 44, and 1 * 256 + 44 = 300.
  std::size_t len = b1 & 0x7f;
  std::size_t at = 2;
  if (len == 126) {
    if (!fill(4, deadline)) return f;
    len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
    at = 4;
  } else if (len == 127) {
    if (!fill(10, deadline)) return f;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
    at = 10;
  }
  if (!fill(at + len, deadline)) return f;
  f.opcode = b0 & 0x0f;
  f.payload = in_.substr(at, len);
  // The frame leaves the buffer only once it is complete, so a timeout never loses half of one.
  in_.erase(0, at + len);
  return f;
}

bool WsPeer::ended_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!in_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char c;
      // Peeking leaves the byte in place, so a frame that did arrive can still be read with
      // next().
      const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
      if (n <= 0) return true;
      return false;
    }
  }
  return false;
}

bool WsPeer::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  in_.clear();
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0 && ::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

bool WsPeer::send(int opcode, std::string_view payload) {
  if (fd_ < 0) return false;
  std::string out;
  out += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>(payload.size() & 0xff);
  }
  static thread_local std::mt19937 rng(12345);
  unsigned char mask[4];
  for (auto& m : mask) m = static_cast<unsigned char>(rng());
  out.append(reinterpret_cast<char*>(mask), 4);
  // Each payload byte is XORed with one of the four mask bytes in turn, as a client's frames
  // require.
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return send_all(fd_, out);
}

}  // namespace kavrel::testing::obs
