/*
 * Sends one JSON request per line over a Unix stream socket and blocks until its answer arrives.
 * An answer is a JSON head line, followed by raw bytes when the caller asks for them. Both parts
 * are read through one shared buffer, so requests must run one at a time, after a successful
 * connect.
 */
#include "tests/platform/shell/control_client.h"

#include <cstdio>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

namespace kavrel::test {

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool ControlClient::connect(const std::string& path, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte is held back so that the zeroed struct still ends the path with a NUL.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ControlClient::read_line(std::string& line) {
  char chunk[4096];
  for (;;) {
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      line = buffer_.substr(0, newline);
      // Bytes after the newline stay for the next read: from `{"ok":true}\nPNG`, the line takes 11
      // characters, 12 are erased and `PNG` remains.
      buffer_.erase(0, newline + 1);
      return true;
    }
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, std::string> ControlClient::request(const std::string& line, std::string* bytes) {
  std::string out = line + "\n";
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
  // test process.
  if (fd_ < 0 || ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
    return std::unexpected("send failed");
  std::string head;
  if (!read_line(head)) return std::unexpected("connection closed");
  // Without exceptions, malformed text parses to a discarded value, which the object check below
  // turns away.
  auto answer = nlohmann::json::parse(head, nullptr, false);
  if (!answer.is_object()) return std::unexpected("bad answer: " + head);
  if (!answer.value("ok", false)) return std::unexpected(answer.value("error", std::string("failed")));
  if (bytes) {
    std::size_t size = answer.value("size", std::size_t{0});
    char chunk[65536];
    // read_line may already have buffered part of the payload: with size 5000 and 4066 bytes left
    // over, only 934 are still awaited.
    while (buffer_.size() < size) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::unexpected("connection closed");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    *bytes = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return std::string();
  }
  // A missing result becomes null here, so the caller gets the text `null`.
  return answer["result"].dump();
}

std::expected<std::string, std::string> ControlClient::eval(const std::string& window, const std::string& script) {
  return request(nlohmann::json{{"op", "eval"}, {"window", window}, {"script", script}}.dump(), nullptr);
}

std::expected<std::string, std::string> ControlClient::screenshot(const std::string& window) {
  std::string png;
  auto answer = request(nlohmann::json{{"op", "screenshot"}, {"window", window}}.dump(), &png);
  if (!answer) return answer;
  return png;
}

bool ControlClient::wait_true(const std::string& window, const std::string& script, std::chrono::milliseconds bound,
                              std::string* last) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto result = eval(window, script);
    // The comparison is with JSON text, so a script returning the string "true" does not match: it
    // arrives with its quotes.
    if (result && *result == "true") return true;
    if (last) *last = result ? "its last answer: " + *result : "its last call failed: " + result.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string run_tool(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace kavrel::test
