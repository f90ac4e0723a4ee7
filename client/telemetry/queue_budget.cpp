/*
 * Loads and saves the daily budget as a JSON file in the given directory, falling back to a
 * default budget whenever the stored one cannot be used.
 */
#include "client/telemetry/queue_budget.h"

#include "client/config/files.h"
#include "core/fs/read_file.h"

namespace kavrel::client::telemetry {

namespace {
constexpr std::size_t kMaxFileBytes = 64 << 10;
}  // namespace

DailyBudget read_budget(const std::filesystem::path& dir) {
  const auto file = dir / kBudgetFileName;
  auto text = fs::read_file(file, kMaxFileBytes);
  if (!text) {
    // A file that does not exist yet is the normal first case, so only other read errors set it
    // aside.
    if (text.error().code != fs::FsErrc::not_found) (void)config::keep_aside(file, "not a readable file");
    return {};
  }
  auto budget = json::from_text<DailyBudget>(*text);
  if (!budget) {
    (void)config::keep_aside(file, budget.error().text());
    return {};
  }
  return std::move(*budget);
}

std::expected<void, std::string> write_budget(const std::filesystem::path& dir, const DailyBudget& budget) {
  auto text = json::to_text(budget);
  // Returns before anything is written, so a failed conversion leaves the stored file alone.
  if (!text) return std::unexpected(text.error().text());
  if (auto written = config::write_settings_file(dir, kBudgetFileName, *text); !written)
    return std::unexpected(written.error().message());
  return {};
}

}  // namespace kavrel::client::telemetry
