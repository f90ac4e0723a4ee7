/*
 * Stores dictionary files as a fixed header followed by their bytes XORed with a keystream, and
 * reads them back. The folder walk converts the plain YAML files under a root in place and returns
 * a record with hashes of both forms for each file it handled. Files that already carry the header
 * are only decoded and hashed, so the walk can be repeated without sealing anything twice.
 */
#include "engine/hotword/sealed.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <openssl/evp.h>

#include "core/fs/atomic_write.h"
#include "core/log/log.h"
#include "core/text/utf8.h"

namespace kavrel::hotword::sealed {
namespace {

namespace stdfs = std::filesystem;

std::optional<std::vector<std::uint8_t>> read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Looks at what follows the last dot, in any ASCII case: "a.b.YML" passes, a name without a dot
// does not.
bool yaml_extension(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  std::ranges::transform(ext, ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return ext == "yml" || ext == "yaml";
}

// Joins the parts with '/' on every platform; a part that is not valid UTF-8 is left out of the
// result.
std::string relative_text(const stdfs::path& root, const stdfs::path& path) {
  std::string out;
  for (const auto& part : path.lexically_relative(root)) {
    const std::string s = part.string();
    if (!text::is_valid_utf8(s)) continue;
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// XOR with the same keystream undoes itself, so one routine serves both directions. Positions
// count from the start of the span, which must therefore begin at the payload, not at the header.
void scramble(std::span<std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= keystream_byte(i);
}

// The size test comes first because taking a prefix longer than the span is undefined.
bool is_sealed(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kHeader.size() && std::ranges::equal(bytes.first(kHeader.size()), kHeader);
}

// Gives nothing when the header is absent or the decoded payload is not UTF-8; a bare header opens
// as empty text.
std::optional<std::string> open(std::span<const std::uint8_t> bytes) {
  if (!is_sealed(bytes)) return std::nullopt;
  std::vector<std::uint8_t> payload(bytes.begin() + kHeader.size(), bytes.end());
  scramble(payload);
  std::string text(payload.begin(), payload.end());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(kHeader.size() + plain.size());
  std::ranges::copy(kHeader, out.begin());
  // The keystream index excludes the header, matching the payload-only span that opening decodes.
  for (std::size_t i = 0; i < plain.size(); ++i) out[kHeader.size() + i] = plain[i] ^ keystream_byte(i);
  return out;
}

// Two lower-case digits per byte, high half first (0x3A gives "3a"); an empty string means the
// digest failed.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::vector<SealRecord> seal_served_dictionaries(const stdfs::path& root) {
  std::vector<SealRecord> records;
  // Folders still to visit are kept on an explicit stack, so depth costs no recursion; one that
  // cannot be opened is skipped.
  std::vector<stdfs::path> stack{root};
  while (!stack.empty()) {
    const stdfs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::error_code type_ec;
      // The link itself is examined, not its target, so linked folders are not entered and linked
      // files are not rewritten.
      const stdfs::file_status status = entry.symlink_status(type_ec);
      if (type_ec) continue;
      if (stdfs::is_directory(status)) {
        stack.push_back(entry.path());
        continue;
      }
      if (!stdfs::is_regular_file(status) || !yaml_extension(entry.path())) continue;
      auto bytes = read_all(entry.path());
      if (!bytes) continue;
      SealRecord r;
      r.relative_path = relative_text(root, entry.path());
      if (is_sealed(*bytes)) {
        auto text = open(*bytes);
        if (!text) continue;
        // Hashing the decoded text gives the same plain hash as the run that sealed the file.
        r.plain_sha256 = sha256_hex(bytes_of(*text));
        r.stored_sha256 = sha256_hex(*bytes);
        r.stored_len = bytes->size();
        r.sealed_now = false;
      } else {
        const std::vector<std::uint8_t> stored = seal(*bytes);
        // A failed write is logged and yields no record, and the walk goes on with the next file.
        auto written = fs::write_file_atomic(entry.path(), std::as_bytes(std::span(stored)));
        if (!written) {
          log::warn("[HOTWORD] Could not seal a served dictionary at rest: {}", written.error().message());
          continue;
        }
        r.plain_sha256 = sha256_hex(*bytes);
        r.stored_sha256 = sha256_hex(stored);
        r.stored_len = stored.size();
        r.sealed_now = true;
      }
      records.push_back(std::move(r));
    }
  }
  return records;
}

}  // namespace kavrel::hotword::sealed
