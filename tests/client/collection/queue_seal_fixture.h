#pragma once
// The training-sample queue's seal over one in-memory keychain per test
// process, so every queue and file a test opens shares the key.

#include <memory>

#include "client/collection/queue_seal.h"
#include "platform/keychain/keychain.h"

namespace kavrel::testing {

inline platform::keychain::MemoryKeychain& queue_keychain() {
  static auto* keychain = new platform::keychain::MemoryKeychain();
  return *keychain;
}

inline client::training_sample::FileSeal queue_seal() {
  auto cipher = client::collection::BlobCipher::from_keyring(queue_keychain(), client::collection::kTrainingQueueKeyAccount);
  return client::collection::queue_seal(std::move(*cipher));
}

}  // namespace kavrel::testing
