/*
 * Checks model files on disk against expected SHA-256 digests and stops at the first file that
 * fails. Each public verifier passes a folder, an ordered list of names and digests and two
 * message builders to one shared routine, which reads a file whole, hashes the bytes held in
 * memory and compares hex text. The overloads without digests fill in the built-in ones and
 * forward. Failures travel as values: the reader gives a reason text, and the shared routine wraps
 * it in a BundleError naming the file.
 */
#include "core/ocr/ocr_bundle.h"

#include <array>
#include <initializer_list>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace kavrel::ocr_bundle {
namespace {

namespace fs = std::filesystem;

// Both members only borrow their text, so the digest strings must outlive the verify_files call
// that walks the list.
struct FileCheck {
  std::string_view name;
  std::string_view expected;
};

// Closes a file descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the whole file, or gives the reason it cannot be read. Only regular
// files are read: a FIFO or a device in place of a model file would block or
// never end.
std::expected<std::vector<unsigned char>, std::string> read_file(const fs::path& path) {
  const auto system_text = [](int err) { return std::system_category().message(err); };
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type test below is
  // reached instead of hanging here.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return std::unexpected(system_text(errno));
  struct stat st {};
  // Asking the open descriptor, not the path, ties the type test to the very file that is read
  // below, even if the path is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) return std::unexpected(system_text(errno));
  // A folder can be opened read-only without error, so it has to be caught here; EISDIR gives the
  // usual system text for it.
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));

  std::vector<unsigned char> data;
  // The size is only a hint for the allocation. The loop reads until read() returns 0, so a file
  // that changes size is still read to its end.
  data.reserve(static_cast<std::size_t>(st.st_size));
  std::array<unsigned char, 64 * 1024> chunk;
  while (true) {
    const ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    if (n == 0) break;
    data.insert(data.end(), chunk.begin(), chunk.begin() + n);
  }
  return data;
}

// SHA-256 of `data` as 64 lower-case hexadecimal characters; empty if the
// digest could not be computed (which then never equals an expected digest).
std::string sha256_hex(const std::vector<unsigned char>& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &md_len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(md_len * 2);
  for (unsigned int i = 0; i < md_len; ++i) {
    // High half first: the byte 0xA7 becomes "a7". The later comparison is exact, so the
    // lower-case digits matter.
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0x0F]);
  }
  return hex;
}

template <typename ReadMessage, typename MismatchMessage>
std::expected<void, BundleError> verify_files(const fs::path& dir, std::initializer_list<FileCheck> files,
                                              ReadMessage read_message, MismatchMessage mismatch_message) {
  for (const FileCheck& f : files) {
    auto contents = read_file(dir / f.name);
    if (!contents) {
      return std::unexpected(
          BundleError{BundleErrc::read_failed, std::string(f.name), read_message(f.name, contents.error())});
    }
    // An empty expected digest (no such file shipped) never matches.
    if (f.expected.empty() || sha256_hex(*contents) != f.expected) {
      return std::unexpected(
          BundleError{BundleErrc::digest_mismatch, std::string(f.name), mismatch_message(f.name)});
    }
  }
  return {};
}

}  // namespace

std::expected<void, BundleError> verify_v6_bundle(const fs::path& models_dir) {
  return verify_v6_bundle(models_dir, built_in_v6_digests());
}

std::expected<void, BundleError> verify_v6_bundle(const fs::path& models_dir, const V6BundleDigests& expected) {
  return verify_files(
      models_dir / "v6-small",
      {{"det.onnx", expected.det_onnx},
       {"rec.onnx", expected.rec_onnx},
       {"det.yml", expected.det_yml},
       {"rec.yml", expected.rec_yml}},
      [](std::string_view file, const std::string& error) {
        return "OCR bundle " + std::string(file) + ": " + error;
      },
      [](std::string_view file) {
        return "PP-OCRv6 integrity check failed for " + std::string(file) +
               ". Run scripts/fetch-ocr-v6.ps1 to repair the bundle.";
      });
}

std::expected<void, BundleError> verify_cyrillic_pack(const fs::path& pack_dir) {
  return verify_cyrillic_pack(pack_dir, built_in_cyrillic_digests());
}

std::expected<void, BundleError> verify_cyrillic_pack(const fs::path& pack_dir,
                                                      const CyrillicPackDigests& expected) {
  return verify_files(
      pack_dir, {{"rec.onnx", expected.rec_onnx}, {"rec.yml", expected.rec_yml}},
      [](std::string_view file, const std::string& error) {
        return "Cyrillic OCR pack " + std::string(file) + ": " + error;
      },
      [](std::string_view file) { return "Cyrillic OCR pack integrity check failed for " + std::string(file); });
}

bool cyrillic_pack_files_present(const fs::path& pack_dir) {
  std::error_code ec;
  // With the error_code overload a missing or unreachable file gives false instead of an
  // exception, so the code itself need not be looked at.
  return fs::is_regular_file(pack_dir / "rec.onnx", ec) && fs::is_regular_file(pack_dir / "rec.yml", ec);
}

}  // namespace kavrel::ocr_bundle
