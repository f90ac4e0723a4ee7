#pragma once
// The day counter of a telemetry queue folder, "queue_state.json": read each
// time a summary is queued, before the daily cap is checked, and written back
// with the new count.

#include <expected>
#include <filesystem>
#include <string>

#include "client/records/daily_budget.h"

namespace kavrel::client::telemetry {

inline constexpr const char* kBudgetFileName = "queue_state.json";

// The budget of the queue folder `dir`: the empty budget when the file is
// missing, and also when it does not read, in which case the file is kept
// aside first ("queue_state.json.corrupt-<time>") so the next write does not
// replace it unseen.
DailyBudget read_budget(const std::filesystem::path& dir);

// Writes the budget as compact JSON ("today_date" then "today_count") through
// a temporary file that then replaces queue_state.json; the error text on failure.
std::expected<void, std::string> write_budget(const std::filesystem::path& dir, const DailyBudget& budget);

}  // namespace kavrel::client::telemetry
