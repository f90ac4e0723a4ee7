#pragma once
// Runs part of a test in a fresh start of the test program, for state that a
// process sets once and keeps (a runtime made ready, a notice given once): the
// program is started again for the current test alone, and `body` runs there
// with the usual assertions. The test fails when the fresh run failed, and
// shows that run's output.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kavrel::testing {

inline constexpr const char* kFreshProcessVariable = "KAVREL_TEST_FRESH_PROCESS";

template <class Body>
void expect_in_fresh_process(Body body) {
  if (std::getenv(kFreshProcessVariable) != nullptr) {
    body();
    return;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  // Test names are identifiers and the build folder's path holds no quote.
  ASSERT_EQ(self.find('\''), std::string::npos) << self;
  const std::string command = std::string(kFreshProcessVariable) + "=1 '" + self + "' --gtest_filter=" +
                              test->test_suite_name() + "." + test->name() + " 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr) << command;
  std::string output;
  std::array<char, 4096> chunk{};
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), child) != nullptr) output += chunk.data();
  const int status = ::pclose(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fresh run failed:\n" << output;
}

}  // namespace kavrel::testing
