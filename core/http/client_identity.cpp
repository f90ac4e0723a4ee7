#include "core/http/client_identity.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace kavrel::http {
namespace {

// Set once, then read without a lock: the pointer is published with release
// ordering after the identity is complete and never changes again.
std::atomic<const ClientIdentity*> g_identity{nullptr};
std::mutex g_set_mutex;

}  // namespace

std::string_view distribution_text(Distribution d) noexcept {
  switch (d) {
    case Distribution::Standalone: return "standalone";
    case Distribution::SteamSideloaded: return "steam-sideloaded";
    case Distribution::Steam: return "steam";
  }
  return "standalone";
}

void set_client_identity(ClientIdentity identity) {
  std::lock_guard lock(g_set_mutex);
  if (g_identity.load(std::memory_order_acquire) != nullptr) return;
  // Lives for the rest of the process, like the cell it stands for.
  auto* installed = new ClientIdentity(std::move(identity));
  g_identity.store(installed, std::memory_order_release);
}

ClientIdentity client_identity() {
  if (const ClientIdentity* id = g_identity.load(std::memory_order_acquire)) return *id;
  return ClientIdentity{std::string(kDefaultClientVersion), std::nullopt, Distribution::Standalone};
}

}  // namespace kavrel::http
