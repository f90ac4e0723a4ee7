#pragma once
// Integrity of the OCR model files.
//
// Before the OCR engine loads the PP-OCRv6 bundle ("v6-small" under the OCR
// models folder) or the Cyrillic recognition pack, each file is hashed with
// SHA-256 and compared with the digest this build carries for it, so that a
// damaged or substituted model is refused with a message naming the file.
// The checks never repair or delete anything.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavrel::ocr_bundle {

enum class BundleErrc {
  read_failed,      // the file could not be read (missing, a folder, no permission, ...)
  digest_mismatch,  // the file's digest is not the expected one
};

struct BundleError {
  BundleErrc code;
  std::string file;     // the file name checked, e.g. "rec.yml"
  std::string message;  // the text shown or logged by the caller
};

// Expected digests, each 64 lower-case hexadecimal characters. An empty
// digest means the build ships no such file: its check always fails.
struct V6BundleDigests {
  std::string_view det_onnx;
  std::string_view rec_onnx;
  std::string_view det_yml;
  std::string_view rec_yml;
};

struct CyrillicPackDigests {
  std::string_view rec_onnx;
  std::string_view rec_yml;
};

// The digests built into this build (see core/ocr/CMakeLists.txt).
[[nodiscard]] V6BundleDigests built_in_v6_digests();
[[nodiscard]] CyrillicPackDigests built_in_cyrillic_digests();

// Checks "det.onnx", "rec.onnx", "det.yml" and "rec.yml" under
// `models_dir`/"v6-small", in this order; the first failure ends the check.
[[nodiscard]] std::expected<void, BundleError> verify_v6_bundle(const std::filesystem::path& models_dir);
[[nodiscard]] std::expected<void, BundleError> verify_v6_bundle(const std::filesystem::path& models_dir,
                                                                const V6BundleDigests& expected);

// Checks "rec.onnx" then "rec.yml" directly in `pack_dir`.
[[nodiscard]] std::expected<void, BundleError> verify_cyrillic_pack(const std::filesystem::path& pack_dir);
[[nodiscard]] std::expected<void, BundleError> verify_cyrillic_pack(const std::filesystem::path& pack_dir,
                                                                    const CyrillicPackDigests& expected);

// True when "rec.onnx" and "rec.yml" are both regular files in `pack_dir`
// (symbolic links followed). Computes no digest.
[[nodiscard]] bool cyrillic_pack_files_present(const std::filesystem::path& pack_dir);

}  // namespace kavrel::ocr_bundle
