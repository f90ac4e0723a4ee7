#include "client/collection/queue_seal.h"

#include <utility>

namespace kavrel::client::collection {

training_sample::FileSeal queue_seal(BlobCipher cipher) {
  training_sample::FileSeal seal;
  seal.seal = [cipher](std::string_view text) -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto sealed = cipher.encrypt_bound(as_bytes(text), as_bytes(kTrainingQueueAad));
    if (!sealed) return std::unexpected(sealed.error().message());
    return std::move(*sealed);
  };
  seal.open = [cipher = std::move(cipher)](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
    auto plain = cipher.decrypt_bound(bytes, as_bytes(kTrainingQueueAad));
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
  };
  return seal;
}

std::expected<training_sample::FileSeal, CipherError> queue_seal_from_keyring() {
  auto cipher = BlobCipher::from_keyring(kTrainingQueueKeyAccount);
  if (!cipher) return std::unexpected(cipher.error());
  return queue_seal(std::move(*cipher));
}

}  // namespace kavrel::client::collection
