// The test-only control channel: a Unix socket served by one thread, which
// hands each request to the main thread and waits for its answer.
#include "platform/shell/test_control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log/log.h"

namespace kavrel::platform::shell::detail {
namespace {

using ControlJson = nlohmann::json;

// How long one request may take on the main thread.
constexpr auto kControlRequestBound = std::chrono::seconds(30);

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class SocketControlServer final : public ControlServer {
 public:
  SocketControlServer(int fd, std::string path, ControlTarget& target)
      : fd_(fd), path_(std::move(path)), target_(target), thread_([this] { serve(); }) {}

  ~SocketControlServer() override {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    int client = client_.load();
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
        ::close(client);
        continue;
      }
      client_ = client;
      serve_client(client);
      client_ = -1;
      ::close(client);
    }
  }

  void serve_client(int client) {
    std::string buffer;
    char chunk[4096];
    while (!stopping_) {
      auto newline = buffer.find('\n');
      if (newline == std::string::npos) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      std::string bytes;
      std::string head = answer(line, bytes);
      if (!write_all(client, head + "\n") || !write_all(client, bytes)) return;
    }
  }

  static std::string failure(std::string_view message) {
    return ControlJson{{"ok", false}, {"error", message}}.dump();
  }

  // The answer line for one request; `bytes` receives what follows it.
  std::string answer(const std::string& line, std::string& bytes) {
    ControlJson request = ControlJson::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("op") || !request["op"].is_string() ||
        !request.contains("window") || !request["window"].is_string())
      return failure("a request needs \"op\" and \"window\"");
    std::string op = request["op"];
    std::string label = request["window"];
    std::string script;
    if (op == "eval") {
      if (!request.contains("script") || !request["script"].is_string()) return failure("eval needs \"script\"");
      script = request["script"];
    } else if (op != "screenshot") {
      return failure("unknown op");
    }

    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto result = promise->get_future();
    target_.post_job([this, promise, op, label, script] {
      auto done = [promise](bool ok, std::string value) { promise->set_value({ok, std::move(value)}); };
      if (op == "eval") {
        target_.eval(label, script, done);
      } else {
        target_.snapshot(label, done);
      }
    });
    if (result.wait_for(kControlRequestBound) != std::future_status::ready) return failure("timed out");
    auto [ok, value] = result.get();
    if (!ok) return failure(value);
    if (op == "eval") return R"({"ok":true,"result":)" + value + "}";
    std::string head = ControlJson{{"ok", true}, {"size", value.size()}}.dump();
    bytes = std::move(value);
    return head;
  }

  int fd_;
  std::string path_;
  ControlTarget& target_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> client_{-1};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ControlServer> start_control_server(const std::string& path, ControlTarget& target) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    log::error("[SHELL] test control socket path too long");
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  // The caller's folder is expected to be private; the mode is narrowed at once too.
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    log::error("[SHELL] test control socket: {}", std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  log::info("[SHELL] test control channel listening");
  return std::make_unique<SocketControlServer>(fd, path, target);
}

}  // namespace kavrel::platform::shell::detail
