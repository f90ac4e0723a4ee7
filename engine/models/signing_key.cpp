// The build's resource signing key, compiled on its own: the key is a build
// setting (KAVREL_RESOURCE_SIGNING_KEY, the base64 line of a minisign public
// key file; empty: none).
#include "core/log/log.h"
#include "engine/models/integrity.h"

#ifndef KAVREL_RESOURCE_SIGNING_KEY
#define KAVREL_RESOURCE_SIGNING_KEY ""
#endif

namespace kavrel::models::integrity {

std::optional<crypto::PublicKey> resource_signing_key() {
  static const std::optional<crypto::PublicKey> key = []() -> std::optional<crypto::PublicKey> {
    constexpr std::string_view text = KAVREL_RESOURCE_SIGNING_KEY;
    if (text.empty()) return std::nullopt;
    auto parsed = crypto::parse_public_key(text);
    if (!parsed) {
      KLOG_ERROR("[resource] the built-in resource signing key is unusable: {}", parsed.error());
      return std::nullopt;
    }
    return *parsed;
  }();
  return key;
}

}  // namespace kavrel::models::integrity
