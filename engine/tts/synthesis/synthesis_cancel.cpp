#include "engine/tts/synthesis/synthesis_cancel.h"

#include <optional>
#include <utility>

namespace kavrel::tts::cosy::cancel {

namespace {

thread_local CancelToken t_token;
thread_local std::optional<std::uint64_t> t_epoch;

}  // namespace

std::atomic<std::uint64_t>& synthesis_epoch() noexcept {
  static std::atomic<std::uint64_t> epoch{0};
  return epoch;
}

void enter_scope(CancelToken token) {
  t_token = std::move(token);
  t_epoch.reset();
}

void clear_scope() noexcept {
  t_token.reset();
  t_epoch.reset();
}

void watch_epoch(std::uint64_t epoch) noexcept { t_epoch = epoch; }

bool is_cancelled() noexcept {
  if (t_epoch && *t_epoch != synthesis_epoch().load(std::memory_order_acquire)) return true;
  return t_token && t_token->load(std::memory_order_acquire);
}

}  // namespace kavrel::tts::cosy::cancel
