#include "client/records/training_submit.h"

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::client::ItemResult> {
  using T = kavrel::client::ItemResult;
  static constexpr std::string_view name = "ItemResult";
  static constexpr auto fields = std::tuple{field("sample_id", &T::sample_id), field("status", &T::status)};
};
KAVREL_JSON_DEFINE(kavrel::client::ItemResult);

namespace kavrel::client {

bool counts_as_done(std::string_view status) noexcept {
  return status == "accepted" || status == "duplicate" || status == "skipped";
}

}  // namespace kavrel::client
