/*
 * Makes small ZIP archives, on disk or in a string, including ones with a symbolic link or a very
 * large unpacked size. The makers set up a libarchive writer and its destination; all but the
 * zero-filled one hand it to write_zip, which finishes and frees it. The in-memory makers write
 * into a buffer of fixed size and trim it to the used length only after the archive is closed.
 */
#pragma once
// ZIP archives written by libarchive for the resource tests.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::resources::testing {

using ZipFiles = std::vector<std::pair<std::string, std::string>>;

// Writes regular files into an archive opened for ZIP, then closes and frees it.
inline bool write_zip(archive* a, const ZipFiles& files) {
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the header, so it has to be set before the header is written, and the
    // data that follows has the same length.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory, so it must come before the free.
  const bool ok = archive_write_close(a) == ARCHIVE_OK;
  archive_write_free(a);
  return ok;
}

inline bool zip_file(const std::filesystem::path& path, const ZipFiles& files) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // When the open fails write_zip is never reached, so the writer is freed here; otherwise
  // write_zip frees it.
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  return write_zip(a, files);
}

// `room` must hold the whole finished archive, since the buffer does not grow; the default is 8
// MiB.
inline std::string zip_bytes(const ZipFiles& files, std::size_t room = 1 << 23) {
  std::string buffer(room, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  write_zip(a, files);
  // write_zip has closed the archive by now, so `used` includes the central directory.
  buffer.resize(used);
  return buffer;
}

// An archive of one regular file and one symbolic link to `target`.
inline std::string zip_with_link(const std::string& file, const std::string& link, const std::string& target) {
  std::string buffer(1 << 16, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, link.c_str());
  archive_entry_set_filetype(e, AE_IFLNK);
  archive_entry_set_perm(e, 0777);
  archive_entry_set_symlink(e, target.c_str());
  archive_entry_set_size(e, 0);
  // The link goes in ahead of the file, so an unpacker that works in order meets it first. With
  // link "d" and file "d/x", the file's path leads through the link.
  archive_write_header(a, e);
  archive_entry_free(e);
  write_zip(a, {{file, "x"}});
  buffer.resize(used);
  return buffer;
}

// An archive of one file of `bytes` zeros, written a mebibyte at a time: a
// few hundred kilobytes that unpack to far more.
inline std::string zip_bomb(std::uint64_t bytes) {
  std::string buffer(1 << 23, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Deflate is set explicitly because the zeros must shrink to fit the 8 MiB buffer.
  archive_write_zip_set_compression_deflate(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "zeros.bin");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes));
  archive_write_header(a, e);
  const std::string zeros(1 << 20, '\0');
  // For 2.5 MiB this writes 1 MiB, 1 MiB and then 0.5 MiB; for 0 it writes no data and the entry
  // is empty.
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    archive_write_data(a, zeros.data(), n);
    left -= n;
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  buffer.resize(used);
  return buffer;
}

}  // namespace kavrel::resources::testing
