/*
 * Holds the process-wide keychain under a mutex, creating the Secret Service one on first use, or
 * on the next request after null was set.
 */
#include <mutex>

#include "platform/keychain/keychain.h"

namespace kavrel::platform::keychain {

namespace {
std::mutex g_mutex;
std::shared_ptr<Keychain> g_keychain;
}  // namespace

std::shared_ptr<Keychain> default_keychain() {
  std::lock_guard lock(g_mutex);
  if (!g_keychain) g_keychain = secret_service();
  return g_keychain;
}

void set_default_keychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(g_mutex);
  g_keychain = std::move(keychain);
}

}  // namespace kavrel::platform::keychain
