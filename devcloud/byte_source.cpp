/*
 * Offers bytes held in memory or in an open file through one read-only interface, and hashes or
 * collects them. MemoryBytes returns views into its shared string, while OpenFile reads into the
 * caller's scratch, so a view must not outlive the storage behind it. OpenFile remembers the
 * length and modification time found at opening, and changed() compares them with the present
 * ones. sha256_hex and read_all walk a source through each_piece and return nothing if it reports
 * failure.
 */
#include "devcloud/byte_source.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kavrel::devcloud {

namespace {

class MemoryBytes final : public ByteSource {
 public:
  explicit MemoryBytes(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_->size(); }
  std::string_view read(std::uint64_t offset, std::size_t length, std::string&) const override {
    const std::string_view all(*bytes_);
    // Comes first because substr throws for an offset beyond the end. substr itself cuts the
    // length: of 10 bytes, offset 8 and length 5 give 2.
    if (offset >= all.size()) return {};
    return all.substr(static_cast<std::size_t>(offset), length);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// What says that a file was written over: its length and its last change.
struct Seen {
  std::uint64_t size = 0;
  timespec modified{};
  bool operator==(const Seen& o) const {
    return size == o.size && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

Seen seen_of(const struct stat& st) { return Seen{static_cast<std::uint64_t>(st.st_size), st.st_mtim}; }

class OpenFile final : public ByteSource {
 public:
  OpenFile(int fd, std::filesystem::path path, Seen seen) : fd_(fd), path_(std::move(path)), seen_(seen) {}
  ~OpenFile() override { ::close(fd_); }
  // The object owns the descriptor; a copy would close it a second time.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  std::uint64_t size() const override { return seen_.size; }
  std::string_view read(std::uint64_t offset, std::size_t length, std::string& scratch) const override {
    if (offset >= seen_.size) return {};
    // Stays within the size seen at opening, so bytes appended later are not served.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, seen_.size - offset));
    scratch.resize(length);
    std::size_t got = 0;
    while (got < length) {
      // pread leaves the descriptor's file position alone, so reads do not disturb one another as
      // long as each has its own scratch.
      const ssize_t n = ::pread(fd_, scratch.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      // An error or an early end of file stops the loop, and the caller gets a view shorter than
      // asked.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return std::string_view(scratch).substr(0, got);
  }
  std::optional<std::string> changed() const override {
    struct stat st {};
    // Asks about the open descriptor, not the path: another file renamed over the path does not
    // count as a change.
    if (::fstat(fd_, &st) != 0) return path_.string() + " cannot be read: " + std::strerror(errno);
    if (seen_of(st) == seen_) return std::nullopt;
    return path_.string() + " was written over after it was checked";
  }

 private:
  int fd_;
  std::filesystem::path path_;
  Seen seen_;
};

}  // namespace

std::shared_ptr<const ByteSource> bytes_source(std::shared_ptr<const std::string> bytes) {
  return std::make_shared<const MemoryBytes>(std::move(bytes));
}

std::shared_ptr<const ByteSource> bytes_source(std::string bytes) {
  return bytes_source(std::make_shared<const std::string>(std::move(bytes)));
}

std::expected<std::shared_ptr<const ByteSource>, std::string> file_source(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
  // Examines the descriptor, so the checks and the recorded size belong to the very file that was
  // opened.
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    // The reason is copied before close, which may overwrite errno.
    const std::string why = stated ? "not a regular file" : std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot read " + path.string() + ": " + why);
  }
  return std::make_shared<const OpenFile>(fd, path, seen_of(st));
}

std::optional<std::string> sha256_hex(const ByteSource& source) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  bool hashed = true;
  const bool whole = each_piece(source, [&](std::string_view piece) {
    // After one failed update the && skips the remaining pieces, and the result is refused below.
    hashed = hashed && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  });
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!whole || !hashed || EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3f becomes "3f", and the 32-byte digest becomes 64 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::optional<std::string> read_all(const ByteSource& source) {
  std::string out;
  out.reserve(static_cast<std::size_t>(source.size()));
  // A partly filled string is discarded, so the caller never mistakes it for the whole content.
  if (!each_piece(source, [&](std::string_view piece) { out.append(piece); })) return std::nullopt;
  return out;
}

}  // namespace kavrel::devcloud
