/*
 * Runs the devcloud server for tests, either inside the test process through Server or as a child
 * program started with posix_spawn. With TLS on, both ways write a test CA and a server
 * certificate into a temporary folder that the returned object keeps, and client_options() names
 * that CA. A child reports its port through a file that spawn_devcloud polls, and its output goes
 * to a file in the same folder. A positive pid_ stands for a child not yet reaped, so whatever
 * reaps it must also put pid_ back to -1.
 */
#include "tests/support/devcloud/devcloud_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/fs/read_file.h"

extern char** environ;

namespace kavrel::devcloud::testing {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as empty text; spawn_devcloud counts on this while the child
// has not yet written its port file.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Folds both ways of ending into one number, as shells do: exit code 3 stays 3, and death by
// SIGKILL (9) becomes 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts `exe args...` with stdin from /dev/null and stdout+stderr into `output`.
std::expected<pid_t, std::string> spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                        const std::filesystem::path& output) {
  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into the strings of `argv_text`, which must not change or grow until
  // posix_spawn has returned.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so stdout is already the output file here. Sharing one
  // open file, and so one offset, keeps the two streams from overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The child starts with default dispositions and nothing blocked, whatever the
  // test runner did to its own signals.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec. If the runner ignored SIGTERM, a child that
  // inherited this would not end by that signal's default action.
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set above have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the message is made from `rc` and not from
  // errno.
  if (rc != 0) return std::unexpected("cannot start " + exe.string() + ": " + std::strerror(rc));
  return pid;
}

// Waits up to `timeout` for the child to end; none when it is still running.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // The child is checked before the deadline, so a timeout of zero still makes one check. A result
  // means the child has been reaped and its pid must not be used again; a waitpid failure other
  // than EINTR gives -1 as the code.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------

DevcloudHandle::DevcloudHandle(DevcloudHandle&&) noexcept = default;
DevcloudHandle& DevcloudHandle::operator=(DevcloudHandle&&) noexcept = default;
DevcloudHandle::~DevcloudHandle() { stop(); }

ClientOptions DevcloudHandle::client_options() const {
  ClientOptions o;
  o.ca_file = ca_cert_;
  return o;
}

void DevcloudHandle::stop() {
  // start_devcloud can fail before a server exists, and the destructor of its unfinished handle
  // also comes through here.
  if (server_) server_->stop();
}

std::expected<DevcloudHandle, std::string> start_devcloud(DevcloudOptions options) {
  DevcloudHandle h;
  // Host, port and TLS files inside `options.server` are overwritten here; callers choose them
  // through `options.port` and `options.tls`.
  options.server.host = "127.0.0.1";
  options.server.port = options.port;
  options.server.tls.reset();
  if (options.tls) {
    auto dir = TempDir::create("kavrel-devcloud-");
    if (!dir) return std::unexpected(dir.error());
    auto files = write_test_ca(dir->path(), options.ca);
    if (!files) return std::unexpected(files.error());
    options.server.tls = TlsFiles{files->server_cert, files->server_key};
    h.ca_cert_ = files->ca_cert;
    // The handle takes over the folder so that the CA file outlives this function, for clients
    // that connect later.
    h.dir_ = std::move(*dir);
  }
  auto server = Server::start(std::move(options.server));
  if (!server) return std::unexpected(server.error().message());
  h.server_ = std::move(*server);
  h.port_ = h.server_->port();
  h.base_url_ = h.server_->base_url();
  h.ws_base_url_ = h.server_->ws_base_url();
  return h;
}

void stop_devcloud(DevcloudHandle& handle) { handle.stop(); }

std::filesystem::path devcloud_executable() {
  if (const char* env = std::getenv("KAVREL_DEVCLOUD_EXE"); env && *env) return env;
  return KAVREL_DEVCLOUD_EXE;
}

// ---------------------------------------------------------------------------------

DevcloudProcess::DevcloudProcess(DevcloudProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      base_url_(std::move(other.base_url_)),
      ca_cert_(std::move(other.ca_cert_)),
      dir_(std::move(other.dir_)) {}

DevcloudProcess& DevcloudProcess::operator=(DevcloudProcess&& other) noexcept {
  if (this != &other) {
    // The old child is killed before its folder is replaced, so it is no longer running when its
    // files go.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    port_ = other.port_;
    base_url_ = std::move(other.base_url_);
    ca_cert_ = std::move(other.ca_cert_);
    dir_ = std::move(other.dir_);
  }
  return *this;
}

DevcloudProcess::~DevcloudProcess() { kill_and_reap(); }

void DevcloudProcess::kill_and_reap() {
  // kill() gives zero and -1 a wider meaning, the process group and every process it may signal,
  // so neither must reach it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave the killed child as a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

ClientOptions DevcloudProcess::client_options() const {
  ClientOptions o;
  o.ca_file = ca_cert_;
  return o;
}

std::string DevcloudProcess::output() const { return dir_ ? read_text(dir_->path() / "output.txt") : std::string(); }

// Death by the signal counts as a normal result: a child ended by SIGTERM (15) gives 143. Only a
// child that outlasts `grace` is killed, and the caller then gets an error instead of a code.
std::expected<int, std::string> DevcloudProcess::stop(std::chrono::milliseconds grace, int signal) {
  if (pid_ <= 0) return std::unexpected("not running");
  ::kill(pid_, signal);
  const auto code = wait_exit(pid_, grace);
  if (!code) {
    kill_and_reap();
    return std::unexpected("kavrel-devcloud did not stop within " + std::to_string(grace.count()) + " ms of signal " + std::to_string(signal));
  }
  // wait_exit has already reaped the child; keeping the number would let the destructor kill a
  // later process that got the same pid.
  pid_ = -1;
  return *code;
}

std::filesystem::path build_signing_key_file() {
  return std::filesystem::path(KAVREL_BINARY_DIR) / "signing" / "resource-signing.secret";
}

std::expected<resources::SigningKey, std::string> build_signing_key() {
  auto secret = kavrel::fs::read_file(build_signing_key_file(), 4096);
  if (!secret) return std::unexpected("this build has no signing key pair: " + secret.error().message());
  return resources::read_signing_key(*secret);
}

std::expected<DevcloudProcess, std::string> spawn_devcloud(DevcloudProcessOptions options) {
  auto dir = TempDir::create("kavrel-devcloud-");
  if (!dir) return std::unexpected(dir.error());
  DevcloudProcess p;
  const auto port_file = dir->path() / "port";
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
  // port file tells which one it was.
  std::vector<std::string> args{"--host", "127.0.0.1", "--port", "0", "--port-file", port_file.string()};
  if (options.tls) {
    auto files = write_test_ca(dir->path(), options.ca);
    if (!files) return std::unexpected(files.error());
    args.insert(args.end(), {"--tls-cert", files->server_cert.string(), "--tls-key", files->server_key.string()});
    p.ca_cert_ = files->ca_cert;
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  const auto output = dir->path() / "output.txt";
  // From here `p` owns the folder, and soon the child, so each early return below cleans up both
  // through its destructor. Moving the folder object does not rename the folder, so `port_file`
  // and `output` stay valid.
  p.dir_ = std::move(*dir);
  auto pid = spawn(options.executable, args, output);
  if (!pid) return std::unexpected(pid.error());
  p.pid_ = *pid;

  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  for (;;) {
    if (const auto text = read_text(port_file); !text.empty()) {
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The text must be one number and a newline: "49152\n" passes, while "49152", "0\n" and
      // "70000\n" do not. The upper bound also keeps the cast to 16 bits exact.
      if (ec != std::errc{} || port == 0 || port > 65535 || std::string_view(end) != "\n") {
        return std::unexpected("unreadable port file: \"" + text + "\"");
      }
      p.port_ = static_cast<std::uint16_t>(port);
      p.base_url_ = std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
      return p;
    }
    // One check without waiting, so a child that fails at startup is reported at once with its
    // output instead of after the whole start timeout.
    if (const auto code = wait_exit(p.pid_, 0ms)) {
      p.pid_ = -1;
      return std::unexpected("kavrel-devcloud ended with code " + std::to_string(*code) + ": " + p.output());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("kavrel-devcloud wrote no port file within " +
                             std::to_string(options.start_timeout.count()) + " ms: " + p.output());
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Runs the program to its end. A nonzero exit code is still a result; errors are left for a run
// that could not start or had to be killed.
std::expected<ProcessResult, std::string> run_devcloud(const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout) {
  auto dir = TempDir::create("kavrel-devcloud-");
  if (!dir) return std::unexpected(dir.error());
  const auto output = dir->path() / "output.txt";
  auto pid = spawn(devcloud_executable(), args, output);
  if (!pid) return std::unexpected(pid.error());
  auto code = wait_exit(*pid, timeout);
  // No DevcloudProcess owns this child, so it is killed and reaped by hand before the folder goes.
  if (!code) {
    ::kill(*pid, SIGKILL);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    return std::unexpected("kavrel-devcloud did not end within " + std::to_string(timeout.count()) + " ms");
  }
  // The output is read into the result now, because the folder is removed on return.
  return ProcessResult{*code, read_text(output)};
}

}  // namespace kavrel::devcloud::testing
