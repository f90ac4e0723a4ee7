#pragma once
// The embedded front end and the page server over it: every request of an
// application window is answered from the table, with the index page as the
// fallback for paths that name no file, and HTML pages carry the content
// security policy extended by the build's script hashes.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/context/embedded_assets.h"

namespace kavrel::context {

// Placeholders a page may carry where a fresh nonce belongs; each is replaced
// by a new random number per request, which is then allowed in the policy.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KAVREL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KAVREL_STYLE_NONCE__";

class AssetTable {
 public:
  explicit AssetTable(AssetData data) : data_(data) {}

  // The plain bytes of the asset with exactly this key ("/index.html"),
  // decompressed at each call; nothing for an unknown key. A stored asset that
  // does not decompress is a defect of the build and ends the process.
  std::optional<std::string> get(std::string_view key) const;

  // The script hashes of the build, then the inline-script hashes of `page`.
  std::vector<std::string> csp_hashes(std::string_view page) const;

  std::vector<std::string_view> keys() const;

 private:
  AssetData data_;
};

struct ServedAsset {
  std::string key;        // the asset that answered ("/index.html" for a fallback)
  std::string bytes;
  std::string mime_type;
  std::optional<std::string> csp;  // the Content-Security-Policy header, for HTML pages
};

struct AssetNotFound {
  std::string path;
  std::string message() const { return "asset not found: " + path; }
};

// Answers a page request for `path` (the path of an application URL, with any
// query or fragment). `csp` is the configured policy; empty for none.
std::expected<ServedAsset, AssetNotFound> serve_asset(const AssetTable& table, std::string_view path,
                                                      std::string_view csp);

// The standard type of a file name by its extension; "application/octet-stream"
// when nothing fits.
std::string_view mime_type_of(std::string_view path);

// The embedded table of this build.
const AssetTable& embedded_assets();

}  // namespace kavrel::context
