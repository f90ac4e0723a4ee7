#include "engine/auth/service_token.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace kavrel::auth {

namespace {

struct ProviderSlot {
  std::shared_mutex lock;
  std::vector<std::weak_ptr<ServiceTokenProvider>> providers;
};

ProviderSlot& slot() {
  static auto* s = new ProviderSlot();  // never destroyed: read by threads that outlive statics
  return *s;
}

}  // namespace

void register_service_token_provider(const std::shared_ptr<ServiceTokenProvider>& provider) {
  if (!provider) return;
  ProviderSlot& s = slot();
  std::unique_lock lock(s.lock);
  std::erase_if(s.providers, [](const auto& w) { return w.expired(); });
  s.providers.push_back(provider);
}

void clear_service_token_providers() {
  ProviderSlot& s = slot();
  std::unique_lock lock(s.lock);
  s.providers.clear();
}

std::shared_ptr<ServiceTokenProvider> current_service_token() {
  ProviderSlot& s = slot();
  std::shared_lock lock(s.lock);
  for (auto it = s.providers.rbegin(); it != s.providers.rend(); ++it) {
    if (auto p = it->lock(); p && p->provider_live()) return p;
  }
  return nullptr;
}

}  // namespace kavrel::auth
