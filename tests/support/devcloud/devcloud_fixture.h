// Starting the stand-in for a test: in-process (start_devcloud) or as the real
// kavrel-devcloud executable in a child process (spawn_devcloud). Both listen on
// 127.0.0.1 with a free port; with TLS a fresh test CA is generated for each start.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/resource_routes.h"
#include "devcloud/server.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/test_ca.h"
#include "tests/support/devcloud/test_client.h"

namespace kavrel::devcloud::testing {

// Upper bound on any single wait of a test; never a speed target.
inline constexpr std::chrono::seconds kWait{10};

using ::kavrel::testing::TempDir;

struct DevcloudOptions {
  // 0: a free port. A fixed one brings a stopped server back where its clients
  // still look for it.
  std::uint16_t port = 0;
  bool tls = false;
  TestCaOptions ca;       // names on the server certificate, when `tls`
  ServerOptions server;   // host, port and tls are filled in by start_devcloud
};

// A running in-process server; stops when destroyed.
class DevcloudHandle {
 public:
  DevcloudHandle(DevcloudHandle&&) noexcept;
  DevcloudHandle& operator=(DevcloudHandle&&) noexcept;
  ~DevcloudHandle();

  Server& server() { return *server_; }
  std::uint16_t port() const { return port_; }
  const std::string& base_url() const { return base_url_; }        // "http(s)://127.0.0.1:PORT"
  const std::string& ws_base_url() const { return ws_base_url_; }  // "ws(s)://127.0.0.1:PORT"
  // The CA certificate to trust, when TLS.
  const std::optional<std::filesystem::path>& ca_cert() const { return ca_cert_; }
  // Client options that trust this server.
  ClientOptions client_options() const;

  void stop();

 private:
  friend std::expected<DevcloudHandle, std::string> start_devcloud(DevcloudOptions options);
  DevcloudHandle() = default;
  std::unique_ptr<Server> server_;
  std::optional<TempDir> dir_;  // holds the certificates
  std::uint16_t port_ = 0;
  std::string base_url_;
  std::string ws_base_url_;
  std::optional<std::filesystem::path> ca_cert_;
};

std::expected<DevcloudHandle, std::string> start_devcloud(DevcloudOptions options = {});
void stop_devcloud(DevcloudHandle& handle);

// The kavrel-devcloud executable of this build (KAVREL_DEVCLOUD_EXE in the
// environment overrides it).
std::filesystem::path devcloud_executable();

struct DevcloudProcessOptions {
  std::filesystem::path executable = devcloud_executable();
  bool tls = false;                     // generate a test CA and pass --tls-cert/--tls-key
  TestCaOptions ca;
  std::vector<std::string> extra_args;  // appended after the generated ones
  std::chrono::milliseconds start_timeout{60000};  // how long a stuck start is waited for
};

// A kavrel-devcloud child process started with "--port 0 --port-file F". Killed and
// reaped when destroyed if stop() was not called.
class DevcloudProcess {
 public:
  DevcloudProcess(DevcloudProcess&&) noexcept;
  DevcloudProcess& operator=(DevcloudProcess&&) noexcept;
  ~DevcloudProcess();

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& base_url() const { return base_url_; }
  const std::optional<std::filesystem::path>& ca_cert() const { return ca_cert_; }
  ClientOptions client_options() const;
  // What the child wrote to stdout and stderr so far.
  std::string output() const;

  // Sends `signal` (SIGTERM by default), then waits up to `grace` (SIGKILL after that).
  // Returns the exit code, or 128 + the signal number when a signal ended the child.
  std::expected<int, std::string> stop(std::chrono::milliseconds grace = std::chrono::seconds(60),
                                       int signal = SIGTERM);

 private:
  friend std::expected<DevcloudProcess, std::string> spawn_devcloud(DevcloudProcessOptions options);
  DevcloudProcess() = default;
  void kill_and_reap();
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string base_url_;
  std::optional<std::filesystem::path> ca_cert_;
  std::optional<TempDir> dir_;  // port file, output, certificates
};

std::expected<DevcloudProcess, std::string> spawn_devcloud(DevcloudProcessOptions options = {});

// The secret half of this build's resource-signing key pair, whose signatures the engine and
// the application of a test build trust (<build>/signing/resource-signing.secret).
std::filesystem::path build_signing_key_file();
// The key read from that file.
std::expected<resources::SigningKey, std::string> build_signing_key();

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::string output;  // stdout and stderr
};

// Runs the executable with exactly `args` and waits for it to end (killed after
// `timeout`). For checking refusals of bad command lines.
std::expected<ProcessResult, std::string> run_devcloud(const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace kavrel::devcloud::testing
