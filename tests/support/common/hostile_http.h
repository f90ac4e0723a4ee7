#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 that gives every request the same
// scripted, hostile answer: a body longer than it should be or without end, a
// body that trickles a byte at a time, a body that stops and holds the
// connection open, or a redirect. It counts the requests and the body bytes it
// put on the wire, and lets a test wait for them.
//
//   HostileHttp slow({.content_length = 1 << 20, .body_bytes = 1 << 20, .trickle_every = 200ms});
//   fetch(slow.url("/file"));

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavrel::testing {

class HostileHttp {
 public:
  static constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers = {};
    // The Content-Length sent; none: the body ends when the connection closes.
    std::optional<std::uint64_t> content_length = std::nullopt;
    // Body bytes sent (kEndless: until the client goes away).
    std::uint64_t body_bytes = 0;
    // The first bytes of the body, sent at once.
    std::uint64_t fast_bytes = 0;
    // After them, one byte every this long (zero: the rest at once).
    std::chrono::milliseconds trickle_every{0};
    // After the fast bytes nothing more is sent; the connection stays open.
    bool hold = false;
  };

  // Byte `i` of every body.
  static char byte_at(std::uint64_t i) { return static_cast<char>((i * 131 + 7) & 0xff); }
  static std::string body_prefix(std::uint64_t n) {
    std::string out(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) out[i] = byte_at(i);
    return out;
  }

  explicit HostileHttp(Reply reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HostileHttp() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  HostileHttp(const HostileHttp&) = delete;
  HostileHttp& operator=(const HostileHttp&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::uint64_t requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  std::uint64_t bytes_sent() const {
    std::lock_guard lock(m_);
    return sent_;
  }
  // Connections whose client has gone away (the answer's end included).
  std::uint64_t closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  // Waits (at most `bound`) until at least `n` body bytes are on the wire.
  bool wait_sent(std::uint64_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [&] { return sent_ >= n; });
  }
  // Waits (at most `bound`) until `n` connections have ended.
  bool wait_closed(std::uint64_t n, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [&] { return closed_ >= n; });
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      {
        std::lock_guard lock(m_);
        if (stopping_) return;
      }
      if (ready <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(m_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  bool send_body(int fd, std::uint64_t from, std::uint64_t n) {
    char block[65536];
    while (n > 0) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof block));
      for (std::size_t i = 0; i < k; ++i) block[i] = byte_at(from + i);
      if (!send_all(fd, block, k)) return false;
      {
        std::lock_guard lock(m_);
        sent_ += k;
      }
      cv_.notify_all();
      from += k;
      n -= k;
    }
    return true;
  }

  void serve(int fd) {
    // The request head, read and forgotten.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(m_);
      ++requests_;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply_.status) + " Hostile\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply_.headers) out += name + ": " + value + "\r\n";
    if (reply_.content_length) out += "Content-Length: " + std::to_string(*reply_.content_length) + "\r\n";
    out += "\r\n";
    bool alive = send_all(fd, out.data(), out.size());
    const std::uint64_t fast = std::min(reply_.fast_bytes, reply_.body_bytes);
    if (alive) alive = send_body(fd, 0, reply_.trickle_every.count() > 0 || reply_.hold ? fast : reply_.body_bytes);
    std::uint64_t at = fast;
    // Held: nothing more is sent until the client hangs up or the server stops.
    while (alive && reply_.hold) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
      std::lock_guard lock(m_);
      if (stopping_) break;
    }
    while (alive && !reply_.hold && reply_.trickle_every.count() > 0 && at < reply_.body_bytes) {
      {
        std::unique_lock lock(m_);
        if (cv_.wait_for(lock, reply_.trickle_every, [&] { return stopping_; })) break;
      }
      alive = send_body(fd, at, 1);
      ++at;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(m_);
    std::erase(connections_, fd);
    ::close(fd);
    ++closed_;
    cv_.notify_all();
  }

  Reply reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t requests_ = 0, sent_ = 0, closed_ = 0;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kavrel::testing
