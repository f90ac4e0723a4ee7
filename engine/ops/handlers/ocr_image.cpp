// The image input of the recognise-and-translate operation: Base64 text or a
// file path, and the size check of an encoded image's header.

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "engine/ocr/frame/host_frames.h"
#include "engine/ops/handlers/ocr.h"

namespace kavrel::ops::ocr {

namespace {

// The value of a standard Base64 symbol, or -1.
int symbol_value(unsigned char c) {
  // The URL variant's '-' and '_' are not symbols here and give -1, and so does '='. Callers
  // therefore have to deal with padding before they use the value as six bits.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Visible ASCII is shown with its code, so '-' gives '-' (0x2D). A space, a control byte or a byte
// from 0x7F up gives the code alone, which keeps raw or broken UTF-8 bytes out of the error text.
std::string byte_text(unsigned char c) {
  if (c >= 0x21 && c < 0x7F) return fmt::format("'{}' (0x{:02X})", static_cast<char>(c), c);
  return fmt::format("0x{:02X}", c);
}

// Canonical standard Base64: a length that is a multiple of four, "=" only as the last one or
// two characters of the text, and zero bits after the last symbol.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view in) {
  if (in.size() % 4 != 0) {
    // A stray symbol names itself before the length does.
    for (std::size_t i = 0; i < in.size(); ++i) {
      const auto c = static_cast<unsigned char>(in[i]);
      if (symbol_value(c) < 0 && c != '=') return std::unexpected(fmt::format("invalid symbol {}, offset {}", byte_text(c), i));
    }
    return std::unexpected(std::string("invalid input length"));
  }
  std::size_t pad = 0;
  // The length is a multiple of four here. "TWE=" has one padding character and a body of three
  // symbols; in "====" two count as padding and the loop below refuses the first of the others as
  // invalid padding.
  if (!in.empty() && in.back() == '=') pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : 1;
  const std::size_t body = in.size() - pad;
  for (std::size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '=') return std::unexpected(std::string("invalid padding"));
    if (symbol_value(c) < 0) return std::unexpected(fmt::format("invalid symbol {}, offset {}", byte_text(c), i));
  }
  std::vector<std::uint8_t> out;
  out.reserve(in.size() / 4 * 3);
  // acc holds the bits not yet written and bits their number, which is below 8 after each round.
  // For "TWE=" the symbols are 19, 22 and 4: after the second, 12 bits are held, 77 ('M') is
  // written and 4 bits stay; after the third, 97 ('a') is written and 2 zero bits stay.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(in[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Written bits are cleared, so that acc cannot overflow on long input and holds nothing but
      // the left-over bits for the check after the loop.
      acc &= (1U << bits) - 1;
    }
  }
  // Left-over bits of the last symbol must be zero in canonical text.
  if (bits > 0 && acc != 0) {
    // "TWF=" ends here: its last symbol is 5, which leaves a 1 in the two spare bits, and the
    // error names 'F' at offset 2.
    const std::size_t last = body - 1;
    return std::unexpected(
        fmt::format("invalid last symbol {}, offset {}", byte_text(static_cast<unsigned char>(in[last])), last));
  }
  return out;
}

bool is_absolute_local(std::string_view p) {
  if (p.size() >= 1 && p[0] == '/') return p.size() == 1 || (p[1] != '/' && p[1] != '\\');
  if (p.size() >= 7 && p.substr(0, 4) == "\\\\?\\") {
    const char d = p[4];
    return ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) && p[5] == ':' && p[6] == '\\';
  }
  return false;
}

// The extension of the path's last normal component, lower-cased; empty when it has none.
std::string extension_of(std::string_view p) {
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  const std::size_t sep = p.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? p : p.substr(sep + 1);
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // A name that merely starts with a dot has no extension: ".png" gives an empty text, while
  // "shot.tar.PNG" gives "png".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext;
}

// The CamelCase name of an I/O failure.
std::string io_kind(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: return "NotFound";
    case EACCES: case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EIO: return "Other";
    default: return "Uncategorized";
  }
}

OpError cannot_read(int err) { return OpError::invalid_args("image_path: cannot read (" + io_kind(err) + ")"); }
OpError too_large() {
  return OpError::invalid_args(fmt::format("image_path: larger than {} MiB", kMaxImageFileBytes >> 20));
}

std::expected<std::vector<std::uint8_t>, OpError> read_image_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::unexpected(cannot_read(errno));
  // Declared straight after the open, so each return below closes the file.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  struct stat st {};
  // The open handle is asked, not the path, so type and size belong to the file that is then read
  // even when the path is replaced in between.
  if (::fstat(::fileno(f), &st) != 0) return std::unexpected(cannot_read(errno));
  // On Linux a directory can be opened for reading, so the open alone does not rule it out.
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpError::invalid_args("image_path: not a file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) return std::unexpected(too_large());
  // One byte more than the limit is asked for, so a file that grew since is noticed.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t n = std::fread(out.data() + got, 1, out.size() - got, f);
    if (n == 0) break;
    got += n;
    // A full buffer means the file is longer than fstat said, so it grows, at most to one byte
    // above the limit. A file of 100 bytes starts with a buffer of 101; if it has become 150 bytes
    // long, the first read fills 101, the buffer becomes 202 and the next read brings the other
    // 49.
    if (got == out.size() && got <= kMaxImageFileBytes) out.resize(std::min<std::size_t>(out.size() * 2, kMaxImageFileBytes + 1));
  }
  if (std::ferror(f)) return std::unexpected(cannot_read(errno));
  if (got > kMaxImageFileBytes) return std::unexpected(too_large());
  out.resize(got);
  return out;
}

// The caller checks the range: b must hold at + 2 bytes here and at + 4 in be32.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 8) | b[at + 1];
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}

}  // namespace

// Base64 text wins when both inputs are given, and the path is then not looked at. The file branch
// judges the path's form and extension before it touches the disk.
std::expected<std::vector<std::uint8_t>, OpError> read_image_input(const screen::RecognizeTranslateArgs& args) {
  if (args.image_base64) {
    std::string_view text = *args.image_base64;
    // A data URL's head ends at the first comma, which is not a Base64 symbol:
    // "data:image/png;base64,TWE=" leaves "TWE=". Text without a comma is decoded whole.
    if (const std::size_t comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
    auto decoded = decode_base64(text);
    if (!decoded) return std::unexpected(OpError::invalid_args("Invalid base64 image: " + decoded.error()));
    return std::move(*decoded);
  }
  if (!args.image_path) return std::unexpected(OpError::invalid_args("one of image_base64 or image_path is required"));
  const std::string& path = *args.image_path;
  if (!is_absolute_local(path)) return std::unexpected(OpError::invalid_args("image_path: an absolute path on a local drive"));
  const std::string ext = extension_of(path);
  if (ext != "png" && ext != "jpg" && ext != "jpeg")
    return std::unexpected(OpError::invalid_args("image_path: a PNG or JPEG file"));
  return read_image_file(path);
}

// Reads the size from the header alone, without decoding a pixel. No value means that the header
// is neither a PNG nor a JPEG one that could be followed, not that the image is refused.
std::optional<ImageSize> declared_image_size(std::span<const std::uint8_t> b) {
  static constexpr std::array<std::uint8_t, 8> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (b.size() >= 24 && std::equal(kPng.begin(), kPng.end(), b.begin())) {
    // A PNG has 8 signature bytes, then the first chunk's 4-byte length and its type at offset 12.
    // IHDR must come first; its width is at 16 and its height at 20, hence the minimum of 24
    // bytes.
    if (std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    return ImageSize{be32(b, 16), be32(b, 20)};
  }
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  // JPEG: walk the marker segments up to the first start-of-frame.
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      // One byte forward and not two: the second 0xFF may itself be the start of the marker.
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    const std::uint32_t length = be16(b, at + 2);
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie in the start-of-frame range but are no frame headers (C4 holds Huffman
    // tables, CC arithmetic coding settings), so reading a size from them would give nonsense.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // After the marker come the length (2 bytes), the precision (1), the height (2) and the
      // width (2), so nine bytes are needed and the height stands before the width.
      if (at + 9 > b.size() || length < 7) return std::nullopt;
      return ImageSize{be16(b, at + 7), be16(b, at + 5)};
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the scan
    // The length counts its own two bytes but not the marker's two. A segment at 2 with length 16
    // is followed by the next marker at 20.
    at += 2 + length;
  }
  return std::nullopt;
}

// Keeps an image that declares a huge size from being decoded at all. Bytes without a readable
// size pass, and the recogniser then has to judge them.
std::expected<void, OpError> check_declared_size(std::span<const std::uint8_t> bytes) {
  const auto size = declared_image_size(bytes);
  if (!size) return {};
  namespace hf = kavrel::ocr::host_frames;
  if (size->width == 0 || size->height == 0)
    return std::unexpected(OpError::invalid_args(fmt::format("the image is empty ({}x{})", size->width, size->height)));
  // The sides are compared first, so the product is worked out only for sides within kMaxSide.
  if (size->width > hf::kMaxSide || size->height > hf::kMaxSide || size->width * size->height > hf::kMaxPixels)
    return std::unexpected(OpError::invalid_args(fmt::format(
        "the image is too large ({}x{}): at most {} pixels a side and {} pixels", size->width, size->height,
        hf::kMaxSide, hf::kMaxPixels)));
  return {};
}

}  // namespace kavrel::ops::ocr
