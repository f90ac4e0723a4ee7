/*
 * Gives tests a shared two-thread runtime, file helpers and a base fixture with a temporary
 * folder. The runtime is built at the first rt() call and reused for the rest of the process;
 * run() blocks the calling thread on it until a coroutine delivers its value. TempFolder sets dir_
 * in SetUp, so a derived fixture that overrides SetUp must call the base version before using
 * dir_.
 */
#pragma once
// What the resource tests share: one runtime for the store's writes, a fresh
// temporary folder per test, and small file helpers.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::resources::testing {

inline runtime::Runtime& rt() {
  static auto instance = [] {
    runtime::RuntimeOptions options;
    options.name = "resources";
    options.worker_threads = 2;
    return std::move(*runtime::Runtime::create(std::move(options)));
  }();
  return *instance;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  return std::move(*rt().block_on(std::move(task)));
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every name in the folder tree, relative, sorted.
inline std::vector<std::string> tree(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.push_back(std::filesystem::relative(e.path(), dir).generic_string());
  // Directory iteration order is unspecified; sorting lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("kavrel-resources-");
    ASSERT_TRUE(created) << created.error();
    tmp_.emplace(std::move(*created));
    dir_ = tmp_->path();
  }
  // Empty until SetUp, because creating the folder can fail and is asserted there.
  std::optional<kavrel::testing::TempDir> tmp_;
  std::filesystem::path dir_;
};

}  // namespace kavrel::resources::testing
