#pragma once
// A data folder deleted while the application runs, as a player's `rm -rf` deletes it: the
// application writes its settings back and its models come again within seconds of noticing the
// loss, so a file can come into a folder while it is being removed; the removal is tried again
// then, until the folder is gone once.

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace kavrel::testing {

// Empty where the folder went; else the last error.
inline std::string delete_while_written_into(const std::filesystem::path& folder) {
  std::error_code ec;
  for (int tries = 0; tries < 50; ++tries) {
    std::filesystem::remove_all(folder, ec);
    if (!ec) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return folder.string() + ": " + ec.message();
}

}  // namespace kavrel::testing
