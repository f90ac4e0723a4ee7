/*
 * Binds the day counter to its two JSON keys, both defaulted, so a state file that lacks either
 * still reads.
 */
#include "client/records/daily_budget.h"

#include "core/json/record.h"

using kavrel::client::DailyBudget;

template <>
struct kavrel::json::Describe<DailyBudget> {
  using T = DailyBudget;
  static constexpr std::string_view name = "DailyBudget";
  static constexpr auto fields =
      std::tuple{field("today_date", &T::today_date).defaulted(), field("today_count", &T::today_count).defaulted()};
};
KAVREL_JSON_DEFINE(DailyBudget);
