#pragma once
// What a storage migration did with each item, as the lines of its summary.

#include <optional>
#include <string>
#include <vector>

namespace kavrel::storage {

struct MigrationOutcome {
  enum class Kind { Migrated, Durable, Failed, Skipped };
  std::string item;
  Kind kind = Kind::Skipped;
  std::string failure;  // for Failed
};

// "{item}=migrated", "{item}=durable" or "{item}=failed:{failure}" per outcome, in order;
// skipped items give no line.
std::vector<std::string> outcome_texts(const std::vector<MigrationOutcome>& outcomes);

// True when any of the values, in order, is present.
template <class T, class... More>
bool any_present(const std::vector<std::optional<T>>& values, const More&... more) {
  for (const auto& v : values)
    if (v) return true;
  return (... || more.has_value());
}

}  // namespace kavrel::storage
