/*
 * Test fixture that gives each test its own folder on the real file system. SetUp creates it and
 * keeps the owner in tmp_, tests work below dir_ with the static helpers, and TearDown drops the
 * owner, which removes the folder.
 */
#pragma once
// A fresh folder under the system temp folder, removed with everything in it.

#include <optional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/common/temp_dir.h"

namespace kavrel::fs::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("kavrel-fs-");
    // A failure here returns from SetUp with tmp_ empty; gtest then skips the test body but still
    // calls TearDown.
    ASSERT_TRUE(created) << created.error();
    tmp_.emplace(std::move(*created));
    dir_ = tmp_->path();
  }
  void TearDown() override {
    // A test may have taken away the owner's rights, which removal needs. The error_code form
    // keeps a failure from throwing.
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    tmp_.reset();
  }
  static void put(const std::filesystem::path& p, std::string_view text) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  static std::string get(const std::filesystem::path& p) {
    // A file that cannot be opened reads as "", the same as an empty one.
    std::string out;
    if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    // The mask drops the file type and keeps the permission, set-id and sticky bits. The failure
    // value has bits outside the mask, so it equals no real mode.
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffffffu;
  }
  // Names of leftover temporary files anywhere below the folder.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
      if (e.path().extension() == ".tmp") out.push_back(e.path().string());
    return out;
  }
  std::filesystem::path dir_;
  std::optional<kavrel::testing::TempDir> tmp_;
};

}  // namespace kavrel::fs::testing
