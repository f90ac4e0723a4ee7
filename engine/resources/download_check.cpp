#include "engine/resources/download_check.h"

#include <system_error>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "engine/models/integrity.h"

namespace kavrel::resources {
namespace {

std::string lower_hex(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<crypto::PublicKey> built_in_signing_key() { return models::integrity::resource_signing_key(); }

bool is_native_code(const ResourceMetadata& entry) noexcept {
  return entry.category == ResourceCategory::Runtime || entry.id.starts_with("runtime/");
}

std::expected<void, ResourceError> verify_artifact(const ResourceMetadata& entry, const std::filesystem::path& file,
                                                   const std::optional<crypto::PublicKey>& key,
                                                   const std::optional<std::string>& known_digest) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(ResourceError::io(text::lossy_utf8(file.native()) + ": " + ec.message()));
  if (size != entry.size_bytes) {
    return std::unexpected(ResourceError::file_corrupted(text::lossy_utf8(file.native()) + " holds " +
                                                         std::to_string(size) + " bytes, the manifest says " +
                                                         std::to_string(entry.size_bytes)));
  }
  auto digest = known_digest ? std::expected<std::string, models::integrity::IntegrityError>(lower_hex(*known_digest))
                             : models::integrity::hash_file(file);
  if (!digest) return std::unexpected(ResourceError::io(digest.error().text()));
  if (*digest != lower_hex(entry.sha256))
    return std::unexpected(ResourceError::checksum_mismatch(entry.id, entry.sha256, *digest));
  if (!entry.signature && !is_native_code(entry)) return {};
  if (!entry.signature)
    return std::unexpected(ResourceError::file_corrupted(entry.id + ": native code without a signature is refused"));
  if (!key)
    return std::unexpected(ResourceError::file_corrupted(entry.id + ": this build has no resource signing key"));
  if (auto signed_ok = crypto::verify_file(file, *entry.signature, *key); !signed_ok)
    return std::unexpected(ResourceError::file_corrupted(entry.id + ": " + signed_ok.error()));
  return {};
}

std::expected<void, ResourceError> verify_manifest_signature(std::span<const std::uint8_t> body,
                                                             std::optional<std::string_view> signature,
                                                             const std::optional<crypto::PublicKey>& key) {
  if (!signature) return std::unexpected(ResourceError::manifest_parse("the manifest carries no signature"));
  if (!key) return std::unexpected(ResourceError::manifest_parse("this build has no resource signing key"));
  if (auto signed_ok = crypto::verify(body, *signature, *key); !signed_ok)
    return std::unexpected(ResourceError::manifest_parse("manifest signature: " + signed_ok.error()));
  return {};
}

}  // namespace kavrel::resources
