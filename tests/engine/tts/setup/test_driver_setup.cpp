// The virtual-microphone driver package as voice out checks and installs it, on
// small package folders named through KAVREL_MIC_DRIVER_DIR.

#include "engine/tts/setup/driver_setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/common/captured_log.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::tts::driver {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;
using kavrel::testing::write_file;

constexpr std::string_view kOwnInf =
    "[Version]\r\nProvider=%P%\r\n[Models]\r\n%D%=Install, ROOT\\VirtualAudioDriver\r\n[Strings]\r\nP=\"Kavrel\"\r\n";
constexpr std::string_view kForeignInf = "[Version]\r\nProvider=Other\r\n[Models]\r\n%D%=Install, ROOT\\Other\r\n";

fs::path make_package(const fs::path& folder, std::string_view inf) {
  write_file(folder / "VirtualAudioDriver.inf", inf);
  write_file(folder / "VirtualAudioDriver.sys", "sys");
  write_file(folder / "virtualaudiodriver.cat", "cat");
  return folder;
}

class DriverPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
  }
  fs::path root() const { return dir_->path(); }
  std::optional<TempDir> dir_;
};

TEST_F(DriverPackage, TheCheckReportsWhatItFoundAndOnlyExactlyOneAcceptsTestSigning) {
  KAVREL_SKIP_UNLESS_DEVELOPMENT_DOORS();
  const auto own = make_package(root() / "own", kOwnInf);
  const auto foreign = make_package(root() / "foreign", kForeignInf);
  struct Case {
    const char* name;
    fs::path env_dir;
    std::optional<std::string> allow;
    PackageStatus status;
    bool found;
    bool production_required;
    bool has_message;
  } cases[] = {
      {"no package anywhere", root() / "none", std::nullopt, PackageStatus::NoPackage, false, true, false},
      {"a foreign package", foreign, std::nullopt, PackageStatus::ForeignPackage, true, true, true},
      {"ours, production signature required", own, std::nullopt, PackageStatus::NotMicrosoftSigned, true, true, false},
      {"ours, \"true\" is not \"1\"", own, "true", PackageStatus::NotMicrosoftSigned, true, true, false},
      {"ours, \"1 \" is not \"1\"", own, "1 ", PackageStatus::NotMicrosoftSigned, true, true, false},
      {"ours, test-signed accepted", own, "1", PackageStatus::Unsigned, true, false, false},
  };
  for (const auto& c : cases) {
    ScopedEnv dir("KAVREL_MIC_DRIVER_DIR", c.env_dir.string());
    std::optional<ScopedEnv> allow;
    if (c.allow) allow.emplace("KAVREL_MIC_ALLOW_TEST_SIGNED", *c.allow);
    const auto check = check_package(root() / "no-exe");
    EXPECT_EQ(check.status, c.status) << c.name;
    EXPECT_EQ(check.folder.has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(*check.folder, c.env_dir) << c.name;
    }
    EXPECT_EQ(check.production_required, c.production_required) << c.name;
    EXPECT_EQ(check.message.has_value(), c.has_message) << c.name;
    EXPECT_FALSE(check.already_installed) << c.name;
    EXPECT_FALSE(check.test_cert) << c.name;
    const auto reply = status_reply(check);
    EXPECT_EQ(reply["status"], std::string(status_name(c.status))) << c.name;
    EXPECT_EQ(reply["installable"], false) << c.name;
  }
}

TEST_F(DriverPackage, ThePackageBesideTheExecutableIsFoundToo) {
  const auto exe = root() / "app";
  make_package(exe / "drivers" / "KavrelMic", kForeignInf);
  ScopedEnv dir("KAVREL_MIC_DRIVER_DIR", (root() / "none").string());
  const auto check = check_package(exe);
  EXPECT_EQ(check.status, PackageStatus::ForeignPackage);
  EXPECT_EQ(check.folder, exe / "drivers" / "KavrelMic");
  EXPECT_EQ(check.message, "INF hardware id Some(\"ROOT\\\\Other\") is not ROOT\\VirtualAudioDriver");
}

TEST(DriverInstall, AnyPackageButAnInstallableOneIsRefusedWithWhatItsStatusCarries) {
  struct Case {
    PackageStatus status;
    bool test_cert;
    std::optional<std::string> message;
    std::optional<std::string> detail;
    bool refused_test_cert;
  } cases[] = {
      {PackageStatus::NoPackage, false, std::nullopt, std::nullopt, false},
      {PackageStatus::ForeignPackage, false, "INF provider Other is not Kavrel", "INF provider Other is not Kavrel",
       false},
      {PackageStatus::NotMicrosoftSigned, false, "Some Signer", "Some Signer", false},
      {PackageStatus::TestSigningOff, true, "ignored", std::nullopt, true},
      {PackageStatus::Unsigned, true, "ignored", std::nullopt, false},
      {PackageStatus::InvalidSignature, false, "bad digest", "bad digest", false},
  };
  for (const auto& c : cases) {
    PackageCheck check;
    check.folder = "/nowhere";
    check.status = c.status;
    check.test_cert = c.test_cert;
    check.message = c.message;
    const auto outcome = install(check, false);
    const auto* refused = std::get_if<Refused>(&outcome);
    ASSERT_NE(refused, nullptr) << status_name(c.status);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->detail, c.detail) << status_name(c.status);
    EXPECT_EQ(refused->test_cert, c.refused_test_cert) << status_name(c.status);
  }
}

TEST(DriverInstall, AnInstallablePackageFindsNoHelperOnThisPlatform) {
  PackageCheck check;
  check.folder = "/opt/kavrel/drivers/KavrelMic";
  check.status = PackageStatus::Installable;
  kavrel::testing::CapturedLog log(log::Level::info);
  const auto outcome = install(check, false);
  EXPECT_TRUE(std::holds_alternative<HelperMissing>(outcome)) << debug_form(outcome);
  EXPECT_TRUE(log.contains(
      "[TTS] could not read the default audio devices before install: not supported on this platform"));
  EXPECT_TRUE(log.contains("[TTS] driver install outcome: HelperMissing; default-device roles restored: 0"));
  EXPECT_EQ(outcome_reply(outcome), (json::Value{{"outcome", "helper_missing"}}));

  // What a helper would be given: test signing is passed when accepted or when the check trusts the test certificate.
  const std::vector<std::string> plain{"install", "--package", "/opt/kavrel/drivers/KavrelMic"};
  auto with_test = plain;
  with_test.emplace_back("--allow-test-signed");
  EXPECT_EQ(installer_arguments(check, false), plain);
  EXPECT_EQ(installer_arguments(check, true), with_test);
  check.test_cert = true;
  EXPECT_EQ(installer_arguments(check, false), with_test);
}

TEST(DriverInstall, OutcomesHaveTheirDebugForms) {
  const std::pair<DriverInstallOutcome, std::string> cases[] = {
      {Installed{}, "Installed"},
      {Uninstalled{}, "Uninstalled"},
      {AlreadyInstalled{}, "AlreadyInstalled"},
      {Refused{PackageStatus::Unsigned, true, std::nullopt},
       "Refused { status: unsigned, test_cert: true, detail: none }"},
      {Refused{PackageStatus::InvalidSignature, false, "bad"},
       "Refused { status: invalid_signature, test_cert: false, detail: \"bad\" }"},
      {Cancelled{}, "Cancelled"},
      {HelperMissing{}, "HelperMissing"},
      {Failed{-1, "install thread panicked"}, "Failed { code: -1, detail: \"install thread panicked\" }"},
  };
  for (const auto& [outcome, text] : cases) EXPECT_EQ(debug_form(outcome), text);
}

}  // namespace
}  // namespace kavrel::tts::driver
