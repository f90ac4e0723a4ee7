// Locating, loading and binding the engine library, and the helper entry.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>

#include "client/engine_binding/sdk.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::engine_binding {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(Locate, PrefersTheCopyNextToTheExecutableThenTheRuntimeFolder) {
  struct Case {
    const char* what;
    bool beside_file;
    bool beside_folder;
    bool beside_link;
    bool in_runtime;
    const char* expected;  // relative to the bin folder
  };
  const Case cases[] = {
      {"beside wins over runtime", true, false, false, true, "libkavrel_sdk.so"},
      {"only in runtime", false, false, false, true, "../lib/kavrel/runtime/libkavrel_sdk.so"},
      {"a folder beside is skipped", false, true, false, true, "../lib/kavrel/runtime/libkavrel_sdk.so"},
      {"a link to a file beside is taken", false, false, true, true, "libkavrel_sdk.so"},
      {"nowhere names the place beside", false, false, false, false, "libkavrel_sdk.so"},
  };
  for (const Case& c : cases) {
    auto tmp = *kavrel::testing::TempDir::create();
    fs::path bin = tmp.path() / "prefix" / "bin";
    fs::create_directories(bin);
    fs::path runtime_lib = tmp.path() / "prefix/lib/kavrel/runtime/libkavrel_sdk.so";
    if (c.in_runtime) touch(runtime_lib);
    if (c.beside_file) touch(bin / "libkavrel_sdk.so");
    if (c.beside_folder) fs::create_directories(bin / "libkavrel_sdk.so");
    if (c.beside_link) {
      touch(tmp.path() / "elsewhere.so");
      fs::create_symlink(tmp.path() / "elsewhere.so", bin / "libkavrel_sdk.so");
    }
    EXPECT_EQ(Sdk::locate_for(bin / "kavrel-client"), bin / c.expected) << c.what;
  }
}

TEST(Locate, UsesTheRunningExecutable) {
  auto where = Sdk::locate();
  ASSERT_TRUE(where) << where.error().text();
  EXPECT_EQ(where->filename(), "libkavrel_sdk.so");
  EXPECT_EQ(where->parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(Load, BindsTheRealLibrary) {
  auto sdk = Sdk::load_from(KAVREL_SDK_LIBRARY);
  ASSERT_TRUE(sdk) << sdk.error().text();
  EXPECT_EQ(sdk->api().abi_version(), 1u);
  EXPECT_STREQ(sdk->api().version(), "0.1.11");
  EXPECT_EQ(sdk->path(), fs::path(KAVREL_SDK_LIBRARY));
}

TEST(Load, RefusesWithTheDocumentedTexts) {
  auto tmp = *kavrel::testing::TempDir::create();
  fs::create_directories(tmp.path() / "dir.so");
  std::ofstream(tmp.path() / "garbage.so") << "not a library";
  struct Case {
    fs::path path;
    Error::Variant variant;
    std::string text_start;
    std::string text_holds;
  };
  const Case cases[] = {
      {tmp.path() / "missing.so", Error::Variant::LibraryNotFound,
       "Kavrel SDK library not found at " + (tmp.path() / "missing.so").string(), ""},
      {tmp.path() / "dir.so", Error::Variant::LibraryNotFound, "Kavrel SDK library not found at ", "dir.so"},
      {tmp.path() / "garbage.so", Error::Variant::Load, "loading the Kavrel SDK library: ", "garbage.so"},
      {FAKE_ENGINE_ABI2, Error::Variant::AbiMismatch, "library ABI 2 does not match this wrapper's ABI 1", ""},
      {FAKE_ENGINE_MISSING_EXPORT, Error::Variant::Load, "loading the Kavrel SDK library: ",
       "kavrel_sdk_session_destroy"},
  };
  for (const Case& c : cases) {
    auto sdk = Sdk::load_from(c.path);
    ASSERT_FALSE(sdk) << c.path;
    EXPECT_EQ(sdk.error().variant(), c.variant) << c.path;
    EXPECT_TRUE(sdk.error().text().starts_with(c.text_start)) << sdk.error().text();
    EXPECT_NE(sdk.error().text().find(c.text_holds), std::string::npos) << sdk.error().text();
  }
}

TEST(Load, ClosesARefusedLibraryAgain) {
  for (const char* path : {FAKE_ENGINE_ABI2, FAKE_ENGINE_MISSING_EXPORT}) {
    ASSERT_FALSE(Sdk::load_from(path));
    // RTLD_NOLOAD finds a library only while it is still open.
    EXPECT_EQ(dlopen(path, RTLD_LAZY | RTLD_NOLOAD), nullptr) << path;
  }
}

TEST(ProcessMain, HandsTheCommandLineToTheHelperEntry) {
  auto sdk = Sdk::load_from(KAVREL_SDK_LIBRARY);
  ASSERT_TRUE(sdk);
  // Not a helper mode: the process goes on as the application.
  EXPECT_EQ(sdk->process_main({"kavrel-client", "--debug"}), std::nullopt);
  EXPECT_EQ(sdk->process_main({}), std::nullopt);
  // The NUL byte is left out, so the engine sees its helper mode; without the
  // helper token it refuses the mode with its own exit code.
  std::string mode("--vulkan\0-validate", 18);
  auto code = sdk->process_main({"kavrel-client", mode});
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, -1);
}

TEST(ProcessSdk, KeepsTheFirstOutcome) {
  const auto& first = process_sdk(fs::path(KAVREL_SDK_LIBRARY));
  ASSERT_TRUE(first) << first.error().text();
  const auto& again = process_sdk(fs::path("/nonexistent/libkavrel_sdk.so"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

}  // namespace
}  // namespace kavrel::engine_binding
