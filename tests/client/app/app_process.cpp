#include "tests/client/app/app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace kavrel::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> open_to_others(const stdfs::path& folder) {
  std::vector<std::string> open;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto st = it->symlink_status();
    if (stdfs::is_symlink(st)) continue;
    const auto mode = st.permissions() & stdfs::perms::all;
    const bool is_folder = stdfs::is_directory(st);
    if (mode == (is_folder ? stdfs::perms::owner_all : stdfs::perms::owner_read | stdfs::perms::owner_write)) continue;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mode));
    open.push_back(stdfs::relative(it->path(), folder).string() + " " + octal);
  }
  return open;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::string last_lines(const std::string& text, std::size_t lines) {
  // The end of the text, back over `lines` line breaks (a break that ends the text counts none).
  std::size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (std::size_t seen = 0; at > 0; --at) {
    if (text[at - 1] == '\n' && ++seen == lines) break;
  }
  return text.substr(at);
}

std::string app_thread_stacks(pid_t pid, int frames) {
  if (::access("/usr/bin/gdb", X_OK) != 0) return "(no debugger installed: no thread stacks)\n";
  const std::string command = "timeout 120 /usr/bin/gdb -batch -nx -p " + std::to_string(pid) +
                              " -ex 'set pagination off' -ex 'thread apply all bt " + std::to_string(frames) +
                              "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return "(the debugger did not start)\n";
  std::string all;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) all.append(buffer, n);
  ::pclose(out);
  // The debugger heads each thread "Thread N (Thread 0x... (LWP n) \"name\"):"; only ours are kept.
  std::string kept;
  bool ours = false;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Thread ")) ours = line.find("\"kavrel") != std::string::npos;
    if (ours) kept += line + "\n";
  }
  return kept.empty() ? "(the debugger read no thread of the application)\n" : kept;
}

AppProcesses::~AppProcesses() {
  for (pid_t pid : pids_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

pid_t AppProcesses::launch(const std::vector<std::string>& args, const std::string& name,
                           const std::vector<std::string>& extra_env) {
  return launch_program(KAVREL_CLIENT_BIN, args, name, extra_env);
}

pid_t AppProcesses::launch_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::string& name, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  // A variable named in `extra_env` replaces this process's own.
  const auto overridden = [&](std::string_view entry) {
    return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& extra) {
      const auto eq = extra.find('=');
      return eq != std::string::npos && entry.starts_with(std::string_view(extra).substr(0, eq + 1));
    });
  };
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_STATE_HOME=") ||
        entry.starts_with("KAVREL_") || overridden(entry))
      continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + dir_.string());
  env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
  env.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());
  env.push_back("KAVREL_TEST_CONTROL_SOCKET=" + socket());
  // The application's process list holds this test's processes only (a game another test starts is
  // not seen).
  const std::string root = "KAVREL_TEST_PROCESS_ROOT=" + std::to_string(::getpid());
  if (!overridden(root)) env.push_back(root);
  if (const char* load = std::getenv("KAVREL_TEST_MACHINE_LOAD")) {
    const std::string entry = std::string("KAVREL_TEST_MACHINE_LOAD=") + load;
    if (!overridden(entry)) env.push_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto out = (dir_ / (name + ".out")).string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  pids_.push_back(pid);
  return pid;
}

void AppProcesses::forget(pid_t pid) { std::erase(pids_, pid); }

std::string AppProcesses::log_text() const {
  std::string all;
  std::error_code ec;
  for (const auto& f : stdfs::directory_iterator(dir_ / "state" / "kavrel" / "logs", ec))
    if (f.path().filename().string().starts_with("kavrel.log")) all += slurp(f.path());
  return all;
}

}  // namespace kavrel::testing
