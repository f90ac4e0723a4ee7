#pragma once
// The names of the processes running on the machine, read from a /proc tree:
// each process's program name as started (the last component of argv[0], so
// "League of Legends.exe" stays whole), or its short name when the command
// line is empty (kernel threads, zombies). Processes that end while the list
// is read are passed over.

#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::platform::shell {

std::vector<std::string> running_process_names(const std::filesystem::path& proc_root = "/proc");

}  // namespace kavrel::platform::shell
