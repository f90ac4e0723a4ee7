/*
 * Runs the launch checks against real files and real dlopen calls instead of mocks. The preflight
 * tests turn a loader's error text into an exit with status 1 and a line on stderr. The fixture
 * tests then feed report_previous_failure the JSON file that it reads, reports and removes at the
 * next launch. The debug switch is state of the whole process, so the order of the calls in its
 * test matters.
 */
#include "client/config/startup.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/filter.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::config {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;

TEST(Preflight, Summaries) {
  using namespace startup_preflight;
  EXPECT_EQ(summary(FilesMissing{{"a.onnx", "b.bin"}}), "missing: a.onnx, b.bin");
  EXPECT_EQ(summary(RuntimeLoadFailed{126}), "onnxruntime.dll failed to load (error 126)");
  EXPECT_EQ(summary(RuntimeIncompatible{"API 12 < 21"}), "onnxruntime.dll incompatible: API 12 < 21");
  EXPECT_EQ(summary(LibraryUnusable{"gone"}), "kavrel_sdk.dll unusable: gone");
}

// A loader of the kind the engine binding is: dlopen of a library path.
startup_preflight::EngineLoader dlopen_loader(std::string path) {
  // The path is captured by copy, since the loader is called after dlopen_loader has returned.
  return [path]() -> std::expected<void, std::string> {
    // RTLD_NOW resolves the symbols during the call, so a library with an unresolved one fails
    // here and not at first use.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlerror must be read before any other dl call replaces its text, and it is copied because
    // the loader owns the buffer.
    if (handle == nullptr) return std::unexpected(std::string(::dlerror()));
    ::dlclose(handle);
    return {};
  };
}

TEST(PreflightDeathTest, AMissingEngineLibraryEndsTheLaunchWithStatus1) {
  auto dir = kavrel::testing::TempDir::create();
  ASSERT_TRUE(dir.has_value());
  const std::string missing = (dir->path() / "libkavrel_sdk.so").string();
  // EXPECT_EXIT runs the check in a child process, so the exit does not end the test program, and
  // matches the pattern against the child's stderr.
  EXPECT_EXIT(startup_preflight::check_engine_library(dlopen_loader(missing)), ::testing::ExitedWithCode(1),
              "^\\[PREFLIGHT\\] kavrel_sdk.dll unusable: " + missing + ": cannot open shared object file");

  // Not a library at all: the loader's own text comes through.
  const std::string junk = (dir->path() / "junk.so").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before dlopen
  // reads it.
  std::ofstream(junk) << "not an ELF file";
  EXPECT_EXIT(startup_preflight::check_engine_library(dlopen_loader(junk)), ::testing::ExitedWithCode(1),
              "\\[PREFLIGHT\\] kavrel_sdk.dll unusable: .*junk.so");
}

TEST(Preflight, AUsableLibraryLetsTheLaunchGoOn) {
  // No child process here: if the check refused the library, the whole test program would exit.
  // The name has no slash, so dlopen looks it up in the system's search paths.
  startup_preflight::check_engine_library(dlopen_loader("libc.so.6"));
  SUCCEED();
}

class PreviousFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level must be debug, or the line expected by ARecordingFailureIsADebugLine would be
    // filtered out.
    log::set_filter(*log::parse_filter("debug"));
    auto dir = kavrel::testing::TempDir::create();
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
  }
  stdfs::path file() const { return tmp_->path() / "startup_preflight.json"; }
  std::optional<kavrel::testing::TempDir> tmp_;
};

TEST_F(PreviousFailure, IsReportedOnceAndTheFileRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"summary": "missing: a", "app_version": "1.2.3", "other": 1})",
       "startup preflight blocked launch (missing: a); shown by 1.2.3"},
      {R"({"summary": "kavrel_sdk.dll unusable: x"})",
       "startup preflight blocked launch (kavrel_sdk.dll unusable: x); shown by unknown"},
      {R"({"summary": 5, "app_version": null})", "startup preflight blocked launch (unknown); shown by unknown"},
      {"not json {", "startup preflight blocked launch (unknown); shown by unknown"},
      {R"(["summary"])", "startup preflight blocked launch (unknown); shown by unknown"},
  };
  for (const auto& [text, message] : cases) {
    std::ofstream(file()) << text;
    std::vector<std::string> recorded;
    // The message arrives as a view, so it is copied into recorded to outlive the call.
    auto record = [&](std::string_view m) -> std::expected<void, std::string> {
      recorded.emplace_back(m);
      return {};
    };
    // A new capture for each case keeps the snapshot to that case's single line.
    kavrel::testing::CapturedLog log(log::Level::warn);
    startup_preflight::report_previous_failure(tmp_->path(), record);
    EXPECT_THAT(recorded, ElementsAre(message)) << text;
    EXPECT_THAT(log.snapshot(), ElementsAre("[PREFLIGHT] previous launch: " + message));
    EXPECT_FALSE(stdfs::exists(file()));
    startup_preflight::report_previous_failure(tmp_->path(), record);  // nothing left to report
    EXPECT_EQ(recorded.size(), 1U);
  }
}

TEST_F(PreviousFailure, ARecordingFailureIsADebugLine) {
  std::ofstream(file()) << R"({"summary": "s", "app_version": "v"})";
  kavrel::testing::CapturedLog log(log::Level::debug);
  startup_preflight::report_previous_failure(
      tmp_->path(), [](std::string_view) -> std::expected<void, std::string> { return std::unexpected("queue full"); });
  EXPECT_TRUE(log.contains("[PREFLIGHT] could not record report: queue full"));
}

TEST(DebugMode, OnlyTheExactSwitchTurnsItOn) {
  const std::vector<std::string_view> off[] = {
      {"kavrel-client"},
      {"kavrel-client", "--debug=1", "-debug", "-d", "--DEBUG", "--debug "},
  };
  for (const auto& args : off) EXPECT_FALSE(debug_mode::init_from_args(args));
  // Must come before the first successful switch below, because enabled() stays true from then on.
  EXPECT_FALSE(debug_mode::enabled());
  EXPECT_FALSE(debug_mode::init_from_args());  // this test program has no "--debug"
  // The switch is found in last place, behind an argument that is not valid UTF-8.
  const std::vector<std::string_view> on = {"kavrel-client", "\xff\xfe", "kavrel://x", "--debug"};
  EXPECT_TRUE(debug_mode::init_from_args(on));
  EXPECT_TRUE(debug_mode::enabled());
  // The result tells whether these arguments hold the switch, not whether the mode is on, so it is
  // false here while enabled() stays true.
  EXPECT_FALSE(debug_mode::init_from_args(off[0]));
  EXPECT_TRUE(debug_mode::enabled());  // never switched off again
}

TEST(LogDir, IsLogsInTheDataFolder) {
  auto dir = log_dir::default_log_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->filename(), "logs");
  EXPECT_EQ(dir->parent_path().filename(), "kavrel");
}

}  // namespace
}  // namespace kavrel::config
