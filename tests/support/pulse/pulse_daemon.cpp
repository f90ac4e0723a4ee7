#include "tests/support/pulse/pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/audio/audio_host.h"

extern char** environ;

namespace kavrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 5s;

std::optional<std::string> getenv_copy(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// This process's environment with `overrides` ("NAME=value") in place of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || o.starts_with(name);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A module's properties argument naming the device `description` (spaces allowed).
std::string described(std::string_view description) {
  return "\"device.description='" + std::string(description) + "'\"";
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs argv (searched in PATH), collecting its standard output; error text on a failure.
std::expected<std::string, std::string> capture(std::vector<std::string> argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  auto args = pointers(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line = argv[0];
    for (std::size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
    return std::unexpected(line + " failed with status " + std::to_string(status));
  }
  return out;
}

}  // namespace

PulseDaemon::PulseDaemon(TempDir dir) : dir_(std::move(dir)) {}

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start() {
  auto dir = TempDir::create("kavrel-pulse-");
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon(std::move(*dir)));
  const fs::path runtime = daemon->folder() / "run";
  const fs::path home = daemon->folder() / "home";
  std::error_code ec;
  fs::create_directories(runtime, ec);
  fs::create_directories(home / ".config" / "pulse", ec);  // where the daemon keeps its cookie
  if (ec) return std::unexpected("cannot make the daemon's folders: " + ec.message());
  fs::permissions(runtime, fs::perms::owner_all, ec);

  using platform::audio::kCableName;
  using platform::audio::kCableSinkId;
  using platform::audio::kCableSourceId;
  using platform::audio::kVoiceOutSinkId;
  const fs::path script = daemon->folder() / "start.pa";
  {
    std::ofstream out(script);
    out << "load-module module-native-protocol-unix\n"
        << "load-module module-null-sink sink_name=" << kGameSink
        << " sink_properties=" << described(kGameSinkName) << "\n"
        << "load-module module-null-sink sink_name=" << kCableSinkId
        << " sink_properties=" << described(kCableName) << "\n"
        << "load-module module-remap-source source_name=" << kCableSourceId << " master=" << kCableSinkId
        << ".monitor source_properties=" << described(kCableName) << "\n"
        << "load-module module-null-sink sink_name=" << kVoiceOutSinkId
        << " sink_properties=" << described("Kavrel Voice Out") << "\n"
        << "set-default-sink " << kGameSink << "\n";
    if (!out) return std::unexpected("cannot write " + script.string());
  }

  daemon->server_ = "unix:" + (runtime / "pulse" / "native").string();
  daemon->saved_server_ = getenv_copy("PULSE_SERVER");
  daemon->saved_runtime_ = getenv_copy("XDG_RUNTIME_DIR");
  ::setenv("PULSE_SERVER", daemon->server_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  if (auto launched = daemon->launch(); !launched) return std::unexpected(launched.error());
  return daemon;
}

std::expected<void, std::string> PulseDaemon::restart() {
  stop();
  return launch();
}

std::expected<void, std::string> PulseDaemon::launch() {
  const fs::path runtime = folder() / "run";
  const fs::path home = folder() / "home";
  const fs::path script = folder() / "start.pa";
  std::vector<std::string> argv{"pulseaudio",
                                "-n",
                                "--daemonize=no",
                                "--exit-idle-time=-1",
                                "--realtime=no",
                                "--high-priority=no",
                                "--use-pid-file=no",
                                "-F",
                                script.string(),
                                "--log-target=file:" + (folder() / "daemon.log").string()};
  auto env = environment_with({"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home.string()});
  auto args = pointers(argv);
  auto envp = pointers(env);
  // The daemon ends with the thread that started it, so a test that dies leaves no daemon behind.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) return std::unexpected(std::string("cannot start pulseaudio: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("pulseaudio exited while starting: " + log());
    }
    if (fs::exists(runtime / "pulse" / "native") && pactl({"info"})) break;
    if (std::chrono::steady_clock::now() > until) return std::unexpected("pulseaudio did not answer: " + log());
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

PulseDaemon::~PulseDaemon() {
  stop();
  restore_env("PULSE_SERVER", saved_server_);
  restore_env("XDG_RUNTIME_DIR", saved_runtime_);
}

void PulseDaemon::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(pid_, kStopLimit)) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, kStopLimit);
  }
  pid_ = -1;
}

std::string PulseDaemon::log() const {
  std::ifstream in(folder() / "daemon.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<std::string, std::string> PulseDaemon::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return capture(std::move(argv));
}

std::expected<void, std::string> PulseDaemon::play(std::string_view sink, const fs::path& wav) const {
  auto done = capture({"paplay", "--server=" + server_, "--device=" + std::string(sink), wav.string()});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::uint32_t, std::string> PulseDaemon::load_module(const std::string& module,
                                                                  const std::vector<std::string>& args) const {
  std::vector<std::string> command{"load-module", module};
  command.insert(command.end(), args.begin(), args.end());
  auto out = pactl(command);
  if (!out) return std::unexpected(out.error());
  try {
    return static_cast<std::uint32_t>(std::stoul(*out));
  } catch (const std::exception&) {
    return std::unexpected("load-module " + module + " printed " + *out);
  }
}

std::expected<void, std::string> PulseDaemon::unload_module(std::uint32_t index) const {
  auto out = pactl({"unload-module", std::to_string(index)});
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace kavrel::testing
