#pragma once
// The virtual-microphone driver package as voice out sees it: the package check
// behind "voice.driver_status" and the install behind "voice.install_driver" and
// the set-up's driver step. The package is a driver package of another platform:
// here the check normally finds none, and the install never runs an installer:
// it answers that the install helper is missing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/value_fwd.h"

namespace kavrel::tts::driver {

// The verdict of the package check, by number: 0 "no_package", 1 "foreign_package",
// 2 "not_microsoft_signed", 3 "test_signing_off", 4 "unsigned", 5 "invalid_signature",
// 6 installable.
enum class PackageStatus : std::uint8_t {
  NoPackage = 0,
  ForeignPackage = 1,
  NotMicrosoftSigned = 2,
  TestSigningOff = 3,
  Unsigned = 4,
  InvalidSignature = 5,
  Installable = 6,
};
// The detail name of a status ("installable" for 6).
std::string_view status_name(PackageStatus status) noexcept;

struct PackageCheck {
  std::optional<std::filesystem::path> folder;
  PackageStatus status = PackageStatus::NoPackage;
  // The package is test-signed and its test certificate may be trusted.
  bool test_cert = false;
  // The signer ("not_microsoft_signed") or the check's message (foreign package, invalid signature).
  std::optional<std::string> message;
  bool production_required = true;
  // Never true on this platform.
  bool already_installed = false;
};

// True when "KAVREL_MIC_ALLOW_TEST_SIGNED" is exactly "1".
bool test_signed_accepted();
// The folder of the running executable; none when it cannot be read.
std::optional<std::filesystem::path> executable_folder();

// Checks the first candidate folder under `exe_folder` (and the one the
// environment names) that holds a package; a production signature is required
// unless test-signed packages are accepted.
PackageCheck check_package(const std::optional<std::filesystem::path>& exe_folder);
PackageCheck check_package();

// The "voice.driver_status" reply.
json::Value status_reply(const PackageCheck& check);

struct Installed {};
struct Uninstalled {};
struct AlreadyInstalled {};
struct Refused {
  PackageStatus status = PackageStatus::NoPackage;
  bool test_cert = false;
  std::optional<std::string> detail;
};
struct Cancelled {};
struct HelperMissing {};
struct Failed {
  std::int32_t code = 0;
  std::string detail;
};
using DriverInstallOutcome =
    std::variant<Installed, Uninstalled, AlreadyInstalled, Refused, Cancelled, HelperMissing, Failed>;

// "Installed", "Refused { status: unsigned, test_cert: false, detail: none }", "Failed { code: -1, ... }".
std::string debug_form(const DriverInstallOutcome& outcome);
// The "voice.install_driver" reply: {"outcome": name, ...the variant's fields}.
json::Value outcome_reply(const DriverInstallOutcome& outcome);

// The outcome's name as the "voice.install_driver" reply writes it: "installed", "refused", ...
std::string_view outcome_name(const DriverInstallOutcome& outcome) noexcept;

// The virtual microphone of this platform: the cable on the user's own sound server
// (platform/audio/virtual_cable.h). It needs no package, so it is always installable; the check
// reports it installed when both halves are loaded (a server that cannot be reached counts as
// not installed, its text in `message`).
PackageCheck check_cable();
// Loads whichever half of the cable is missing: Installed, AlreadyInstalled, or Failed with code
// -1 and the sound server's text.
DriverInstallOutcome install_cable();

// The installer helper's arguments for an installable package.
std::vector<std::string> installer_arguments(const PackageCheck& check, bool test_signed_accepted);

// Installs the package a check found: an installable package goes to the
// installer helper (absent on this platform: HelperMissing); any other is Refused.
DriverInstallOutcome install(const PackageCheck& check, bool test_signed_accepted);
// Checks the package under `exe_folder` and installs it.
DriverInstallOutcome install(const std::optional<std::filesystem::path>& exe_folder);
DriverInstallOutcome install();

}  // namespace kavrel::tts::driver
