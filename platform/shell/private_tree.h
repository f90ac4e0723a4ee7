#pragma once
// A folder that stays private whoever writes into it: WebKit's data and cache
// folders, which WebKit's own processes fill with the file-creation mask they
// were started with (0644 files, 0755 folders).

#include <expected>
#include <string>

namespace kavrel::platform::shell::detail {

// Makes `path` (created with its missing parents if needed) a folder only this
// user may enter, 0700, and keeps what is written in it private: what it holds
// is tightened (folders 0700, files 0600; symbolic links are neither followed
// nor changed), and each of its folders gets a default access list that gives
// the group and others nothing on what is created in it later, whatever the
// creating process's file-creation mask. Where the file system has no access
// lists, the folder's own mode still keeps everyone else out; that is no error.
std::expected<void, std::string> make_private_tree(const std::string& path);

}  // namespace kavrel::platform::shell::detail
