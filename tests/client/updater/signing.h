#pragma once
// Update-signing keys and signatures for the updater's tests, made with the
// minisign tool: two key pairs generated when the tests are built ("release"
// and "other"), never kept in the sources.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/text/base64.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::testing::update_signing {

inline std::filesystem::path key_dir() { return KAVREL_UPDATE_TEST_KEYS; }

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string base64(const std::string& bytes) {
  return text::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The application context's form of a public key: base64 of the key file.
inline std::string public_key(const std::string& name = "release") {
  return base64(slurp(key_dir() / (name + ".pub")));
}

// The minisign signature text of `file` with this trusted comment.
inline std::string sign_file(const std::filesystem::path& file, const std::string& comment,
                             const std::string& key = "release") {
  const auto sig = file.string() + ".minisig";
  const std::string cmd = std::string(KAVREL_MINISIGN) + " -S -s '" + (key_dir() / (key + ".sec")).string() +
                          "' -m '" + file.string() + "' -x '" + sig + "' -t '" + comment + "' </dev/null >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return slurp(sig);
}

// The trusted comment of a feed or package signature for `version` on `platform`.
inline std::string facts(const std::string& version, const std::string& platform,
                         const std::string& expires = "2099-01-01T00:00:00Z") {
  return "version=" + version + " platform=" + platform + " expires=" + expires;
}

inline std::string sign_text(const std::string& text, const std::string& comment, const std::string& key = "release") {
  auto dir = TempDir::create("update-sign-").value();
  const auto file = dir.path() / "message";
  std::ofstream(file, std::ios::binary) << text;
  return sign_file(file, comment, key);
}

}  // namespace kavrel::testing::update_signing
