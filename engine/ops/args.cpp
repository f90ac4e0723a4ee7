#include "engine/ops/args.h"

#include <string>

#include <nlohmann/json.hpp>

#include "core/json/op_reply.h"

namespace kavrel::ops {

std::expected<void, OpError> expect_no_args(const json::Value& args) {
  if (args.is_null()) return {};
  if (args.is_object()) {
    if (args.empty()) return {};
    // Object members are kept in ascending byte order of their keys.
    const std::string& first = args.begin().key();
    return std::unexpected(
        OpError::invalid_args("unknown field `" + first + "`: this operation takes no arguments"));
  }
  // Every other kind is refused exactly as an argument object would be.
  auto object = args_object(args);
  if (object) return {};
  return std::unexpected(std::move(object.error()));
}

}  // namespace kavrel::ops
