#pragma once
// The reports waiting in a crash queue folder's "pending", in file-name order
// (every file there must be a whole report).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavrel::testing {

inline std::vector<nlohmann::json> pending_reports(const std::filesystem::path& dir) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "pending", ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(nlohmann::json::parse(ss.str()));
  }
  return out;
}

}  // namespace kavrel::testing
