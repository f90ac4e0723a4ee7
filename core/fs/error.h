#pragma once
// Errors of the file helpers: what went wrong, on which path, and the system's
// reason (errno) when there is one.

#include <filesystem>
#include <string>

namespace kavrel::fs {

enum class FsErrc {
  invalid_path,     // no file name to write to
  not_found,        // the file (or a folder on its way) does not exist
  unreadable,       // exists but cannot be read (permissions, a folder, a device, ...)
  too_large,        // bigger than the caller's limit
  not_a_directory,  // a folder was expected and something else is there
  not_owned,        // a private folder that belongs to another user
  create_dir,       // a folder could not be created
  create_temp,      // the temporary file beside the target could not be created
  write,            // the temporary file could not be written
  rename,           // the target could not be replaced
  sync,             // data or folder could not be flushed to disk
};

struct FsError {
  FsErrc code;
  std::filesystem::path path;
  int sys_errno = 0;   // 0 when the failure has no system reason
  std::string detail;  // extra words for some codes (sizes for too_large)

  // One line for logs and users, e.g.
  // "cannot create folder /x/y: Not a directory".
  std::string message() const;
};

}  // namespace kavrel::fs
