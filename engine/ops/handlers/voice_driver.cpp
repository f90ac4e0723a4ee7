#include "engine/ops/handlers/voice_driver.h"

#include <variant>

#include "engine/tts/setup/driver_setup.h"

namespace kavrel::ops::voice {

namespace D = kavrel::tts::driver;

// The virtual microphone here is the cable on the user's own sound server: there are no package
// files, nothing about the machine is probed, and it is always installable (whether the server
// loads it shows when the install is asked for).
json::Value driver_status_task() {
  const D::PackageCheck check = D::check_cable();
  return {{"build", D::test_signed_accepted() ? "dev" : "release"},
          {"installed", check.already_installed},
          {"package", nullptr},
          {"host",
           {{"secure_boot", nullptr}, {"test_signing", false}, {"hvci", false}, {"elevated", false}, {"os_build", 0}}},
          {"verdict", {{"verdict", "installable"}, {"trust_test_cert", check.test_cert}}}};
}

InstallAnswer install_driver_task() {
  const D::DriverInstallOutcome outcome = D::install_cable();
  std::string name(D::outcome_name(outcome));
  json::Value reply = {{"outcome", name}};
  if (const auto* failed = std::get_if<D::Failed>(&outcome)) {
    reply["code"] = failed->code;
    reply["detail"] = failed->detail;
  }
  return {std::move(name), std::move(reply)};
}

}  // namespace kavrel::ops::voice
