// The development doors as this build has them: the engine's development operations, acceptance of
// test-signed driver packages and the developer override that stands in for the player's consent
// to send audio to the cloud. A build that did not ask for them (the application a player runs:
// make run's build, a default build, every release build) has none of them, whatever the
// environment says; a test build asked for them and has all three.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/asr/cloud/cloud_audio.h"
#include "engine/audio/vmic/driver_package.h"
#include "engine/ops/handlers/dev.h"
#include "engine/tts/setup/driver_setup.h"
#include "tests/engine/ops/run_op.h"
#include "tests/support/common/build_doors.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::ops::players_build_test {
namespace {

namespace stdfs = std::filesystem;
namespace cloud_audio = ::kavrel::asr::cloud::audio;
using kavrel::testing::ScopedEnv;

TEST(ThePlayersBuild, EveryDevelopmentDoorIsThereOnlyWhenTheBuildAskedForIt) {
  const bool asked = kavrel::testing::built_with_development_doors();
  const struct {
    const char* door;
    bool open;
  } doors[] = {
      {"the development operations", dev::built()},
      {"test-signed driver packages", ::kavrel::audio::vmic::test_signing_allowed_in_build()},
      {"the developer override in place of the player's consent", cloud_audio::override_bypasses_consent()},
  };
  for (const auto& d : doors) EXPECT_EQ(d.open, asked) << d.door;
}

// What each door does in a build without them when the environment or a caller asks for it.
TEST(ThePlayersBuild, RefusesATestSignedDriverAndTheConsentOverrideAndAnswersNoDevelopmentOperation) {
  if (kavrel::testing::built_with_development_doors())
    GTEST_SKIP() << "this build has the development doors (configured with -DKAVREL_DEV_OPS=ON)";

  // Our own driver package, signed with a test certificate only, with test-signed packages asked for.
  auto tmp = kavrel::testing::TempDir::create("players-build-");
  ASSERT_TRUE(tmp) << tmp.error();
  const stdfs::path package = tmp->path() / "package";
  kavrel::testing::write_file(package / "VirtualAudioDriver.inf",
                              "[Version]\r\nProvider=%P%\r\n[Models]\r\n%D%=Install, ROOT\\VirtualAudioDriver\r\n"
                              "[Strings]\r\nP=\"Kavrel\"\r\n");
  kavrel::testing::write_file(package / "VirtualAudioDriver.sys", "sys");
  kavrel::testing::write_file(package / "virtualaudiodriver.cat", "cat");
  ScopedEnv folder{"KAVREL_MIC_DRIVER_DIR", package.string()};
  ScopedEnv allow{::kavrel::audio::vmic::kAllowTestSignedEnv, "1"};
  EXPECT_FALSE(::kavrel::tts::driver::test_signed_accepted());
  const auto check = ::kavrel::tts::driver::check_package(tmp->path() / "no-exe");
  EXPECT_EQ(check.folder, package);
  EXPECT_EQ(check.status, ::kavrel::tts::driver::PackageStatus::NotMicrosoftSigned)
      << ::kavrel::tts::driver::status_name(check.status);
  EXPECT_TRUE(check.production_required);

  // The developer override: set, it still does not send the audio of a player who chose to keep it here.
  cloud_audio::reset_for_tests();
  cloud_audio::set_consent_folder(tmp->path());
  cloud_audio::set_choice(cloud_audio::CloudAudioChoice::Local, 1);
  cloud_audio::set_developer_override(true);
  EXPECT_TRUE(cloud_audio::developer_override());
  EXPECT_FALSE(cloud_audio::wants_cloud_audio());
  cloud_audio::reset_for_tests();

  // Every development operation answers as an operation this engine does not know.
  for (const auto* name : {"dev.recording", "dev.mock_message", "dev.sync_packs"}) {
    SCOPED_TRACE(name);
    const OpResult through_dispatch = testing::dispatch_op(name, nlohmann::json::object());
    ASSERT_FALSE(through_dispatch.has_value()) << through_dispatch->dump();
    EXPECT_EQ(through_dispatch.error().code(), OpErrorCode::UnknownOp);
    const OpResult through_invoke = testing::invoke_op(name, nlohmann::json::object());
    ASSERT_FALSE(through_invoke.has_value()) << through_invoke->dump();
    EXPECT_EQ(through_invoke.error().code(), OpErrorCode::UnknownOp);
  }
}

}  // namespace
}  // namespace kavrel::ops::players_build_test
