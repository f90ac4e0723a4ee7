/*
 * Turns an FsError into one line: a phrase chosen by the code, then the optional detail in
 * brackets, then the system's reason.
 */
#include "core/fs/error.h"

#include <cstring>

namespace kavrel::fs {

std::string FsError::message() const {
  std::string p = path.string();
  std::string text;
  switch (code) {
    case FsErrc::invalid_path: text = "invalid path \"" + p + "\""; break;
    case FsErrc::not_found: text = "not found: " + p; break;
    case FsErrc::unreadable: text = "cannot read " + p; break;
    case FsErrc::too_large: text = "file too large: " + p; break;
    case FsErrc::not_a_directory: text = "not a folder: " + p; break;
    case FsErrc::not_owned: text = "folder belongs to another user: " + p; break;
    case FsErrc::create_dir: text = "cannot create folder " + p; break;
    case FsErrc::create_temp: text = "cannot create a temporary file for " + p; break;
    case FsErrc::write: text = "cannot write " + p; break;
    case FsErrc::rename: text = "cannot replace " + p; break;
    case FsErrc::sync: text = "cannot flush " + p + " to disk"; break;
  }
  // Code rename, path /a/b, detail "setting it aside" and errno EEXIST give "cannot replace /a/b
  // (setting it aside): File exists". An errno of 0 adds nothing, so no misleading "Success" is
  // appended.
  if (!detail.empty()) text += " (" + detail + ")";
  if (sys_errno != 0) {
    text += ": ";
    text += std::strerror(sys_errno);
  }
  return text;
}

}  // namespace kavrel::fs
