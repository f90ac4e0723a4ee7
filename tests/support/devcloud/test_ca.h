// A throw-away certificate authority for tests, generated in code: a CA key and
// certificate, and a server certificate signed by it for the names a test asks for.
// Clients trust the server by loading `ca_cert`, never by turning verification off.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::devcloud::testing {

struct TestCaOptions {
  // Subject alternative names of the server certificate.
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1", "::1"};
  std::string ca_name = "Kavrel Test CA";
  int valid_days = 2;
};

struct TestCaFiles {
  std::filesystem::path ca_cert;      // PEM: the CA certificate (the trust anchor)
  std::filesystem::path server_cert;  // PEM: server certificate followed by the CA certificate
  std::filesystem::path server_key;   // PEM: the server's private key (mode 0600)
};

// Generates the CA and the server certificate (P-256 keys, SHA-256) into `dir` as
// "ca.pem", "server.pem" and "server-key.pem".
std::expected<TestCaFiles, std::string> write_test_ca(const std::filesystem::path& dir,
                                                      const TestCaOptions& options = {});

}  // namespace kavrel::devcloud::testing
