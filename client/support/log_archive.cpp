/*
 * Streams a folder's files through libarchive into an already open descriptor as a ZIP. Both
 * public writers open their own output, pass the descriptor to the same packing routine and close
 * it afterwards, checking the result of that close only when packing succeeded. They differ in
 * what a failure leaves behind: a file at the caller's path stays, a temporary one is unlinked.
 * Errors travel upward as text.
 */
#include "client/support/log_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/text/utf8.h"

namespace kavrel::support {

namespace {

std::string sys_message(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Falls back from libarchive's own text to its error number, and to EIO when that is 0 as well, so
// a failure is never described as success.
std::string archive_message(std::string_view what, archive* a) {
  const char* text = archive_error_string(a);
  const int err = archive_errno(a);
  if (text != nullptr) return std::string(what) + ": " + text;
  return sys_message(what, err != 0 ? err : EIO);
}

// On an early return this also tries to close the archive, which can still write output, so the
// descriptor must stay open until the writer is gone; the callers close it only after
// write_zip_to_fd returns.
struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};
// Owns one descriptor and closes it on every way out of the loop body. Don't copy it: each copy
// would close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Leaves the size unset, so an entry takes as many bytes as are read and a log that grows during
// the copy cannot outrun a declared size. The time is that of packing, not the file's own.
std::unique_ptr<archive_entry, EntryFree> new_entry(const std::string& name, std::time_t now) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_mtime(entry.get(), now, 0);
  return entry;
}

// Copies one open log file into the current entry, 8192 bytes at a time.
std::expected<void, std::string> copy_file(archive* a, int fd, const std::string& name) {
  std::array<char, 8192> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so nothing is lost by trying
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(sys_message("reading " + name, errno));
    }
    if (archive_write_data(a, buf.data(), static_cast<std::size_t>(n)) < 0) {
      return std::unexpected(archive_message("writing " + name + " into the archive", a));
    }
  }
}

std::expected<void, std::string> write_zip_to_fd(const std::filesystem::path& log_dir, int out_fd) {
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a) return std::unexpected(sys_message("starting the archive", ENOMEM));
  // The format has to be chosen before the archive is opened. A last block of 1 byte means no
  // padding follows the end of the ZIP.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), out_fd) != ARCHIVE_OK) {
    return std::unexpected(archive_message("starting the archive", a.get()));
  }
  const std::time_t now = std::time(nullptr);
  std::size_t counted = 0;

  std::unique_ptr<DIR, DirClose> dir(::opendir(log_dir.c_str()));
  if (dir) {
    // Names are resolved against the open folder, so stat and open keep reaching the same one even
    // if its path is renamed meanwhile. The descriptor belongs to `dir` and must not be closed
    // here.
    const int dir_fd = ::dirfd(dir.get());
    while (true) {
      errno = 0;
      const dirent* de = ::readdir(dir.get());
      if (de == nullptr) break;  // the end, or an unreadable rest: pack what was listed
      const std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dir_fd, de->d_name, &st, 0) != 0) continue;
      if (!S_ISREG(st.st_mode) || !text::is_valid_utf8(name)) continue;

      auto entry = new_entry(name, now);
      if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
        return std::unexpected(archive_message("starting the entry " + name, a.get()));
      }
      Fd in{::openat(dir_fd, de->d_name, O_RDONLY | O_CLOEXEC)};
      // The entry's header is already written, so a file that cannot be opened now ends the work,
      // whereas one whose stat failed was skipped.
      if (in.fd < 0) return std::unexpected(sys_message("opening " + (log_dir / name).string(), errno));
      if (auto copied = copy_file(a.get(), in.fd, name); !copied) return copied;
      ++counted;
    }
  }

  // A folder holding nothing but sub-folders also ends up here, because only copied files are
  // counted.
  if (counted == 0) {
    auto entry = new_entry("EMPTY.txt", now);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(kEmptyArchiveNote.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
        archive_write_data(a.get(), kEmptyArchiveNote.data(), kEmptyArchiveNote.size()) < 0) {
      return std::unexpected(archive_message("writing EMPTY.txt", a.get()));
    }
  }
  // Closing writes the ZIP's central directory, which readers need to find the entries. It is done
  // explicitly because the deleter ignores errors.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_message("finishing the archive", a.get()));
  }
  return {};
}

// Some file systems report a failed write only at close, so the archive counts as written only
// after this succeeds.
std::expected<void, std::string> finish_fd(int fd, const std::filesystem::path& dest) {
  if (::close(fd) != 0) return std::unexpected(sys_message("closing " + dest.string(), errno));
  return {};
}

}  // namespace

std::expected<void, std::string> write_log_zip(const std::filesystem::path& log_dir,
                                               const std::filesystem::path& dest) {
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_message("creating " + dest.string(), errno));
  if (auto written = write_zip_to_fd(log_dir, fd); !written) {
    ::close(fd);
    return written;
  }
  return finish_fd(fd, dest);
}

std::expected<std::filesystem::path, std::string> write_support_archive(const std::filesystem::path& log_dir,
                                                                        const std::filesystem::path& temp_dir,
                                                                        std::time_t now) {
  // The time in the name is UTC, whatever the computer's time zone.
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  // With `now` 0 the name ends in "kavrel-logs-19700101-000000-XXXXXX.zip". The call below
  // replaces the six X in place, so the string must be writable, and its 4 is the length of
  // ".zip".
  std::string name = (temp_dir / ("kavrel-logs-" + std::string(stamp) + "-XXXXXX.zip")).string();
  // mkstemps: a random name, created exclusively (never an existing file or link), mode 0600.
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return std::unexpected(sys_message("creating a support archive in " + temp_dir.string(), errno));
  auto written = write_zip_to_fd(log_dir, fd);
  // finish_fd closes the descriptor even when it reports an error, so only a packing failure needs
  // the other branch; closing in both could hit a descriptor reused by another thread.
  if (written) written = finish_fd(fd, name);
  else ::close(fd);
  if (!written) {
    ::unlink(name.c_str());
    return std::unexpected(written.error());
  }
  return std::filesystem::path(name);
}

}  // namespace kavrel::support
