#include "engine/tts/setup/driver_setup.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/audio/vmic/driver_package.h"
#include "platform/audio/virtual_cable.h"
#include "platform/paths/paths.h"

namespace kavrel::tts::driver {
namespace {

namespace fs = std::filesystem;
namespace vmic = audio::vmic;

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// Reading the default audio devices, so that they can be put back after an
// install, needs the platform's device-role interface; this one has none.
std::expected<std::size_t, std::string> read_default_devices() {
  return std::unexpected(std::string("not supported on this platform"));
}

}  // namespace

std::string_view status_name(PackageStatus status) noexcept {
  return vmic::verdict_name(static_cast<vmic::DriverVerdict::Kind>(status));
}

bool test_signed_accepted() { return !vmic::strict_from_env(); }

std::optional<fs::path> executable_folder() {
  const auto exe = platform::PathEnv::from_process().executable;
  if (exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

PackageCheck check_package(const std::optional<fs::path>& exe_folder) {
  const bool strict = !test_signed_accepted();
  const auto found = vmic::find_package(strict, vmic::driver_dirs(exe_folder, std::nullopt));
  PackageCheck out;
  if (found.package) out.folder = found.package->folder;
  out.status = static_cast<PackageStatus>(found.verdict.kind);
  out.test_cert = found.verdict.trust_test_cert;
  out.message = found.verdict.detail;
  out.production_required = strict;
  out.already_installed = false;
  return out;
}

PackageCheck check_package() { return check_package(executable_folder()); }

json::Value status_reply(const PackageCheck& check) {
  return {{"status", status_name(check.status)},
          {"installable", check.status == PackageStatus::Installable},
          {"package_dir", check.folder ? json::Value(check.folder->string()) : json::Value()},
          {"test_cert", check.test_cert},
          {"detail", text_or_null(check.message)},
          {"production_signature_required", check.production_required},
          {"already_installed", check.already_installed}};
}

std::string debug_form(const DriverInstallOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Installed>) return "Installed";
        if constexpr (std::is_same_v<O, Uninstalled>) return "Uninstalled";
        if constexpr (std::is_same_v<O, AlreadyInstalled>) return "AlreadyInstalled";
        if constexpr (std::is_same_v<O, Refused>)
          return fmt::format("Refused {{ status: {}, test_cert: {}, detail: {} }}", status_name(o.status), o.test_cert,
                             o.detail ? fmt::format("{:?}", *o.detail) : std::string("none"));
        if constexpr (std::is_same_v<O, Cancelled>) return "Cancelled";
        if constexpr (std::is_same_v<O, HelperMissing>) return "HelperMissing";
        if constexpr (std::is_same_v<O, Failed>)
          return fmt::format("Failed {{ code: {}, detail: {:?} }}", o.code, o.detail);
      },
      outcome);
}

json::Value outcome_reply(const DriverInstallOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> json::Value {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Installed>) return {{"outcome", "installed"}};
        if constexpr (std::is_same_v<O, Uninstalled>) return {{"outcome", "uninstalled"}};
        if constexpr (std::is_same_v<O, AlreadyInstalled>) return {{"outcome", "already_installed"}};
        if constexpr (std::is_same_v<O, Refused>)
          return {{"outcome", "refused"},
                  {"status", status_name(o.status)},
                  {"test_cert", o.test_cert},
                  {"detail", text_or_null(o.detail)}};
        if constexpr (std::is_same_v<O, Cancelled>) return {{"outcome", "cancelled"}};
        if constexpr (std::is_same_v<O, HelperMissing>) return {{"outcome", "helper_missing"}};
        if constexpr (std::is_same_v<O, Failed>) return {{"outcome", "failed"}, {"code", o.code}, {"detail", o.detail}};
      },
      outcome);
}

std::vector<std::string> installer_arguments(const PackageCheck& check, bool accepted) {
  std::vector<std::string> args{"install", "--package", check.folder ? check.folder->string() : std::string()};
  if (accepted || check.test_cert) args.emplace_back("--allow-test-signed");
  return args;
}

DriverInstallOutcome install(const PackageCheck& check, bool accepted) {
  if (check.folder && check.status == PackageStatus::Installable) {
    // What an installer helper would be given; there is none on this platform.
    const auto args = installer_arguments(check, accepted);
    KLOG_DEBUG("[TTS] driver installer request: {} argument(s)", args.size());
    std::size_t restored = 0;
    if (auto defaults = read_default_devices(); !defaults)
      KLOG_WARN("[TTS] could not read the default audio devices before install: {}", defaults.error());
    const DriverInstallOutcome outcome = HelperMissing{};
    KLOG_INFO("[TTS] driver install outcome: {}; default-device roles restored: {}", debug_form(outcome), restored);
    return outcome;
  }
  Refused refused{check.status, false, std::nullopt};
  switch (check.status) {
    case PackageStatus::NotMicrosoftSigned:
    case PackageStatus::ForeignPackage:
    case PackageStatus::InvalidSignature: refused.detail = check.message; break;
    case PackageStatus::TestSigningOff: refused.test_cert = check.test_cert; break;
    default: break;
  }
  return refused;
}

DriverInstallOutcome install(const std::optional<fs::path>& exe_folder) {
  return install(check_package(exe_folder), test_signed_accepted());
}

DriverInstallOutcome install() { return install(executable_folder()); }

std::string_view outcome_name(const DriverInstallOutcome& outcome) noexcept {
  static constexpr std::string_view kNames[] = {"installed", "uninstalled", "already_installed", "refused",
                                                "cancelled", "helper_missing", "failed"};
  return kNames[outcome.index()];
}

PackageCheck check_cable() {
  PackageCheck out;
  out.status = PackageStatus::Installable;
  out.production_required = !test_signed_accepted();
  if (auto state = platform::audio::cable::state()) {
    out.already_installed = state->installed();
  } else {
    out.message = state.error().message;
    KLOG_WARN("[TTS] the virtual cable's state cannot be read: {}", state.error().message);
  }
  return out;
}

DriverInstallOutcome install_cable() {
  namespace cable = platform::audio::cable;
  auto installed = cable::install();
  DriverInstallOutcome outcome = Failed{-1, installed ? std::string() : installed.error().message};
  if (installed) {
    if (*installed == cable::InstallOutcome::AlreadyInstalled) outcome = AlreadyInstalled{};
    else outcome = Installed{};
  }
  return outcome;
}

}  // namespace kavrel::tts::driver
