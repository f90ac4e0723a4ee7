#include "engine/ops/handlers/voice_driver.h"

#include "core/log/log.h"
#include "engine/tts/driver_setup.h"
#include "platform/audio/virtual_cable.h"

namespace kavrel::ops::voice {

namespace {

namespace cable = platform::audio::cable;

// The failure code of an install the sound server did not carry out.
constexpr std::int32_t kInstallFailed = -1;

}  // namespace

// The virtual microphone here is the cable on the user's own sound server: there are no
// package files and no signatures, and nothing about the machine decides whether it may be
// loaded, so the verdict is always "installable"; whether the server can load it shows when the
// install is asked for.
json::Value driver_status_task() {
  bool installed = false;
  if (auto state = cable::state()) {
    installed = state->installed();
  } else {
    log::warn("[TTS] the virtual cable's state cannot be read: {}", state.error().message);
  }
  return {{"build", kavrel::tts::driver::test_signed_accepted() ? "dev" : "release"},
          {"installed", installed},
          {"package", nullptr},
          {"host",
           {{"secure_boot", nullptr}, {"test_signing", false}, {"hvci", false}, {"elevated", false}, {"os_build", 0}}},
          {"verdict", {{"verdict", "installable"}, {"trust_test_cert", false}}}};
}

InstallAnswer install_driver_task() {
  auto installed = cable::install();
  if (!installed) {
    return {"failed", {{"outcome", "failed"}, {"code", kInstallFailed}, {"detail", installed.error().message}}};
  }
  std::string name(cable::outcome_name(*installed));
  json::Value reply = {{"outcome", name}};
  return {std::move(name), std::move(reply)};
}

}  // namespace kavrel::ops::voice
