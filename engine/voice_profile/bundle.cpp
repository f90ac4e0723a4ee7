/*
 * Reads a voice-profile bundle from disk and refuses one whose two files do not fit together.
 * load_bundle drives it: metadata.json is measured, read and handed to parse_metadata,
 * embeddings.bin goes through read_embeddings, then the NPC index is built and validate compares
 * the metadata with the matrix. A failure travels back as a BundleError holding its reason, and
 * the first one ends the load. The Describe specializations at the top connect the JSON keys with
 * the struct members that parse_metadata fills.
 */
#include "engine/voice_profile/bundle.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "core/json/timestamp.h"
#include "core/log/log.h"
#include "engine/storage/game_id.h"

namespace kj = kavrel::json;
namespace kv = kavrel::voice_profile;

// The specializations stand at global scope because a template can only be specialized from a
// namespace that encloses its own, and kavrel::voice_profile does not enclose kavrel::json.
template <>
struct kj::Describe<kv::EnsembleWeights> {
  using T = kv::EnsembleWeights;
  static constexpr std::string_view name = "EnsembleWeights";
  static constexpr auto fields =
      std::tuple{field("centroid", &T::centroid), field("multi", &T::multi), field("knn", &T::knn)};
};
KAVREL_JSON_DEFINE(kv::EnsembleWeights);

// The mean index is read under either of two keys: an entry with "embedding_index": 3 ends up with
// mean_embedding_index 3.
template <>
struct kj::Describe<kv::NPCEntry> {
  using T = kv::NPCEntry;
  static constexpr std::string_view name = "NPCEntry";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("names", &T::names),
      field("voice_actor", &T::voice_actor),
      field("mean_embedding_index", &T::mean_embedding_index).alias("embedding_index"),
      field("multi_centroid_indices", &T::multi_centroid_indices).defaulted(),
      field("all_embedding_indices", &T::all_embedding_indices),
      field("category", &T::category),
      field("sample_count", &T::sample_count),
  };
};
KAVREL_JSON_DEFINE(kv::NPCEntry);

template <>
struct kj::Describe<kv::NPCMetadata> {
  using T = kv::NPCMetadata;
  static constexpr std::string_view name = "NPCMetadata";
  static constexpr auto fields = std::tuple{
      field("game_id", &T::game_id),
      field("version", &T::version),
      field("embedding_dim", &T::embedding_dim),
      field("encoder_model", &T::encoder_model),
      field("ensemble_weights", &T::ensemble_weights).defaulted(),
      field("created_at", &T::created_at),
      field("contributors", &T::contributors),
      field("npcs", &T::npcs),
  };
};
KAVREL_JSON_DEFINE(kv::NPCMetadata);

namespace kavrel::voice_profile {
namespace {

namespace pe = npc::profile_error;
namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 4> kMagic{'K', 'N', 'P', 'C'};
constexpr std::size_t kHeaderBytes = 16;
// metadata.json lists NPCs and a few texts; a file far beyond that is not a bundle.
constexpr std::uintmax_t kMaxMetadataBytes = std::uintmax_t{16} << 20;

// Answers whether the status query succeeded, so a folder passes as well as a file. A path whose
// status cannot be read, for instance for lack of permission, counts as absent and is reported as
// missing rather than as an I/O error.
bool exists_query(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Copies the bytes instead of casting the pointer, so p needs no alignment; the caller must
// guarantee sizeof(T) readable bytes. The bytes 02 01 give 0x0102 on either kind of machine.
template <class T>
T little(const unsigned char* p) {
  T v{};
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

BundleError fail(auto reason) { return BundleError{std::move(reason)}; }

}  // namespace

// Beyond the parse itself, this checks created_at when it is present and brings each NPC's names
// into the sorted, duplicate-free form that NPCEntry promises.
std::expected<NPCMetadata, std::string> parse_metadata(std::string_view text) {
  auto meta = json::from_text<NPCMetadata>(text);
  if (!meta) return std::unexpected(meta.error().text());
  if (meta->created_at && !json::parse_rfc3339(*meta->created_at)) {
    return std::unexpected("created_at is not an RFC 3339 date-time: \"" + *meta->created_at + "\"");
  }
  for (auto& npc : meta->npcs) {
    // Sorting has to come first, because unique only collapses neighbours: "Bo", "Al", "Bo"
    // becomes "Al", "Bo", "Bo" and then "Al", "Bo".
    std::ranges::sort(npc.names);
    const auto [first, last] = std::ranges::unique(npc.names);
    npc.names.erase(first, last);
  }
  return std::move(*meta);
}

// The header fields are judged before any row is allocated: first the magic, then the version, the
// dimension and last the file size, which depends on the dimension and the count.
std::expected<EmbeddingsFile, BundleError> read_embeddings(const fs::path& path) {
  if (!exists_query(path)) return std::unexpected(fail(pe::FileNotFound{path}));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fail(pe::Io{path, system_error_text(errno)}));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(fail(pe::Io{path, ec.message()}));

  std::array<unsigned char, kHeaderBytes> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), kHeaderBytes)) {
    return std::unexpected(fail(pe::Io{path, "file shorter than its 16-byte header"}));
  }
  EmbeddingsFile file;
  std::copy_n(header.begin(), 4, file.magic.begin());
  // Header layout by byte offset: magic at 0, version at 4, dim at 6, count at 8, reserved at 12,
  // which fills the 16 bytes of kHeaderBytes.
  file.version = little<std::uint16_t>(header.data() + 4);
  file.dim = little<std::uint16_t>(header.data() + 6);
  file.count = little<std::uint32_t>(header.data() + 8);
  file.reserved = little<std::uint32_t>(header.data() + 12);

  if (file.magic != kMagic) return std::unexpected(fail(pe::InvalidMagic{kMagic, file.magic}));
  if (file.version > kHighestEmbeddingsVersion) {
    return std::unexpected(fail(pe::UnsupportedVersion{file.version, kHighestEmbeddingsVersion}));
  }
  if (file.dim != 128 && file.dim != 192 && file.dim != 256 && file.dim != 512) {
    return std::unexpected(fail(pe::InvalidEmbeddingDimension{file.dim}));
  }
  // The size must match exactly, so trailing bytes are refused as well as missing ones. With dim
  // 256 and count 3 it is 16 + 4 * 256 * 3 = 3088 bytes. The 64-bit factor keeps the product from
  // wrapping for large counts.
  const std::uint64_t expected = kHeaderBytes + std::uint64_t{4} * file.dim * file.count;
  if (size != expected) return std::unexpected(fail(pe::FileSizeMismatch{expected, size}));

  // The size check above bounds count by what the file holds.
  file.embeddings.reserve(file.count);
  for (std::uint32_t r = 0; r < file.count; ++r) {
    std::vector<unsigned char> raw(std::size_t{4} * file.dim);
    if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()))) {
      return std::unexpected(fail(pe::Io{path, "short read in row " + std::to_string(r)}));
    }
    std::vector<float> row(file.dim);
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The four bytes are put in native order as an integer first and only then reinterpreted as
      // a float, so the stored bit pattern is kept.
      row[i] = std::bit_cast<float>(little<std::uint32_t>(raw.data() + 4 * i));
    }
    file.embeddings.push_back(std::move(row));
  }
  return file;
}

// The map holds positions, not pointers, so it must be rebuilt after metadata.npcs is reordered or
// changed. If an id occurs twice the later entry wins here; validate refuses such a bundle.
void ProfileBundle::rebuild_npc_index() {
  npc_index.clear();
  for (std::size_t i = 0; i < metadata.npcs.size(); ++i) npc_index[metadata.npcs[i].id] = i;
}

std::expected<void, BundleError> ProfileBundle::validate() const {
  if (metadata.embedding_dim != embeddings.dim) {
    return std::unexpected(fail(pe::EmbeddingDimensionMismatch{metadata.embedding_dim, embeddings.dim}));
  }
  const auto& npcs = metadata.npcs;
  if (!npcs.empty()) {
    // One comparison covers every mean and centroid index: if the largest fits, the others do too.
    // With 5 rows, means 0 and 4 and a centroid 7, the largest is 7 and the error reports it
    // against the highest row, 4.
    std::uint32_t largest = 0;
    for (const auto& npc : npcs) {
      largest = std::max(largest, npc.mean_embedding_index);
      for (auto i : npc.multi_centroid_indices) largest = std::max(largest, i);
    }
    const auto rows = embeddings.embeddings.size();
    if (largest >= rows) {
      // The search always finds an NPC, since largest was taken from these same fields; when it
      // stayed at 0, every mean index is 0.
      const auto holder = std::ranges::find_if(npcs, [&](const NPCEntry& npc) {
        return npc.mean_embedding_index == largest || std::ranges::find(npc.multi_centroid_indices, largest) != npc.multi_centroid_indices.end();
      });
      // With no rows the highest row is reported as the u32 wrap of -1.
      return std::unexpected(
          fail(pe::EmbeddingIndexOutOfBounds{holder->id, largest, static_cast<std::uint32_t>(rows - 1)}));
    }
  }
  // The set holds views into the NPCs' own id strings, which stay put because validate does not
  // change the metadata.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::uint32_t> means;
  for (const auto& npc : npcs) {
    if (!ids.insert(npc.id).second) return std::unexpected(fail(pe::DuplicateNpcId{npc.id}));
    if (!means.insert(npc.mean_embedding_index).second) {
      KLOG_WARN("Duplicate mean embedding index {} for NPC {}", npc.mean_embedding_index, npc.id);
    }
    // A returned value is the reason for refusal; an empty result means the id is well formed. NPC
    // ids follow the same rule as game ids.
    if (auto reason = game::validate_game_id(npc.id)) {
      return std::unexpected(fail(pe::InvalidIdFormat{npc.id, std::move(*reason)}));
    }
  }
  if (auto reason = game::validate_game_id(metadata.game_id)) {
    return std::unexpected(fail(pe::InvalidIdFormat{metadata.game_id, std::move(*reason)}));
  }
  return {};
}

// The metadata is read and parsed before the matrix is opened, so a bundle with bad JSON fails
// without reading its embeddings.
std::expected<ProfileBundle, BundleError> load_bundle(const fs::path& dir) {
  if (!exists_query(dir)) return std::unexpected(fail(pe::GameProfileFolderMissing{dir}));
  const fs::path meta_path = dir / "metadata.json";
  const fs::path emb_path = dir / "embeddings.bin";

  if (!exists_query(meta_path)) return std::unexpected(fail(pe::FileNotFound{meta_path}));
  std::ifstream in(meta_path, std::ios::binary);
  if (!in) return std::unexpected(fail(pe::Io{meta_path, system_error_text(errno)}));
  std::error_code ec;
  const auto size = fs::file_size(meta_path, ec);
  if (ec) return std::unexpected(fail(pe::Io{meta_path, ec.message()}));
  // Tested before the text buffer is allocated, so the size on disk cannot force a huge
  // allocation. A file of exactly 16 MiB (16777216 bytes) still passes.
  if (size > kMaxMetadataBytes) {
    return std::unexpected(fail(pe::Json{meta_path, "file of " + std::to_string(size) + " bytes is too large"}));
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    return std::unexpected(fail(pe::Io{meta_path, "short read"}));
  }
  in.close();
  auto metadata = parse_metadata(text);
  if (!metadata) return std::unexpected(fail(pe::Json{meta_path, std::move(metadata.error())}));

  auto embeddings = read_embeddings(emb_path);
  if (!embeddings) return std::unexpected(std::move(embeddings.error()));

  ProfileBundle bundle{std::move(*metadata), std::move(*embeddings), {}};
  // The index is built before validation, but the bundle is only handed out once validate has
  // accepted it, so callers get an index with one entry per NPC.
  bundle.rebuild_npc_index();
  if (auto ok = bundle.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return bundle;
}

// Looks at presence only; load_bundle can still refuse the contents.
bool files_present(const fs::path& dir) {
  return exists_query(dir / "metadata.json") && exists_query(dir / "embeddings.bin");
}

std::optional<fs::path> default_profiles_dir(const platform::PathEnv& env) {
  auto paths = platform::resolve_paths(env);
  if (!paths) return std::nullopt;
  return paths->data_dir / "data" / "voice_profiles";
}

}  // namespace kavrel::voice_profile
