/*
 * Turns a request path into the bytes, type and policy header of an embedded file. serve_asset
 * normalises the path, tries a short list of keys through AssetTable::get, and takes the MIME type
 * from the key that answered. For HTML it also swaps nonce placeholders for random numbers and
 * adds those nonces and the build's hashes to the policy. Since the numbers are new at each call,
 * the body and the header of one result belong together.
 */
#include "client/context/asset_table.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/context/csp.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "core/url/url.h"

namespace kavrel::context {

std::optional<std::string> AssetTable::get(std::string_view key) const {
  for (const AssetEntry& entry : data_.assets) {
    if (entry.key != key) continue;
    // The buffer has exactly the recorded size. Brotli reads size as the capacity and writes back
    // the length produced, so output that is too long fails in the decoder and output that is too
    // short fails the comparison below.
    std::string plain(entry.plain_size, '\0');
    std::size_t size = plain.size();
    const auto result =
        BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &size,
                                reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.plain_size) {
      KLOG_ERROR("[ASSETS] embedded asset {} does not decompress", key);
      std::abort();
    }
    return plain;
  }
  return std::nullopt;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view page) const {
  // Script file hashes go to every page, inline hashes only to the page whose key matches exactly,
  // leading "/" included.
  std::vector<std::string> out(data_.script_hashes.begin(), data_.script_hashes.end());
  for (const PageHashes& p : data_.pages) {
    if (p.page == page) out.insert(out.end(), p.inline_script_hashes.begin(), p.inline_script_hashes.end());
  }
  return out;
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  for (const AssetEntry& entry : data_.assets) out.push_back(entry.key);
  return out;
}

std::string_view mime_type_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Only the part after the last slash is searched for a dot, so "/v1.2/readme" has no extension
  // and gets the default type.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},       {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},          {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"map", "application/json"},
  };
  for (const Type& t : kTypes) {
    if (t.ext == ext) return t.mime;
  }
  return "application/octet-stream";
}

namespace {

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until all
  // eight are filled.
  while (got < sizeof value) {
    const ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return value;
}

// Replaces each placeholder in `page` by a fresh number; the numbers, as
// "'nonce-<n>'" sources.
std::vector<std::string> place_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> sources;
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    const std::string number = std::to_string(random_u64());
    page.replace(pos, placeholder.size(), number);
    // Continues behind the inserted number. A placeholder that occurs twice gets two different
    // numbers and two sources.
    pos += number.size();
    sources.push_back("'nonce-" + number + "'");
  }
  return sources;
}

}  // namespace

std::expected<ServedAsset, AssetNotFound> serve_asset(const AssetTable& table, std::string_view path,
                                                      std::string_view csp) {
  // Query and fragment go before decoding, so an encoded "%3F" stays part of the file name.
  // "/overlay/?x=1" becomes "/overlay/", then "/overlay".
  std::string_view cut = path.substr(0, path.find_first_of("?#"));
  if (cut.ends_with('/')) cut.remove_suffix(1);
  std::string name = text::lossy_utf8(url::percent_decode(cut));
  if (name.empty()) {
    name = "index.html";
  } else {
    // Drops the first byte without looking at it, so the path must start with "/".
    name.erase(0, 1);
  }

  // Order decides which file wins: "/overlay" tries "/overlay", "/overlay.html",
  // "/overlay/index.html" and at last "/index.html".
  const std::string candidates[] = {name, name + ".html", name + "/index.html", "index.html"};
  std::optional<std::string> bytes;
  std::string key;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    key = "/" + candidates[i];
    bytes = table.get(key);
    if (bytes) break;
    if (i + 1 < std::size(candidates)) {
      KLOG_DEBUG("[ASSETS] asset {:?} not found; trying {:?}", name, candidates[i + 1]);
    }
  }
  if (!bytes) return std::unexpected(AssetNotFound{std::string(path)});

  ServedAsset out;
  out.mime_type = std::string(mime_type_of(key));
  // Other types, and pages served with an empty policy, keep their bytes unchanged and leave
  // out.csp unset.
  if (key.ends_with(".html") && !csp.empty()) {
    Csp policy = Csp::parse(csp);
    std::vector<std::string> script_sources = place_nonces(*bytes, kScriptNoncePlaceholder);
    const std::vector<std::string> style_sources = place_nonces(*bytes, kStyleNoncePlaceholder);
    // Looked up by the key that answered, not by the requested path, so a fallback gets the hashes
    // of the index page.
    const std::vector<std::string> hashes = table.csp_hashes(key);
    script_sources.insert(script_sources.end(), hashes.begin(), hashes.end());
    if (!script_sources.empty()) policy.extend("script-src", script_sources);
    // Left alone when the page has no style placeholder: browsers ignore 'unsafe-inline' once a
    // source list holds a nonce or hash, so an extra source here would change which inline styles
    // run.
    if (!style_sources.empty()) policy.extend("style-src", style_sources);
    out.csp = policy.to_string();
  }
  // key and bytes are moved last, after the type, the hashes and the nonces have used them.
  out.key = std::move(key);
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace kavrel::context
