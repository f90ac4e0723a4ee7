#include "engine/ops/invoke.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "engine/ops/args.h"
#include "engine/ops/dispatch.h"
#include "engine/ops/op_table.h"

namespace kavrel::ops {

namespace detail {

void adjust_reply(std::string_view invoked, OpResult& result) {
  // The public screen alias does not expose which engine and model version
  // produced the text; the internal name keeps both.
  if (result && invoked == "screen.recognize" && result->is_object()) {
    result->erase("engine");
    result->erase("modelVersion");
  }
}

}  // namespace detail

boost::asio::awaitable<OpResult> invoke(std::shared_ptr<engine::Engine> engine, std::string name,
                                        json::Value args) {
  const OpSpec* spec = find_op(name);
  if (spec == nullptr || spec->op_class == OpClass::Hidden) {
    co_return OpResult(std::unexpect, OpError::unknown_op(name));
  }
  if (!spec->takes_args) {
    if (auto accepted = expect_no_args(args); !accepted) {
      co_return OpResult(std::unexpect, std::move(accepted.error()));
    }
  }
  if (!spec->alias_target) {
    OpResult result = co_await dispatch(std::move(engine), std::move(name), std::move(args));
    co_return result;
  }

  std::string target(*spec->alias_target);
  OpResult result = co_await dispatch(std::move(engine), std::move(target), std::move(args));
  detail::adjust_reply(name, result);
  co_return result;
}

}  // namespace kavrel::ops
