// The library's exported surface: exactly twenty functions, the fixed small
// exports, the last error per thread and the helper-process entry.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

// Checks the built library from the outside. One test lists its dynamic symbols with nm and
// compares them with this set; the others call through the function table that real_sdk() returns.
// The error test uses a TestHost to make an invoke fail, then follows which calls keep the calling
// thread's error and which empty it. The process_main test feeds hand-built argument arrays and
// captures stderr, since a refusal shows both in the return value and in the printed line.
const std::set<std::string> kExports = {
    "kavrel_sdk_abi_version",          "kavrel_sdk_version",
    "kavrel_sdk_engine_create",        "kavrel_sdk_engine_create_with",
    "kavrel_sdk_engine_destroy",       "kavrel_sdk_engine_set_access_token",
    "kavrel_sdk_engine_set_host_call", "kavrel_sdk_engine_set_host_state",
    "kavrel_sdk_invoke",               "kavrel_sdk_invoke_async",
    "kavrel_sdk_last_error",           "kavrel_sdk_string_free",
    "kavrel_sdk_process_main",         "kavrel_sdk_session_start",
    "kavrel_sdk_session_stop",         "kavrel_sdk_session_destroy",
    "kavrel_sdk_session_is_running",   "kavrel_sdk_session_push_mic",
    "kavrel_sdk_session_push_desktop", "kavrel_sdk_session_set_profile",
};

// The sets are compared for equality, so a helper symbol that leaks out of the library fails this
// test just as a missing export does.
TEST(Exports, DynamicSymbolTableHoldsExactlyTheTwentyExports) {
  std::string cmd = std::string("nm -D --defined-only '") + KAVREL_SDK_LIBRARY + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> defined;
  std::array<char, 1024> line{};
  while (fgets(line.data(), line.size(), p)) {
    std::string l(line.data());
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // nm puts the name last on the line, so "0000000000012340 T kavrel_sdk_invoke" yields
    // "kavrel_sdk_invoke".
    auto sp = l.rfind(' ');
    std::string name = sp == std::string::npos ? l : l.substr(sp + 1);
    // Version-definition markers of the symbol table itself are not functions of ours.
    if (!name.empty()) defined.insert(name);
  }
  // pclose gives the command's exit status: an nm that is absent or cannot read the library fails
  // here, not as a confusing difference between the sets.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(defined, kExports);
}

TEST(Exports, VersionAbiAndStringFree) {
  const SdkApi* sdk = real_sdk();
  ASSERT_TRUE(sdk);
  EXPECT_EQ(sdk->abi_version(), 1u);
  EXPECT_STREQ(sdk->version(), "0.1.11");
  EXPECT_EQ(sdk->version(), sdk->version());  // static text
  sdk->string_free(nullptr);
}

TEST(Exports, LastErrorIsPerThreadAndClearedBySuccess) {
  const SdkApi* sdk = real_sdk();
  ASSERT_TRUE(sdk);
  // A thread that has not failed yet must read null, not an empty string.
  std::thread([&] { EXPECT_EQ(sdk->last_error(), nullptr); }).join();

  TestHost host(sdk);
  ASSERT_EQ(host.create(), KAVREL_SDK_OK);
  auto failed = host.invoke("no.such.op");
  EXPECT_EQ(failed.status, KAVREL_SDK_UNKNOWN_OP);
  EXPECT_EQ(failed.last_error, "unknown operation 'no.such.op'");
  // Reading does not clear it; another thread sees its own slot.
  EXPECT_STREQ(sdk->last_error(), "unknown operation 'no.such.op'");
  std::thread([&] { EXPECT_EQ(sdk->last_error(), nullptr); }).join();
  // A failure on another thread leaves this one alone.
  std::thread([&] { EXPECT_EQ(sdk->engine_set_access_token(nullptr, "t"), KAVREL_SDK_NULL_ARGUMENT); }).join();
  EXPECT_STREQ(sdk->last_error(), "unknown operation 'no.such.op'");
  // string_free does not touch it; a success clears it.
  sdk->string_free(nullptr);
  EXPECT_NE(sdk->last_error(), nullptr);
  auto ok = host.invoke("sdk.version");
  EXPECT_EQ(ok.status, KAVREL_SDK_OK);
  EXPECT_EQ(ok.last_error, std::nullopt);
  // So do the destroy functions, even with null.
  host.invoke("no.such.op");
  sdk->engine_destroy(nullptr);
  EXPECT_EQ(sdk->last_error(), nullptr);
  // The slot has to be filled again before the second destroy; otherwise it would still be empty
  // from the first one and the check would prove nothing.
  host.invoke("no.such.op");
  sdk->session_destroy(nullptr);
  EXPECT_EQ(sdk->last_error(), nullptr);
}

TEST(Exports, ProcessMainTakesOnlyTheHelperModes) {
  const SdkApi* sdk = real_sdk();
  ASSERT_TRUE(sdk);
  const char* one[] = {"kavrel-client"};
  const char* other[] = {"kavrel-client", "--debug"};
  const char* with_null[] = {"kavrel-client", nullptr, "--vulkan-validate"};
  const char* vulkan[] = {"kavrel-client", "--vulkan-validate", "x"};
  const char* golden[] = {"kavrel-client", "--gpu-golden-validate"};
  // The mode must match as a whole: with one blank after it the text is an ordinary argument and
  // gives -1.
  const char* near[] = {"kavrel-client", "--vulkan-validate "};
  struct Case {
    const char* name;
    std::int32_t argc;
    const char* const* argv;
    std::int32_t expected;
  } cases[] = {
      {"argc 0", 0, one, -1},
      {"null argv", 2, nullptr, -1},
      {"one argument", 1, one, -1},
      {"other second argument", 2, other, -1},
      {"trailing blank", 2, near, -1},
      // Null entries are skipped, so the mode becomes the second argument.
      {"null entry skipped", 3, with_null, 2},
      {"vulkan mode refused", 3, vulkan, 2},
      {"golden mode refused", 2, golden, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sdk->process_main(c.argc, c.argv), c.expected);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Only a refused helper mode may print. With -1 stderr must stay empty, so that ordinary
    // arguments pass through without noise.
    if (c.expected == 2)
      EXPECT_NE(err.find(": refused, this mode is started by the engine only\n"), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
  }
  ::testing::internal::CaptureStderr();
  // The loop looks only for the end of the message; this call pins the whole output, including the
  // mode's name in front of the colon.
  sdk->process_main(2, golden);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "--gpu-golden-validate: refused, this mode is started by the engine only\n");
}

}  // namespace
}  // namespace kavrel::testing
