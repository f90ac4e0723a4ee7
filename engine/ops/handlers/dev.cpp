/*
 * The build switch KAVREL_DEV_OPS decides whether a "dev." call goes on to `run` or is answered as
 * unknown right here; `built` reports the same switch, so the two cannot disagree.
 */
#include "engine/ops/handlers/dev.h"

#include <utility>

#if KAVREL_DEV_OPS
#include "engine/ops/handlers/dev_ops.h"
#endif

namespace kavrel::ops::dev {

bool built() noexcept {
#if KAVREL_DEV_OPS
  return true;
#else
  return false;
#endif
}

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
#if KAVREL_DEV_OPS
  OpResult result = co_await run(args, std::move(engine), name, default_ports());
  co_return result;
#else
  (void)args;
  engine.reset();
  co_return OpResult(std::unexpect, OpError::unknown_op(name));
#endif
}

}  // namespace kavrel::ops::dev
