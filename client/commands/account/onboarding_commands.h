#pragma once
// The first-run onboarding flag, kept per installation as
// "onboarding_completed_at" of install.json.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::onboarding {

// "has_completed_onboarding": true when the record holds a completion time;
// every problem reads as false (and is logged).
Outcome has_completed_onboarding(Call& call);
// "mark_onboarding_completed": stores the current UTC time; null or the error text.
Outcome mark_onboarding_completed(Call& call);
// "reset_onboarding": stores null; null or the error text.
Outcome reset_onboarding(Call& call);

// The bodies' work, on a given data folder source (the updater's by default).
using DataDir = std::function<std::expected<std::filesystem::path, std::string>()>;
bool has_completed(const DataDir& dir);
std::expected<void, std::string> set_completed(const DataDir& dir, bool completed);
// The updater's data folder, or the text of why there is none.
DataDir default_dir();

}  // namespace kavrel::commands::onboarding
