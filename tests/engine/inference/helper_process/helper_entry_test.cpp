/*
 * Pins down when a command line turns the client into a helper process. helper_main gives an empty
 * result for a line that names no helper mode, and an exit code once it has taken the line,
 * refusals included. A mode runs only when the token argument is well formed and equals
 * KAVREL_HELPER_TOKEN exactly; check_token then hands on what follows it. The token test uses a
 * new fixture and new stages per run, so output and calls belong to that run alone.
 */
#include "engine/inference/helper_process/helper_entry.h"

#include <gtest/gtest.h>

#include "tests/engine/inference/helper_process/helper_fixture.h"
#include "tests/engine/inference/helper_process/scripted_stages.h"

namespace kavrel::inference::helper_process {
namespace {

using test::HelperFixture;
using test::kToken;

// Program name, mode and token come first, then the eight arguments of the Vulkan mode. The model
// fields can stay empty because the runtime kind does not check them.
std::vector<std::string> runtime_args(const HelperFixture& f, const std::string& mode, const std::string& token) {
  return {"kavrel-client", mode, token, "runtime", f.install_runtime.string(), "", "", "", "cpu", "q8", "cpu"};
}

TEST(HelperEntry, CommandLinesWithoutAHelperModeAreDeclined) {
  HelperFixture f;
  const std::vector<std::vector<std::string>> lines = {
      {}, {"kavrel-client"}, {"kavrel-client", "--debug"}, {"kavrel-client", "--Vulkan-Validate", kToken},
      {"kavrel-client", "--vulkan-validate ", kToken}};
  for (const auto& args : lines) {
    // The result is an optional exit code, so false means declined, not exit code 0. A valid token
    // does not help when the mode differs by case or a trailing space.
    EXPECT_FALSE(helper_main(args, f.context)) << args.size();
  }
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(f.out.str(), "");
}

TEST(HelperEntry, OnlyTheExactTokenFromTheEnvironmentStartsAMode) {
  const std::string lower = [] {
    std::string t = kToken;
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  }();
  struct Case {
    const char* label;
    std::optional<std::string> env;
    std::string arg;
    bool runs;
  };
  // In the rows with a wrong length or a non-hex character the variable and the argument agree, so
  // equality alone would accept them; they show that the form is checked too.
  const Case cases[] = {
      {"match", std::string(kToken), kToken, true},
      {"variable unset", std::nullopt, kToken, false},
      {"63 characters", std::string(kToken).substr(1), std::string(kToken).substr(1), false},
      {"65 characters", std::string(kToken) + "0", std::string(kToken) + "0", false},
      {"non-hex variable", std::string(63, 'a') + "g", std::string(63, 'a') + "g", false},
      {"different letter case", std::string(kToken), lower, false},
      {"last byte differs", std::string(kToken), std::string(kToken).substr(0, 63) + "E", false},
      {"invalid UTF-8 variable", std::string(63, 'a') + "\xFF", std::string(63, 'a') + "\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string mode : {"--vulkan-validate", "--gpu-golden-validate"}) {
      HelperFixture f;
      auto stages = std::make_shared<test::ScriptedStages>();
      f.context.vulkan = stages;
      if (c.env) f.env["KAVREL_HELPER_TOKEN"] = *c.env; else f.env.erase("KAVREL_HELPER_TOKEN");
      // The golden mode refuses its short command line with a usage line once the token is accepted.
      auto code = helper_main(runtime_args(f, mode, c.arg), f.context);
      // Tests that there is a code, whatever its value: a refused line still counts as taken and
      // ends with 2.
      ASSERT_TRUE(code);
      if (c.runs) {
        EXPECT_EQ(f.err.str().find("refused, this mode"), std::string::npos);
      } else {
        EXPECT_EQ(*code, 2);
        EXPECT_EQ(f.err.str(), mode + ": refused, this mode is started by the engine only\n");
        EXPECT_EQ(f.out.str(), "");
        EXPECT_TRUE(stages->calls.empty());
      }
      // The token is never echoed.
      EXPECT_EQ(f.err.str().find(c.arg), std::string::npos);
      EXPECT_EQ(f.out.str().find(c.arg), std::string::npos);
    }
  }
}

TEST(HelperEntry, TokenCheckHandsOnTheArgumentsAfterTheToken) {
  HelperFixture f;
  const std::vector<std::string> args = {"exe", "--vulkan-validate", kToken, "a", "b"};
  EXPECT_EQ(check_token(args, f.context), (std::vector<std::string>{"a", "b"}));
  const std::vector<std::string> two = {"exe", "--vulkan-validate"};
  EXPECT_FALSE(check_token(two, f.context));
}

}  // namespace
}  // namespace kavrel::inference::helper_process
