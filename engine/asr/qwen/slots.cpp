/*
 * Decides whether directories hold usable model files by comparing them with a JSON manifest
 * stored beside them. A manifest is read under a size limit, its header is matched against a model
 * specification, and the required files are compared by size. The slot functions combine these
 * steps with different strictness for large and small models and for encoder and decoder.
 * slot_files_verified goes further and hashes the tokenizer, which ties an encoder directory to
 * its decoder. Failures collapse into false or an empty optional, without a reason.
 */
#include "engine/asr/qwen/slots.h"

#include <array>
#include <system_error>
#include <utility>

#include "core/fs/file_kind.h"
#include "core/fs/read_file.h"
#include "core/json/record.h"
#include "engine/models/integrity.h"

// Maps JSON keys to struct members for the reader. The keys are the on-disk format, so renaming
// one makes existing manifests unreadable under the old key.
template <>
struct kavrel::json::Describe<kavrel::asr::qwen::AssetFile> {
  using T = kavrel::asr::qwen::AssetFile;
  static constexpr std::string_view name = "AssetFile";
  static constexpr auto fields = std::tuple{field("bytes", &T::bytes), field("sha256", &T::sha256)};
};
KAVREL_JSON_DEFINE(kavrel::asr::qwen::AssetFile);

template <>
struct kavrel::json::Describe<kavrel::asr::qwen::AssetManifest> {
  using T = kavrel::asr::qwen::AssetManifest;
  static constexpr std::string_view name = "AssetManifest";
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version), field("family", &T::family),
                 field("tokenizer_sha256", &T::tokenizer_sha256), field("n_embd", &T::n_embd),
                 field("files", &T::files)};
};
KAVREL_JSON_DEFINE(kavrel::asr::qwen::AssetManifest);

namespace kavrel::asr::qwen {

namespace {

namespace stdfs = std::filesystem;

// A SHA-256 digest is 32 bytes, hence 64 hex characters.
constexpr std::size_t kDigestLength = 64;
// Stands in when a manifest omits n_embd, so such a manifest passes only for a specification whose
// width is 1024.
constexpr std::uint32_t kDefaultWidth = 1024;
// The JSON reader's own limit: a longer file cannot parse anyway.
constexpr std::size_t kManifestMaxBytes = json::ReadOptions{}.max_bytes;

constexpr std::array<std::string_view, 1> kDecoderFiles{kDecoderFile};

// A path the operating system can be handed: one with a NUL byte names
// something else than what it says, and counts as missing.
bool usable(const stdfs::path& p) { return p.native().find('\0') == std::string::npos; }

bool regular_file(const stdfs::path& p) { return usable(p) && kavrel::fs::is_file(p); }

bool directory(const stdfs::path& p) { return usable(p) && kavrel::fs::is_folder(p); }

// Keeps "no size available" apart from a size of 0, which an empty regular file has.
std::optional<std::uint64_t> regular_file_size(const stdfs::path& p) {
  if (!regular_file(p)) return std::nullopt;
  std::error_code ec;
  const auto size = stdfs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

// A manifest's relative "/" path as a path below `dir`.
stdfs::path below(const stdfs::path& dir, std::string_view relative) { return dir / stdfs::path(relative); }

// An absent, oversized, unreadable or malformed manifest gives the same empty answer, so callers
// can simply try the next candidate.
std::optional<AssetManifest> read_manifest(const stdfs::path& file) {
  if (!usable(file)) return std::nullopt;
  auto text = kavrel::fs::read_file(file, kManifestMaxBytes);
  if (!text) return std::nullopt;
  auto parsed = json::from_text<AssetManifest>(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool header_passes(const QwenModelSpec& spec, const AssetManifest& m) {
  return m.schema_version == 1 && m.family == spec.family && m.n_embd.value_or(kDefaultWidth) == spec.n_embd &&
         m.tokenizer_sha256.size() == kDigestLength;
}

// Compares sizes and does not read contents: an entry of 1000 bytes fails against a file of 999.
// The recorded digest is tested for length alone. With an empty list the answer is true.
bool files_pass(const stdfs::path& dir, const AssetManifest& m, std::span<const std::string_view> required) {
  for (std::string_view name : required) {
    const auto entry = m.files.find(std::string(name));
    if (entry == m.files.end()) return false;
    if (entry->second.bytes == 0 || entry->second.sha256.size() != kDigestLength) return false;
    const auto size = regular_file_size(below(dir, name));
    if (!size || *size != entry->second.bytes) return false;
  }
  return true;
}

// Lowercase hex SHA-256 of a file, or none when it is not a regular file or cannot be read.
std::optional<std::string> file_sha256(const stdfs::path& p) {
  if (!regular_file(p)) return std::nullopt;
  auto digest = kavrel::models::integrity::hash_file(p);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

}  // namespace

namespace loader {

bool is_nonempty_file(const stdfs::path& path) {
  const auto size = regular_file_size(path);
  return size && *size > 0;
}

}  // namespace loader

namespace model_select {

std::optional<AssetManifest> check_asset_manifest(const QwenModelSpec& spec, const stdfs::path& dir,
                                                  std::string_view legacy_name,
                                                  std::span<const std::string_view> required) {
  // A manifest that fails any test does not end the search; the legacy name still gets its turn.
  // When both would pass, the slot manifest wins.
  for (std::string_view name : {kSlotManifest, legacy_name}) {
    auto manifest = read_manifest(dir / stdfs::path(name));
    if (!manifest || !header_passes(spec, *manifest) || !files_pass(dir, *manifest, required)) continue;
    return manifest;
  }
  return std::nullopt;
}

// Answers whether a manifest exists, not whether it is valid. The encoder functions use this to
// tell "no manifest" from "a manifest that fails".
std::optional<stdfs::path> manifest_path(const stdfs::path& dir, std::string_view legacy_name) {
  for (std::string_view name : {kSlotManifest, legacy_name}) {
    const stdfs::path p = dir / stdfs::path(name);
    if (regular_file(p)) return p;
  }
  return std::nullopt;
}

bool large_decoder_slot_valid(const stdfs::path& dir) {
  return check_asset_manifest(QWEN3_ASR_1_7B, dir, kLegacyDecoderManifest, kDecoderFiles).has_value();
}

bool small_decoder_slot_valid(const stdfs::path& dir) {
  return check_asset_manifest(QWEN3_ASR_0_6B, dir, kLegacyDecoderManifest, kDecoderFiles).has_value();
}

bool large_encoder_slot_valid(const stdfs::path& dir) {
  for (std::string_view f : QWEN3_ASR_1_7B.encoder_files())
    if (!loader::is_nonempty_file(below(dir, f))) return false;
  // Without a passing manifest a large encoder is rejected, even if its files are present and
  // non-empty.
  return check_asset_manifest(QWEN3_ASR_1_7B, dir, kLegacyEncoderManifest, QWEN3_ASR_1_7B.encoder_files())
      .has_value();
}

bool small_encoder_installed(const stdfs::path& dir) {
  for (std::string_view f : QWEN3_ASR_0_6B.encoder_files())
    if (!loader::is_nonempty_file(below(dir, f))) return false;
  // A small encoder without any manifest is accepted on its non-empty files alone. Once a manifest
  // exists it must pass, so a bad one is worse than none.
  if (!manifest_path(dir, kLegacyEncoderManifest)) return true;
  return check_asset_manifest(QWEN3_ASR_0_6B, dir, kLegacyEncoderManifest, QWEN3_ASR_0_6B.encoder_files())
      .has_value();
}

// Stricter than small_encoder_installed, as the manifest is compulsory here.
bool small_encoder_slot_valid(const stdfs::path& dir) {
  return small_encoder_installed(dir) &&
         check_asset_manifest(QWEN3_ASR_0_6B, dir, kLegacyEncoderManifest, QWEN3_ASR_0_6B.encoder_files())
             .has_value();
}

bool slot_files_verified(const QwenModelSpec& spec, const stdfs::path& encoder_dir, const stdfs::path& decoder_dir) {
  const auto decoder = check_asset_manifest(spec, decoder_dir, kLegacyDecoderManifest, kDecoderFiles);
  if (!decoder) return false;
  if (manifest_path(encoder_dir, kLegacyEncoderManifest)) {
    // The empty list limits this to the manifest's header; encoder file sizes are not compared. A
    // small model without an encoder manifest goes straight on to the tokenizer test.
    if (!check_asset_manifest(spec, encoder_dir, kLegacyEncoderManifest, {})) return false;
  } else if (is_large(spec)) {
    return false;
  }
  // The tokenizer lies in the encoder directory, but the expected digest comes from the decoder's
  // manifest, so halves with different tokenizers are refused. The comparison is exact and expects
  // lowercase hex.
  const auto digest = file_sha256(encoder_dir / "tokenizer" / "tokenizer.json");
  return digest && *digest == decoder->tokenizer_sha256;
}

// Looks at presence only, so empty files count. Decoder and encoder are judged independently:
// decoder.gguf together with the two ONNX encoder files is accepted, as is either decoder with
// mmproj.gguf.
bool small_model_files_present(const stdfs::path& dir) {
  if (!directory(dir / "tokenizer")) return false;
  if (!regular_file(dir / "decoder.gguf") && !regular_file(dir / "decoder.onnx")) return false;
  return (regular_file(dir / "conv_frontend.onnx") && regular_file(dir / "encoder.onnx")) ||
         regular_file(dir / "mmproj.gguf");
}

}  // namespace model_select

}  // namespace kavrel::asr::qwen
