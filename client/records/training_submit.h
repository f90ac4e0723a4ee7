#pragma once
// The per-sample verdict in the reply to a training-sample submit.

#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::client {

// One element of the reply's "results"; both keys required. The whole array
// is read in one piece, so one element without "status" makes the reply
// unreadable.
struct ItemResult {
  std::string sample_id;
  std::string status;
  friend bool operator==(const ItemResult&, const ItemResult&) = default;
};

// Whether the server is done with a sample: "accepted", "duplicate" or
// "skipped", exact and lower case.
bool counts_as_done(std::string_view status) noexcept;

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::ItemResult);
