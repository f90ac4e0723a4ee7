#pragma once
// The front end's files as the build embeds them: each file Brotli-compressed,
// keyed by its path below ui/ with a leading "/", plus the content-security
// hashes of its scripts. The data is generated at build time (tools/embed_ui.cpp).

#include <cstddef>
#include <span>
#include <string_view>

namespace kavrel::context {

struct AssetEntry {
  std::string_view key;                  // "/index.html", "/assets/bridge.js"
  std::span<const unsigned char> brotli;  // the file, Brotli-compressed
  std::size_t plain_size;                // bytes once decompressed
};

// The hashes of one HTML page's inline scripts ("'sha256-...'").
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> inline_script_hashes;
};

struct AssetData {
  std::span<const AssetEntry> assets;
  // One "'sha256-<base64>'" per script file, in table order.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> pages;
};

// The files of ui/ embedded in this build.
AssetData embedded_asset_data();

}  // namespace kavrel::context
