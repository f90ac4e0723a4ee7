#pragma once
// Crash reporting at start-up: the installation's identity for this process
// (loaded, or kept in memory when install.json cannot be had), the crash
// reporter with its configuration, the previous launch's start-up failure
// recorded, and the crash uploader task on the application's runtime.

#include <filesystem>
#include <optional>
#include <string>

#include "client/commands/translation/session_commands.h"
#include "client/records/install_record.h"
#include "client/telemetry/crash/report.h"
#include "core/http/client_identity.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client {

struct InstallIdentity {
  std::filesystem::path updater_dir;  // empty without a home folder
  InstallRecord record;
  bool persisted = false;  // false: an identity of this process only
  std::string network_id;  // the hashed identity servers see
};

// Loads or creates install.json in the updater data folder; on any failure
// (logged) a fresh identity that lives in memory only.
InstallIdentity load_install_identity();

// The reporter's configuration: the queue under "<updater dir>/crashes", the
// upload address under `api_base`.
crash::CrashConfig crash_config(const InstallIdentity& identity, std::string api_base, std::string app_version,
                                http::Distribution distribution, bool crash_reporting_enabled);

// The player has accepted the terms in onboarding (install.json says so):
// no telemetry leaves the machine before.
bool onboarding_completed(const std::filesystem::path& updater_dir);

// crash::init, then the previous launch's start-up failure and the reports
// of runs that ended on a fatal signal, the fatal-signal handlers for this
// run (with reporting on), then the uploader (which sends nothing before onboarding, and with it the terms,
// was completed).
void start_crash_reporting(runtime::Runtime& rt, const crash::CrashConfig& config,
                           const std::filesystem::path& updater_dir);

// A start or stop of translation as a crash-report breadcrumb (dropped while
// the reporter is not running).
void drop_crash_breadcrumb(const commands::session::SessionBreadcrumb& crumb);

}  // namespace kavrel::client
