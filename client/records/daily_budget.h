#pragma once
// The day counter "queue_state.json" of the session and OCR-session telemetry
// queues: how many summaries the queue accepted on the UTC day "today_date"
// ("%Y-%m-%d"). Both keys may be absent (an empty date, count 0).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::client {

struct DailyBudget {
  std::string today_date;
  std::uint32_t today_count = 0;

  // The count of `today`: a counter of another day counts as 0.
  std::uint32_t count_on(std::string_view today) const { return today_date == today ? today_count : 0; }

  friend bool operator==(const DailyBudget&, const DailyBudget&) = default;
};

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::DailyBudget);
