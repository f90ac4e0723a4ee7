// kavrel-devcloud: runs the local stand-in of the maker's cloud until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/fs/atomic_write.h"
#include "devcloud/cli_options.h"
#include "devcloud/server.h"

namespace {

using kavrel::devcloud::CliOptions;

std::mutex g_out_mutex;

void log_line(std::string_view line) {
  std::lock_guard lock(g_out_mutex);
  std::cout << "[DEVCLOUD] " << line << std::endl;
}

// Writes the port so that a reader sees either no file or the whole number.
std::expected<void, std::string> write_port_file(const std::filesystem::path& target, std::uint16_t port) {
  const std::string text = std::to_string(port) + "\n";
  auto written = kavrel::fs::write_file_atomic(target, std::as_bytes(std::span(text)));
  if (!written) return std::unexpected(written.error().message());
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
    std::cerr << "kavrel-devcloud: " << server.error().message() << std::endl;
    return 1;
  }
  if (cli.port_file) {
    if (auto written = write_port_file(*cli.port_file, (*server)->port()); !written) {
      std::cerr << "kavrel-devcloud: port file: " << written.error() << std::endl;
      return 1;
    }
  }

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  log_line(std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
  (*server)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cli = kavrel::devcloud::parse_cli(args);
  if (!cli) {
    std::cerr << "kavrel-devcloud: " << cli.error() << "\n" << kavrel::devcloud::cli_usage();
    return 2;
  }
  if (cli->help) {
    std::cout << kavrel::devcloud::cli_usage();
    return 0;
  }
  try {
    return run(*cli);
  } catch (const std::exception& e) {
    std::cerr << "kavrel-devcloud: " << e.what() << std::endl;
    return 1;
  }
}
