/*
 * Chooses among a model's files by name and checks the chosen ones before use. The name helpers
 * work on text alone, while find_dir_with_tokens probes the disk. Both checks take their list from
 * weight_files, the one place that ties a variant to its files: model_files_present only queries
 * them, and validate_model_files goes on to size, first bytes and the integrity sidecar.
 */
#include "engine/models/model_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "engine/models/integrity.h"

namespace kavrel::models {
namespace fs = std::filesystem;
namespace {

std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Display form of a path: invalid UTF-8 becomes U+FFFD.
std::string display_path(const fs::path& path) { return text::lossy_utf8(path.native()); }

// Works by exclusion: a few wrong beginnings are known and everything else passes, so false is no
// proof of a model. Here n is the number of bytes actually read, and each test checks it before
// indexing.
bool refused_header(const unsigned char* bytes, std::size_t n) {
  if (n >= 4 && bytes[0] == 0x50 && bytes[1] == 0x4B && bytes[2] == 0x03 && bytes[3] == 0x04) {
    return true;  // ZIP archive
  }
  if (n >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) {
    return true;  // gzip
  }
  if (n >= 1 && bytes[0] == '<') {
    return true;  // an HTML or XML page
  }
  return n >= 8 && std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

bool queryable(const fs::path& path) {
  // The error_code overload reports trouble in ec instead of throwing, and the returned file type
  // alone decides. An empty path counts as absent, so an unset field that the variant needs makes
  // model_files_present false.
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// The sizes the resource manager recorded for the folder, when it left a
// sidecar there. A sidecar that cannot be read is only logged: the per-file
// checks have passed and decide.
std::optional<std::string> check_sidecar(const fs::path& folder) {
  auto record = integrity::read_sidecar(folder);
  if (!record) {
    KLOG_WARN("[ASR-VALIDATE] Could not read integrity sidecar in {}: {} (proceeding on per-file checks)",
              display_path(folder), record.error().text());
    return std::nullopt;
  }
  if (!*record) {
    return std::nullopt;
  }
  if (auto verified = integrity::verify_sizes(**record, folder); !verified) {
    return "integrity sidecar size mismatch: " + verified.error().text();
  }
  return std::nullopt;
}

}  // namespace

WeightPrecision precision_of_path(const fs::path& path) {
  const std::string name = lower_ascii(path.filename().string());
  // int8 is tested first, so a name carrying both marks, such as "m.fp16.int8.onnx", is int8. The
  // ends_with tests catch names joined without a dot, such as "model-int8.onnx".
  if (name.find(".int8.") != std::string::npos || name.ends_with("int8.onnx")) {
    return WeightPrecision::int8;
  }
  if (name.find(".fp16.") != std::string::npos || name.find(".float16.") != std::string::npos ||
      name.ends_with("fp16.onnx")) {
    return WeightPrecision::fp16;
  }
  return WeightPrecision::fp32;
}

void push_fp16_name(std::vector<std::string>& names, std::string_view name) {
  if (name.empty()) {
    return;
  }
  // Only the view shrinks; the caller's text stays as it is. "zipformer-ja-int8" and
  // "zipformer-ja" both end as "zipformer-ja-fp16", and the search below keeps the second from
  // being added.
  while (name.ends_with("-int8")) {
    name.remove_suffix(5);
  }
  std::string fp16 = std::string{name} + "-fp16";
  if (std::ranges::find(names, fp16) == names.end()) {
    names.push_back(std::move(fp16));
  }
}

std::optional<fs::path> pick_by_prefix(const std::vector<fs::path>& paths, std::string_view prefix) {
  for (const auto& p : paths) {
    if (p.filename().string().starts_with(prefix)) {
      return p;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> pick_onnx(const std::vector<fs::path>& paths, std::string_view prefix) {
  std::optional<fs::path> any;
  for (const auto& p : paths) {
    const std::string name = p.filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".onnx")) {
      continue;
    }
    // An int8 file wins at once, while another match is only remembered. For "encoder-a.onnx",
    // "encoder-b.int8.onnx" the first goes into any and the second is returned.
    if (name.find("int8") != std::string::npos) {
      return p;
    }
    if (!any) {
      any = p;
    }
  }
  return any;
}

std::optional<fs::path> find_dir_with_tokens(const fs::path& root, const std::vector<std::string>& names) {
  const std::size_t tried = std::min<std::size_t>(names.size(), 3);
  for (std::size_t i = 0; i < tried; ++i) {
    std::error_code ec;
    if (fs::exists(root / names[i] / "tokens.txt", ec)) {
      return root / names[i];
    }
  }
  return std::nullopt;
}

std::vector<fs::path> weight_files(const ModelFileSet& f) {
  using V = ModelFileSet::Variant;
  switch (f.variant) {
    case V::paraformer:
    case V::sense_voice:
    case V::ctc:
      return {f.model};
    case V::streaming_paraformer:
      return {f.model, f.decoder};
    case V::whisper:
      return {f.encoder, f.decoder};
    case V::streaming_zipformer:
    case V::transducer:
      return {f.encoder, f.decoder, f.joiner};
  }
  return {};
}

bool model_files_present(const ModelFileSet& f) {
  return std::ranges::all_of(weight_files(f), queryable) && queryable(f.tokens);
}

std::optional<std::string> validate_model_files(const ModelFileSet& files) {
  const auto weights = weight_files(files);
  for (const auto& path : weights) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) {
      return "cannot stat " + display_path(path) + ": " + ec.message();
    }
    if (size < kMinWeightFileBytes) {
      return display_path(path) + " is only " + std::to_string(size) + " bytes - empty or truncated";
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return "cannot read " + display_path(path) + ": " + std::strerror(errno);
    }
    std::array<unsigned char, 16> header{};
    std::size_t got = 0;
    // read may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // until 16 bytes are in or the file ends; got then counts the valid ones.
    while (got < header.size()) {
      const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        // Copied before close, which may overwrite errno.
        const std::string error = std::strerror(errno);
        ::close(fd);
        return "cannot read " + display_path(path) + ": " + error;
      }
      if (n == 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (refused_header(header.data(), got)) {
      return display_path(path) + " does not look like an ONNX model (unexpected header bytes)";
    }
  }
  // The emptiness test guards front(), which is undefined on an empty vector.
  return weights.empty() ? std::nullopt : check_sidecar(weights.front().parent_path());
}

}  // namespace kavrel::models
