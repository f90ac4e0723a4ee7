// kavrel-devcloud: runs the local stand-in of the maker's cloud until SIGINT or SIGTERM.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/log/init.h"
#include "core/log/log.h"
#include "devcloud/cli_options.h"
#include "devcloud/server.h"

namespace {

namespace log = kavrel::log;
using kavrel::devcloud::CliOptions;

void log_line(std::string_view line) { log::info("[DEVCLOUD] {}", line); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the port so that a reader sees either no file or the whole number: a
// temporary file in the same folder, flushed, then renamed over the target.
std::expected<void, std::string> write_port_file(const std::filesystem::path& target, std::uint16_t port) {
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const auto tmp = dir / (target.filename().string() + ".tmp." + std::to_string(::getpid()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(tmp.string() + ": " + std::strerror(errno));
  const bool written = write_all(fd, std::to_string(port) + "\n") && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(tmp.string() + ": " + std::strerror(saved));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(target.string() + ": " + std::strerror(err));
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

int run(const CliOptions& cli) {
  // Signals are taken by sigwait below; every thread the server starts inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kavrel::devcloud::ServerOptions options;
  options.host = cli.host;
  options.port = cli.port;
  if (cli.tls_cert) options.tls = kavrel::devcloud::TlsFiles{*cli.tls_cert, *cli.tls_key};
  options.data_dir = cli.data_dir;
  options.log = log_line;

  auto server = kavrel::devcloud::Server::start(std::move(options));
  if (!server) {
    log::error("[DEVCLOUD] {}", server.error().message());
    return 1;
  }
  if (cli.port_file) {
    if (auto written = write_port_file(*cli.port_file, (*server)->port()); !written) {
      log::error("[DEVCLOUD] cannot write the port file {}", written.error());
      return 1;
    }
  }

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  log::info("[DEVCLOUD] stopping on {}", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  (*server)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cli = kavrel::devcloud::parse_cli(args);
  if (!cli) {
    // The command line's answer, not a log line.
    std::cerr << "kavrel-devcloud: " << cli.error() << "\n" << kavrel::devcloud::cli_usage();
    return 2;
  }
  if (cli->help) {
    std::cout << kavrel::devcloud::cli_usage();
    return 0;
  }
  // Log lines go to the error stream, filtered by KAVREL_LOG like the application's.
  static_cast<void>(log::init(log::LogOptions{}));
  int status = 1;
  try {
    status = run(*cli);
  } catch (const std::exception& e) {
    log::error("[DEVCLOUD] {}", e.what());
  }
  log::shutdown();
  return status;
}
