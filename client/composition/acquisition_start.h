#pragma once
// Acquisition telemetry at start-up: its configuration (the queue under the
// updater data folder, the upload address under the API base, the
// crash-reporting preference), init, the once-per-installation first-launch
// event on a blocking worker, and the uploader task, which sends nothing
// before the player has accepted the terms in onboarding.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "client/commands/windows/sync_commands.h"
#include "client/composition/crash_start.h"
#include "client/telemetry/acquisition/event.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client {

namespace auth {
class AccountTokens;
}

acquisition::AcquisitionConfig acquisition_config(const InstallIdentity& identity, std::string api_base,
                                                  std::string app_version, bool crash_reporting_enabled);

// Stamps `updater_dir`/install.json under the record's lock: the first-launch
// time and the download id where each is still empty.
std::expected<void, std::string> stamp_first_launch(const std::filesystem::path& updater_dir,
                                                    const std::optional<std::string>& download_id);

// init, then the first-launch job (only for a persisted identity) and the uploader.
void start_acquisition(runtime::Runtime& rt, const acquisition::AcquisitionConfig& config,
                       const InstallIdentity& identity, http::Distribution distribution,
                       std::shared_ptr<auth::AccountTokens> tokens);

// The sign-up page's parameters from `updater_dir`'s install.json (created
// when missing): the acquisition install id, and the stamped download id or
// else the current marker's. The error is the outermost text only.
std::expected<commands::sync::SignupParams, std::string> acquisition_signup_params(
    const std::filesystem::path& updater_dir);

}  // namespace kavrel::client
