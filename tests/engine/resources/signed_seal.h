#pragma once
// Seals as the install of a native-code download leaves them: the folder's
// seal carries the service's signature of its listing. The build's own key
// pair (the one its engine trusts) signs, or a pair of the test's.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/sha256.h"
#include "engine/models/integrity.h"
#include "engine/records/resource_manifest.h"
#include "tests/engine/resources/signing_key.h"

namespace kavrel::resources::testing {

// The key pair whose public half this test build compiles in
// (<build>/signing/resource-signing.secret); a test program that uses it is
// given KAVREL_BUILD_SIGNING_SECRET.
#ifdef KAVREL_BUILD_SIGNING_SECRET
inline std::optional<KeyPair> build_key_pair() {
  std::ifstream in(KAVREL_BUILD_SIGNING_SECRET);
  const std::string line{std::istreambuf_iterator<char>(in), {}};
  return KeyPair::from_secret_line(line);
}
#endif

// Signs a native-code entry as the service does: its download, and the
// listing of the one file `name` (holding `bytes`) that it installs.
inline void sign_native(ResourceMetadata& entry, const KeyPair& key, std::string_view download, std::string_view name,
                        std::string_view bytes) {
  entry.signature = key.sign(download, true);
  const models::integrity::FileRecord file{std::string(name), bytes.size(), crypto::sha256_hex(bytes)};
  entry.contents_signature = key.sign(models::integrity::contents_text(entry.id, entry.version, {file}), false);
}

// Seals `folder` and signs the seal's listing with `key`.
inline std::expected<models::integrity::IntegrityRecord, std::string> seal_signed(
    const std::filesystem::path& folder, std::string_view resource_id, std::string_view version,
    const KeyPair& key) {
  namespace integrity = models::integrity;
  auto record = integrity::seal(folder, resource_id, version);
  if (!record) return std::unexpected(record.error().text());
  record->signature = key.sign(integrity::contents_text(*record), false);
  auto text = integrity::sidecar_text(*record);
  if (!text) return std::unexpected(text.error().text());
  if (auto written = integrity::write_sidecar(folder / std::string(integrity::kSidecarName), *text); !written)
    return std::unexpected(written.error().text());
  return std::move(*record);
}

}  // namespace kavrel::resources::testing
