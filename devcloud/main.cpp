// kavrel-devcloud: runs the local stand-in of the maker's cloud until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/log/init.h"
#include "core/log/log.h"
#include "devcloud/cli_options.h"
#include "devcloud/resource_catalogue.h"
#include "devcloud/server.h"

namespace {

namespace log = kavrel::log;
using kavrel::devcloud::CliOptions;

void log_line(std::string_view line) { log::info("[DEVCLOUD] {}", line); }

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
  if (cli.voice_ms_per_point) options.voice_ms_per_point = *cli.voice_ms_per_point;
  if (cli.voice_model) {
    kavrel::devcloud::VoiceModelOptions voice;
    voice.model_dir = *cli.voice_model;
    if (cli.espeak_data) voice.espeak_data = *cli.espeak_data;
    options.voice_model = std::move(voice);
  }
  options.translator_dirs = cli.translator_dirs;
  options.upgrader_dir = cli.upgrader_dir;
  options.echo_untranslated = !cli.no_echo;
  options.log = log_line;

  // The catalogue and its key are read before the server listens: a stale
  // catalogue or an unusable key stops the start, never serves half.
  std::optional<kavrel::devcloud::catalogue::Catalogue> catalogue;
  std::optional<kavrel::devcloud::resources::SigningKey> key;
  if (cli.catalogue_dir) {
    auto key_text = kavrel::fs::read_file(*cli.signing_key, 4096);
    if (!key_text) {
      log::error("[DEVCLOUD] signing key {}: {}", cli.signing_key->string(), key_text.error().message());
      return 1;
    }
    auto read = kavrel::devcloud::resources::read_signing_key(*key_text);
    if (!read) {
      log::error("[DEVCLOUD] signing key {}: {}", cli.signing_key->string(), read.error());
      return 1;
    }
    key = std::move(*read);
    auto loaded = kavrel::devcloud::catalogue::load(*cli.catalogue_dir);
    if (!loaded) {
      log::error("[DEVCLOUD] catalogue: {}", loaded.error());
      return 1;
    }
    catalogue = std::move(*loaded);
  }

  auto server = kavrel::devcloud::Server::start(std::move(options));
  if (!server) {
    log::error("[DEVCLOUD] {}", server.error().message());
    return 1;
  }
  if (catalogue) {
    kavrel::devcloud::catalogue::serve(**server, *catalogue, std::move(*key));
    log::info("[DEVCLOUD] serving {} resources of catalogue version {} from {}", catalogue->entries.size(),
              catalogue->version, cli.catalogue_dir->string());
    catalogue.reset();
  }
  if (cli.port_file) {
    if (auto written = write_port_file(*cli.port_file, (*server)->port()); !written) {
      log::error("[DEVCLOUD] port file: {}", written.error());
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
