#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/fs/private_dir.h"
#include "core/log/log.h"
#include "platform/shell/single_instance/single_instance.h"

namespace kavrel::platform::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMagic[6] = {'K', 'V', 'R', 'L', '1', '\n'};
constexpr char kAck = 'K';
constexpr std::uint32_t kMaxStrings = 4096;
constexpr std::size_t kMaxBytes = 1u << 20;
// A peer gets this long to send its hand-off; a launch waits this long for the
// running instance to confirm.
constexpr auto kPeerDeadline = std::chrono::seconds(2);
constexpr auto kAckDeadline = std::chrono::seconds(3);
// A running instance may hold the lock a moment before it listens.
constexpr int kConnectAttempts = 20;
constexpr auto kConnectPause = std::chrono::milliseconds(50);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool wait_fd(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool read_exact(int fd, void* out, std::size_t n, Clock::time_point deadline) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const std::string& bytes, Clock::time_point deadline) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const unsigned char* b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

std::string encode(const Handoff& h) {
  std::string out(kMagic, sizeof kMagic);
  put_u32(out, static_cast<std::uint32_t>(h.args.size() + 1));
  put_u32(out, static_cast<std::uint32_t>(h.cwd.size()));
  out += h.cwd;
  for (const auto& a : h.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

std::optional<Handoff> decode(int fd, Clock::time_point deadline) {
  char magic[sizeof kMagic];
  if (!read_exact(fd, magic, sizeof magic, deadline) || std::memcmp(magic, kMagic, sizeof magic) != 0)
    return std::nullopt;
  unsigned char word[4];
  if (!read_exact(fd, word, 4, deadline)) return std::nullopt;
  std::uint32_t count = get_u32(word);
  if (count == 0 || count > kMaxStrings) return std::nullopt;
  std::size_t total = 0;
  std::vector<std::string> items;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!read_exact(fd, word, 4, deadline)) return std::nullopt;
    std::uint32_t len = get_u32(word);
    total += len;
    if (total > kMaxBytes) return std::nullopt;
    std::string s(len, '\0');
    if (len > 0 && !read_exact(fd, s.data(), len, deadline)) return std::nullopt;
    items.push_back(std::move(s));
  }
  Handoff h;
  h.cwd = std::move(items.front());
  h.args.assign(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
  return h;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// One hand-off attempt: the running instance's confirmation, or why not.
enum class Attempt { confirmed, no_listener, failed };

Attempt hand_off(const std::filesystem::path& socket_path, const Handoff& self) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return Attempt::failed;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Attempt::failed;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return (errno == ECONNREFUSED || errno == ENOENT) ? Attempt::no_listener : Attempt::failed;
  auto deadline = Clock::now() + kAckDeadline;
  if (!write_all(fd.get(), encode(self), deadline)) return Attempt::failed;
  char ack = 0;
  if (!read_exact(fd.get(), &ack, 1, deadline) || ack != kAck) return Attempt::failed;
  return Attempt::confirmed;
}

// Accepts hand-offs from the moment it exists, so a later launch is answered
// (and ends) even while this instance is still starting; the hand-offs wait
// until listen() gives them a callback.
class UnixGuard final : public InstanceGuard {
 public:
  UnixGuard(Fd lock, Fd listener, std::filesystem::path socket_path)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = Fd(p[0]);
      wake_write_ = Fd(p[1]);
    }
    thread_ = std::thread([this] { run(); });
  }

  ~UnixGuard() override {
    stopping_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    // Remove the socket while the lock is still held, so a launch that takes
    // the lock next never finds our name gone from under it.
    ::unlink(socket_path_.c_str());
    listener_.reset();
    lock_.reset();
  }

  void listen(HandoffCallback callback) override {
    if (!callback) return;
    {
      std::lock_guard lock(mutex_);
      if (callback_) return;
      callback_ = std::move(callback);
    }
    wake();
  }

 private:
  // Hand-offs kept while nobody listens yet; more are refused.
  static constexpr std::size_t kMaxPending = 64;

  void wake() {
    if (!wake_write_) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
  }

  void run() {
    while (!stopping_.load()) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int r = ::poll(fds, wake_read_ ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        KLOG_ERROR("[INSTANCE] listener stopped: {}", std::strerror(errno));
        return;
      }
      if (stopping_.load()) return;
      if (wake_read_ && (fds[1].revents & POLLIN)) {
        char buf[64];
        while (::read(wake_read_.get(), buf, sizeof buf) > 0) {
        }
      }
      if (fds[0].revents & POLLIN) {
        Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (peer) serve(peer.get());
      }
      deliver_pending();
    }
  }

  void serve(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      KLOG_WARN("[INSTANCE] refused a hand-off: peer credentials unavailable");
      return;
    }
    if (cred.uid != ::geteuid()) {
      KLOG_WARN("[INSTANCE] refused a hand-off from another user (uid {})", cred.uid);
      return;
    }
    auto handoff = decode(fd, Clock::now() + kPeerDeadline);
    if (!handoff) {
      KLOG_WARN("[INSTANCE] ignored a malformed hand-off");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (pending_.size() >= kMaxPending) {
        KLOG_WARN("[INSTANCE] refused a hand-off: {} already waiting", pending_.size());
        return;
      }
      pending_.push_back(std::move(*handoff));
    }
    write_all(fd, std::string(1, kAck), Clock::now() + kPeerDeadline);
  }

  void deliver_pending() {
    std::vector<Handoff> ready;
    HandoffCallback callback;
    {
      std::lock_guard lock(mutex_);
      if (!callback_ || pending_.empty()) return;
      ready.swap(pending_);
      callback = callback_;
    }
    for (auto& h : ready) {
      try {
        callback(std::move(h));
      } catch (const std::exception& e) {
        KLOG_ERROR("[INSTANCE] hand-off callback failed: {}", e.what());
      }
    }
  }

  Fd lock_;
  Fd listener_;
  std::filesystem::path socket_path_;
  Fd wake_read_, wake_write_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Handoff> pending_;
  HandoffCallback callback_;
  std::thread thread_;
};

class UnixSingleInstance final : public SingleInstance {
 public:
  explicit UnixSingleInstance(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Claim claim(const Handoff& self) override {
    if (auto made = fs::ensure_private_dir(dir_); !made) return standalone(made.error().message());
    auto lock_path = dir_ / "instance.lock";
    auto socket_path = dir_ / "instance.sock";
    sockaddr_un probe;
    if (!fill_address(socket_path, probe)) return standalone("socket path too long: " + socket_path.string());
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return standalone("cannot open " + lock_path.string() + ": " + std::strerror(errno));

    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return become_primary(std::move(lock), socket_path);
      if (errno != EWOULDBLOCK && errno != EINTR)
        return standalone("cannot lock " + lock_path.string() + ": " + std::strerror(errno));
      switch (hand_off(socket_path, self)) {
        case Attempt::confirmed: return Claim{ClaimOutcome::handed_off, nullptr, {}};
        case Attempt::failed: return standalone("the running instance did not take the hand-off");
        case Attempt::no_listener: break;  // holder not listening yet, or just ended: try again
      }
      std::this_thread::sleep_for(kConnectPause);
    }
    return standalone("the running instance does not listen");
  }

 private:
  static Claim standalone(std::string note) {
    KLOG_WARN("[INSTANCE] running without the single-instance guard: {}", note);
    return Claim{ClaimOutcome::standalone, nullptr, std::move(note)};
  }

  Claim become_primary(Fd lock, const std::filesystem::path& socket_path) {
    // With the lock ours, any socket file there was left by an instance that
    // has ended.
    ::unlink(socket_path.c_str());
    sockaddr_un addr;
    fill_address(socket_path, addr);
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return standalone(std::string("cannot create a socket: ") + std::strerror(errno));
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return standalone("cannot bind " + socket_path.string() + ": " + std::strerror(errno));
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
      std::string why = std::strerror(errno);
      ::unlink(socket_path.c_str());
      return standalone("cannot listen on " + socket_path.string() + ": " + why);
    }
    return Claim{ClaimOutcome::primary, std::make_unique<UnixGuard>(std::move(lock), std::move(listener), socket_path),
                 {}};
  }

  std::filesystem::path dir_;
};

class FakeGuard final : public InstanceGuard {
 public:
  explicit FakeGuard(FakeSingleInstance& owner) : owner_(owner) {}
  void listen(HandoffCallback callback) override { owner_.callback = std::move(callback); }

 private:
  FakeSingleInstance& owner_;
};

}  // namespace

std::optional<std::filesystem::path> default_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return std::nullopt;
  return std::filesystem::path(runtime) / "kavrel";
}

std::unique_ptr<SingleInstance> make_unix_single_instance(std::filesystem::path dir) {
  return std::make_unique<UnixSingleInstance>(std::move(dir));
}

Claim FakeSingleInstance::claim(const Handoff& self) {
  claims.push_back(self);
  Claim c;
  c.outcome = outcome;
  if (outcome == ClaimOutcome::primary) c.guard = std::make_unique<FakeGuard>(*this);
  return c;
}

bool FakeSingleInstance::deliver(Handoff handoff) {
  if (!callback) return false;
  callback(std::move(handoff));
  return true;
}

}  // namespace kavrel::platform::shell
