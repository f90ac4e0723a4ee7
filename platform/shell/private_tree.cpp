#include "platform/shell/private_tree.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/fs/private_dir.h"

namespace kavrel::platform::shell::detail {
namespace {

// The kernel's extended-attribute form of an access list (version 2, entries
// little-endian): owner rwx, group and others nothing. New entries of a folder
// that carries it as its default list take their modes from it, masked by the
// mode they are created with, instead of from the creator's file-creation mask.
constexpr char kDefaultAclName[] = "system.posix_acl_default";

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};
struct OwnerOnlyAcl {
  std::uint32_t version;
  AclEntry entries[3];
};
static_assert(sizeof(OwnerOnlyAcl) == 28);

constexpr std::uint32_t kUndefinedId = 0xffffffffu;
constexpr OwnerOnlyAcl kOwnerOnly{2, {{0x01, 07, kUndefinedId}, {0x04, 0, kUndefinedId}, {0x20, 0, kUndefinedId}}};

// Set on the first failure of the walk.
thread_local std::string* walk_error = nullptr;

int tighten(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_SL || type == FTW_SLN) return 0;  // a link is left alone, and not followed
  if (type == FTW_DNR || type == FTW_NS) {
    *walk_error = std::string("cannot read ") + path;
    return 1;
  }
  if (type == FTW_D) {
    if ((st->st_mode & 0777) != 0700 && ::chmod(path, 0700) != 0) {
      *walk_error = std::string("cannot set mode 0700 on ") + path + ": " + std::strerror(errno);
      return 1;
    }
    if (::lsetxattr(path, kDefaultAclName, &kOwnerOnly, sizeof kOwnerOnly, 0) != 0 && errno != ENOTSUP) {
      *walk_error = std::string("cannot set the default access list of ") + path + ": " + std::strerror(errno);
      return 1;
    }
    return 0;
  }
  if (type == FTW_F && S_ISREG(st->st_mode) && (st->st_mode & 077) != 0 &&
      ::chmod(path, st->st_mode & 0700) != 0) {
    *walk_error = std::string("cannot make ") + path + " private: " + std::strerror(errno);
    return 1;
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> make_private_tree(const std::string& path) {
  if (auto made = fs::ensure_private_dir(path); !made) return std::unexpected(made.error().message());
  std::string error;
  walk_error = &error;
  // Folders are met before what they hold (no FTW_DEPTH): each is closed to
  // others before its entries are looked at.
  int walked = ::nftw(path.c_str(), tighten, 16, FTW_PHYS | FTW_MOUNT);
  walk_error = nullptr;
  if (walked != 0) return std::unexpected(error.empty() ? "cannot walk " + path + ": " + std::strerror(errno) : error);
  return {};
}

}  // namespace kavrel::platform::shell::detail
