#pragma once
// The training-sample queue sealed at rest with its own collection key
// (keychain account "training_queue_key"): the whole file is one sealed blob
// under the associated data "training-queue", so a clip or OCR file put in its
// place, or a queue sealed under another key, does not open as a queue.

#include <expected>
#include <string_view>

#include "client/collection/blob_cipher.h"
#include "client/training_sample/queue_file.h"

namespace kavrel::client::collection {

inline constexpr std::string_view kTrainingQueueKeyAccount = "training_queue_key";
inline constexpr std::string_view kTrainingQueueAad = "training-queue";

// The queue file's seal over `cipher`.
training_sample::FileSeal queue_seal(BlobCipher cipher);

// The seal of the process's keychain key (made on first use).
std::expected<training_sample::FileSeal, CipherError> queue_seal_from_keyring();

}  // namespace kavrel::client::collection
