#pragma once
// What the hotword operations share: their error replies and the body of
// "hotword.add", which adds one hotword to the running manager's set (no file
// written) until the manager next re-reads its dictionaries.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/op_error.h"
#include "engine/hotword/error.h"

namespace kavrel::hotword {

class HotwordManager;

inline constexpr std::size_t kMaxRuntimeHotwordTerms = 10;

struct RuntimeHotwordArgs {
  std::string phrase;
  std::vector<std::string> variants;
  std::optional<float> score;  // 3.0 when absent
};

// An engine error "<context>: <display text>".
ops::OpError error_reply(std::string_view context, HotwordError error);

// Adds the trimmed phrase with its variants (one entry, filed for every
// language) when every term is 1-50 characters without a comma, the score is
// 0.0-4.5 and the manager has room for the terms (10 in all).
std::expected<void, ops::OpError> add_runtime_hotword(HotwordManager& manager, const RuntimeHotwordArgs& args);

}  // namespace kavrel::hotword
