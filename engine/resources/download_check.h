#pragma once
// What a download must show before it counts as Ready: its size, its real
// SHA-256 (a size alone proves nothing), and for native code a valid signature
// by the build's resource signing key. The same key checks the manifest.
//
// The key is a build setting (KAVREL_RESOURCE_SIGNING_KEY, the base64 line of
// a minisign public key); a build without one refuses native code and
// unsigned manifests alike.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/crypto/minisign.h"
#include "engine/records/resource_manifest.h"
#include "engine/resources/resource_error.h"

namespace kavrel::resources {

std::optional<crypto::PublicKey> built_in_signing_key();

// Native code: the runtime libraries the engine loads.
bool is_native_code(const ResourceMetadata& entry) noexcept;

// Errors: "File corrupted: <file> holds N bytes, the manifest says M",
// "Checksum mismatch for <id>: expected <a>, got <b>" and
// "File corrupted: <id>: <why the signature fails>". `digest` is the file's
// SHA-256 when it is known already (the downloader computed it from the bytes
// on disk and nothing has written the file since): it stands in for a new
// reading of the file.
std::expected<void, ResourceError> verify_artifact(const ResourceMetadata& entry, const std::filesystem::path& file,
                                                   const std::optional<crypto::PublicKey>& key,
                                                   const std::optional<std::string>& digest = std::nullopt);

// The manifest's body as it arrived and its signature.
std::expected<void, ResourceError> verify_manifest_signature(std::span<const std::uint8_t> body,
                                                             std::optional<std::string_view> signature,
                                                             const std::optional<crypto::PublicKey>& key);

}  // namespace kavrel::resources
