#pragma once
// The ready folder of a real model for the benchmarks that run one: bootstrap's link under
// ${KAVREL_DEPS_DIR}/real-models, else what scripts/fetch-models makes ready in the model cache
// (fetching and converting it once). Needs KAVREL_DEPS_DIR and KAVREL_SOURCE_DIR.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>

namespace kavrel::bench_real {

inline std::expected<std::filesystem::path, std::string> model_folder(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path linked = fs::path{KAVREL_DEPS_DIR} / "real-models" / name;
  if (fs::exists(linked)) return fs::canonical(linked);
  const std::string command = std::string{KAVREL_SOURCE_DIR} + "/scripts/fetch-models path " + name;
  std::FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::unexpected("cannot run " + command);
  std::string last, line;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty()) last = line;
      line.clear();
    }
  }
  if (!line.empty()) last = line;
  if (::pclose(out) != 0 || last.empty() || !fs::is_directory(last)) {
    return std::unexpected(command + " gave no model folder");
  }
  return fs::canonical(last);
}

// model_folder(), or the end of the program `program` saying why on stderr.
inline std::filesystem::path model_folder_or_exit(const std::string& name, const char* program) {
  auto folder = model_folder(name);
  if (!folder) {
    std::fprintf(stderr, "%s: %s\n", program, folder.error().c_str());
    std::exit(1);
  }
  return *folder;
}

}  // namespace kavrel::bench_real
