// Build-time generator of the embedded front end.
//
//   embed_ui assets <out.cpp> <out.bin> <root> <file>...
//     Compresses each file (a path relative to <root>) with Brotli into one blob
//     <out.bin> and writes <out.cpp>: the blob pulled in by the assembler
//     (.incbin), the table of keys, offsets and sizes, and the SHA-256 hashes of
//     the scripts and of each HTML page's inline scripts.
//   embed_ui icon <png> <out.cpp>
//     Decodes a PNG into 8-bit RGBA and writes it as the default window icon.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_file(const fs::path& path, std::string_view bytes) {
  // Written beside the target and renamed, so an interrupted build leaves no half file.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

// "'sha256-<standard base64 with fill>'".
std::string csp_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The bodies of the page's inline scripts: <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = low.substr(pos, tag_end - pos);
    const std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    const bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                         tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

int assets(const fs::path& out_cpp, const fs::path& out_bin, const fs::path& root,
           const std::vector<std::string>& files) {
  struct Entry {
    std::string key;
    std::size_t offset, size, plain_size;
  };
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  std::string blob;
  for (const std::string& rel : files) {
    std::string plain;
    if (!read_file(root / rel, plain)) {
      std::fprintf(stderr, "embed_ui: cannot read %s\n", (root / rel).c_str());
      return 1;
    }
    const std::string packed = brotli(plain);
    if (packed.empty() && !plain.empty()) {
      std::fprintf(stderr, "embed_ui: cannot compress %s\n", rel.c_str());
      return 1;
    }
    const std::string key = "/" + fs::path(rel).generic_string();
    entries.push_back({key, blob.size(), packed.size(), plain.size()});
    blob += packed;
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) script_hashes.push_back(csp_hash(plain));
    if (ends_with(key, ".html")) {
      std::vector<std::string> hashes;
      for (const std::string& body : inline_scripts(plain)) hashes.push_back(csp_hash(body));
      pages.emplace_back(key, std::move(hashes));
    }
  }

  std::ostringstream cpp;
  cpp << "// Generated at build time from ui/: do not edit.\n"
      << "#include \"client/context/embedded_assets.h\"\n\n"
      << "__asm__(\".section .rodata.kavrel_ui,\\\"a\\\",@progbits\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \"kavrel_ui_blob:\\n\"\n"
      << "        \".incbin \\\"";
  for (const char c : fs::absolute(out_bin).string()) {
    if (c == '"' || c == '\\') cpp << "\\\\\\";
    cpp << c;
  }
  cpp << "\\\"\\n\"\n"
      << "        \".byte 0\\n\"\n"
      << "        \".previous\\n\");\n\n"
      << "extern \"C\" const unsigned char kavrel_ui_blob[];\n\n"
      << "namespace {\n\nusing kavrel::context::AssetEntry;\nusing kavrel::context::PageHashes;\n\n"
      << "const AssetEntry kAssets[] = {\n";
  for (const Entry& e : entries) {
    cpp << "    {" << cpp_string(e.key) << ", {kavrel_ui_blob + " << e.offset << ", " << e.size << "}, "
        << e.plain_size << "},\n";
  }
  if (entries.empty()) cpp << "    {\"\", {}, 0},\n";
  cpp << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const std::string& h : script_hashes) cpp << "    " << cpp_string(h) << ",\n";
  cpp << "    \"\"};\n\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    cpp << "const std::string_view kPage" << i << "[] = {";
    for (const std::string& h : pages[i].second) cpp << cpp_string(h) << ", ";
    cpp << "\"\"};\n";
  }
  cpp << "\nconst PageHashes kPages[] = {\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    cpp << "    {" << cpp_string(pages[i].first) << ", {kPage" << i << ", " << pages[i].second.size() << "}},\n";
  }
  if (pages.empty()) cpp << "    {\"\", {}},\n";
  cpp << "};\n\n}  // namespace\n\n"
      << "kavrel::context::AssetData kavrel::context::embedded_asset_data() {\n"
      << "  return {{kAssets, " << entries.size() << "}, {kScriptHashes, " << script_hashes.size()
      << "}, {kPages, " << pages.size() << "}};\n}\n";

  if (!write_file(out_bin, blob) || !write_file(out_cpp, cpp.str())) {
    std::fprintf(stderr, "embed_ui: cannot write the outputs\n");
    return 1;
  }
  return 0;
}

int icon(const fs::path& png_path, const fs::path& out_cpp) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str())) {
    std::fprintf(stderr, "embed_ui: cannot read %s: %s\n", png_path.c_str(), image.message);
    return 1;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "embed_ui: cannot decode %s: %s\n", png_path.c_str(), image.message);
    return 1;
  }
  std::ostringstream cpp;
  cpp << "// Generated at build time from " << png_path.filename().string() << ": do not edit.\n"
      << "#include \"client/context/window_icon.h\"\n\nnamespace {\n\n"
      << "const unsigned char kPixels[] = {";
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (i % 24 == 0) cpp << "\n   ";
    cpp << ' ' << static_cast<unsigned>(pixels[i]) << ',';
  }
  cpp << "\n};\n\n}  // namespace\n\n"
      << "const kavrel::context::WindowIcon& kavrel::context::default_window_icon() {\n"
      << "  static const WindowIcon icon{" << image.width << ", " << image.height << ", {kPixels, "
      << pixels.size() << "}};\n  return icon;\n}\n";
  if (!write_file(out_cpp, cpp.str())) {
    std::fprintf(stderr, "embed_ui: cannot write %s\n", out_cpp.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "assets") {
    return assets(args[1], args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
  }
  if (args.size() == 3 && args[0] == "icon") return icon(args[1], args[2]);
  std::fprintf(stderr,
               "usage: embed_ui assets <out.cpp> <out.bin> <root> <file>...\n"
               "       embed_ui icon <png> <out.cpp>\n");
  return 2;
}
