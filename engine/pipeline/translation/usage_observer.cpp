/*
 * Keeps one process-wide observer behind a mutex and lends it out as a shared pointer, with a
 * silent one in its place until an installation succeeds.
 */
#include "engine/pipeline/translation/usage_observer.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace kavrel::pipeline::translation {
namespace {

class QuietObserver final : public UsageObserver {
 public:
  void translation_usage(std::uint64_t, std::uint64_t, std::uint64_t) override {}
};

std::mutex g_observer_lock;
std::shared_ptr<UsageObserver> g_observer;

}  // namespace

std::shared_ptr<UsageObserver> usage_observer() {
  static const auto quiet = std::make_shared<QuietObserver>();
  std::lock_guard lock(g_observer_lock);
  return g_observer ? g_observer : quiet;
}

bool install_usage_observer(std::shared_ptr<UsageObserver> observer) {
  std::lock_guard lock(g_observer_lock);
  // A null observer is refused without using up the slot, so a later call can still install one.
  if (g_observer || !observer) return false;
  g_observer = std::move(observer);
  return true;
}

}  // namespace kavrel::pipeline::translation
