/*
 * Reads a file in chunks through one descriptor, feeds them to an OpenSSL SHA-256 context and
 * compares the hex result with the expected digest. Both file functions share one read loop and
 * differ in the callback it runs after each read, which the verifying one uses for progress.
 * Progress goes out synchronously on the hashing thread, while a separate coroutine takes such
 * messages from a channel and hands them to the event handler.
 */
#include "engine/download/verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/runtime/channel.h"
#include "core/text/utf8.h"
#include "engine/download/event_handler.h"
#include "engine/download/posix_file.h"

namespace kavrel::download {

// When the context cannot be made or initialised, ctx_ stays null: ok() is false, update() does
// nothing and finish() gives an empty text.
Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1) {
    ctx_ = c;
  } else if (c) {
    // The destructor frees only what ctx_ holds, so a context that failed to initialise must be
    // released here.
    EVP_MD_CTX_free(c);
  }
}

Sha256Stream::~Sha256Stream() {
  if (ctx_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256Stream::update(const void* data, std::size_t n) {
  if (ctx_) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

std::string Sha256Stream::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xAF gives indexes 10 and 15, hence "af".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

bool digest_matches(std::string_view expected, std::string_view actual) {
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char c = expected[i];
    // Only `expected` is folded, so `actual` must already be lowercase: "AB" matches "ab", but
    // "ab" does not match "AB".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != actual[i]) return false;
  }
  return true;
}

WorkerProgress WorkerProgress::first(std::string file_name, std::uint64_t total) {
  WorkerProgress p;
  p.file_name = std::move(file_name);
  p.bytes_total = total;
  return p;
}

std::string file_name_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "unknown";
  if (!text::is_valid_utf8(name)) return "unknown";
  return name;
}

namespace {

using detail::errno_code;
using detail::Fd;

std::error_code last_error() { return errno_code(errno); }

// Hashes the open file; calls `each` after every read with the bytes so far.
template <class Each>
std::expected<std::string, DownloadError> hash_fd(int fd, std::uint64_t read_size, Each&& each) {
  Sha256Stream sha;
  if (!sha.ok()) return std::unexpected(DownloadError::of(DownloadError::Kind::InternalError, "SHA-256 is not available"));
  // A size of zero takes the default, because a read into an empty buffer returns 0 and would pass
  // for the end of the file.
  std::vector<unsigned char> buffer(read_size == 0 ? kVerifyReadSize : read_size);
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any byte was read, so repeating the call skips nothing.
      if (errno == EINTR) continue;
      return std::unexpected(DownloadError::io_error(last_error()));
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
    each(done);
  }
  return sha.finish();
}

}  // namespace

std::expected<void, DownloadError> verify_file(const std::filesystem::path& path, std::string_view expected,
                                               std::uint64_t read_size, std::uint64_t progress_step,
                                               const std::function<void(const WorkerProgress&)>& send) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(DownloadError::io_error(last_error()));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(DownloadError::io_error(last_error()));
  const auto total = static_cast<std::uint64_t>(st.st_size);
  ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  WorkerProgress message = WorkerProgress::first(file_name_of(path), total);
  if (send) send(message);
  std::uint64_t last_sent = 0;
  auto each = [&](std::uint64_t done) {
    if (!send) return;
    // With a 50 MiB step and full 64 KiB reads, a 120 MiB file reports at 50, 100 and 120 MiB,
    // after the message at 0. An empty file gets only that first message, since no read returns
    // data.
    if (done - last_sent >= progress_step || done == total) {
      message.bytes_done = done;
      message.percent = total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total) * 100.0f;
      send(message);
      last_sent = done;
    }
  };
  auto actual = hash_fd(f.fd, read_size, each);
  if (!actual) return std::unexpected(std::move(actual.error()));
  if (!digest_matches(expected, *actual)) return std::unexpected(DownloadError::checksum(path, std::string(expected), *actual));
  return {};
}

std::expected<std::string, DownloadError> sha256_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(DownloadError::io_error(last_error()));
  return hash_fd(f.fd, kVerifyReadSize, [](std::uint64_t) {});
}

boost::asio::awaitable<void> forward_worker_progress(std::string resource_key,
                                                     std::shared_ptr<DownloadEventHandler> handler,
                                                     runtime::Receiver<WorkerProgress> messages) {
  for (;;) {
    auto next = co_await messages.recv();
    if (!next) co_return;
    auto told = handler->on_worker_progress(resource_key, next->bytes_done, next->bytes_total);
    // Waiting here before the next receive keeps the handler's calls in order and never
    // overlapping.
    co_await std::move(told);
  }
}

}  // namespace kavrel::download
