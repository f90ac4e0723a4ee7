/*
 * Checks how a voice-profile bundle, metadata.json beside embeddings.bin, is read, and which fault
 * is reported when a bundle has several. The tests write the files into a temporary language
 * folder, call load_bundle, or read_embeddings when the binary file alone matters, and compare the
 * error text. An embeddings file is a 16-byte header (magic 4, version 2, dimension 2, count 4,
 * reserved 4) followed by count x dimension floats of 4 bytes; the sizes in the expected texts
 * follow from that. Several tests rewrite one file between loads and rely on the other staying as
 * it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "engine/voice_profile/bundle.h"
#include "tests/engine/voice_profile/bundle_files.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::voice_profile {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::TempDir;
using testing::EmbeddingsHeader;

// Gives each test a language folder that exists but is empty, so a missing-file error is about the
// file and not the folder.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-bundle-");
    ASSERT_TRUE(made.has_value()) << made.error();
    tmp_.emplace(std::move(*made));
    dir_ = tmp_->path() / "ja";
    fs::create_directories(dir_);
  }
  // Reduces a load to one string: the error's text, or "loaded" on success, so an unexpected
  // success shows up as a text mismatch. It reads whatever the two files hold at the time of the
  // call.
  std::string load_error() {
    auto loaded = load_bundle(dir_);
    return loaded ? std::string("loaded") : loaded.error().text();
  }

  // Optional because TempDir::create can fail; it stays empty until SetUp has checked the result.
  std::optional<TempDir> tmp_;
  fs::path dir_;
};

TEST_F(Bundle, ReadsEveryFieldOfBothFiles) {
  // The first NPC gives its mean index under the key embedding_index, which must fill
  // mean_embedding_index, and the unknown object must be skipped without an error. The second has
  // an empty name list and none of the optional fields.
  testing::write_text(dir_ / "metadata.json", R"( {"game_id":"overwatch","version":"2.1","embedding_dim":128,
    "encoder_model":"ecapa","ensemble_weights":{"centroid":0.5,"multi":0.25,"knn":0.25},
    "created_at":"2025-03-01T12:00:00Z","contributors":["a"],"unknown":{"x":[1]},
    "npcs":[{"id":"tracer","names":["Lena","Tracer","Lena"],"voice_actor":null,"embedding_index":1,
             "multi_centroid_indices":[0,1],"all_embedding_indices":[0,1,2],"category":"hero","sample_count":9},
            {"id":"\u5154","names":[],"mean_embedding_index":0}]} )");
  // Version 0 and a non-zero reserved field must both load and come back unchanged. Three rows
  // cover the largest index in the metadata, 2.
  testing::write_embeddings(dir_ / "embeddings.bin", {.version = 0, .dim = 128, .count = 3, .reserved = 0xABCD});
  auto b = load_bundle(dir_);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(b->metadata.version, "2.1");
  // The order is centroid, multi, knn. 0.5 and 0.25 are exact in binary, so this equality does not
  // depend on rounding.
  EXPECT_EQ(b->metadata.ensemble_weights, (EnsembleWeights{0.5F, 0.25F, 0.25F}));
  ASSERT_EQ(b->metadata.npcs.size(), 2u);
  const NPCEntry& t = b->metadata.npcs[0];
  EXPECT_EQ(t.names, (std::vector<std::string>{"Lena", "Tracer"}));  // duplicates collapse
  EXPECT_EQ(t.mean_embedding_index, 1u);
  EXPECT_EQ(t.sample_count, 9u);
  EXPECT_EQ(b->npc_index.at("\xE5\x85\x94"), 1u);  // CJK ids pass the id rule
  EXPECT_EQ(b->embeddings.reserved, 0xABCDu);
  EXPECT_EQ(b->embeddings.version, 0u);
  ASSERT_EQ(b->embeddings.embeddings.size(), 3u);
  // Row 2, position 5 was written as 2 + 5 / 1000.
  EXPECT_FLOAT_EQ(b->embeddings.embeddings[2][5], 2.005F);  // rows as stored, little-endian
}

TEST_F(Bundle, EmbeddingsHeaderAndSizeFaults) {
  const fs::path p = dir_ / "embeddings.bin";
  struct Case {
    EmbeddingsHeader header;
    long extra;
    std::string error;
  };
  // Two rows of 192 floats need 16 + 2 x 192 x 4 = 1552 bytes, and one byte more or less is
  // refused. The magic is printed as byte values, of which the last differs: 67 is 'C', 88 is 'X'.
  const std::vector<Case> cases = {
      {{.magic = "KNPX"}, 0, "Invalid magic number: expected [75, 78, 80, 67], found [75, 78, 80, 88]"},
      {{.version = 2, .count = 1}, 0, "Unsupported version: 2, max supported: 1"},
      // The dimension is refused before the size is looked at.
      {{.dim = 300, .count = 1}, 5, "Invalid embedding dimension: 300 (must be 128, 192, 256, or 512)"},
      {{.dim = 192, .count = 2}, 1, "File size mismatch: expected 1552 bytes, actual 1553 bytes"},
      {{.dim = 192, .count = 2}, -1, "File size mismatch: expected 1552 bytes, actual 1551 bytes"},
      // A count far beyond the file is refused by its size, before anything is allocated.
      {{.dim = 512, .count = 0xFFFFFFFF}, 0, "File size mismatch: expected 8796093020176 bytes, actual 16 bytes"},
  };
  for (const Case& c : cases) {
    // write_embeddings would build every row of this count in memory, so a file without rows is
    // written and its count patched afterwards. The expected size is 16 + 4294967295 x 512 x 4 =
    // 8796093020176.
    if (c.header.count == 0xFFFFFFFF) {
      testing::write_embeddings(p, {.dim = 512, .count = 0});
      // Opening for both reading and writing keeps the existing bytes; writing alone would
      // truncate the file.
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      // The count starts at byte 8, after 4 bytes of magic and 2 each of version and dimension.
      f.seekp(8);
      const std::uint32_t huge = 0xFFFFFFFF;
      f.write(reinterpret_cast<const char*>(&huge), 4);
    } else {
      testing::write_embeddings(p, c.header, c.extra);
    }
    auto r = read_embeddings(p);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Five bytes end inside the header, just after the magic. That is an I/O error, not a size
  // mismatch.
  testing::write_text(p, "KNPC\1");
  auto short_header = read_embeddings(p);
  ASSERT_FALSE(short_header.has_value());
  EXPECT_TRUE(short_header.error().text().starts_with("I/O error for " + p.string() + ": ")) << short_header.error().text();
  EXPECT_EQ(read_embeddings(dir_ / "none.bin").error().text(), "File not found: " + (dir_ / "none.bin").string());
}

TEST_F(Bundle, EmptyMatrixLoadsOnlyWithoutNpcs) {
  testing::write_embeddings(dir_ / "embeddings.bin", {.dim = 256, .count = 0});
  testing::write_text(dir_ / "metadata.json", testing::metadata("game", "[]", 256));
  auto b = load_bundle(dir_);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_TRUE(b->embeddings.embeddings.empty());
  // embeddings.bin still has no rows, so even index 0 is out of range. The max in the text is the
  // row count minus one, which for 0 rows wraps to 4294967295 in unsigned 32-bit arithmetic.
  testing::write_text(dir_ / "metadata.json",
                      testing::metadata("game", R"([{"id":"a","names":[],"mean_embedding_index":0}])", 256));
  EXPECT_EQ(load_error(), "Embedding index out of bounds for NPC 'a': index 0, max 4294967295");
}

TEST_F(Bundle, MetadataFaultsAreJsonErrors) {
  testing::write_embeddings(dir_ / "embeddings.bin", {.dim = 128, .count = 1});
  // Valid by itself, since index 0 fits the single row; the texts built from it fail because of
  // what is changed around it.
  const std::string npc = R"([{"id":"a","names":[],"mean_embedding_index":0}])";
  const std::vector<std::string> bad = {
      testing::metadata("g", npc, 128, R"(,"ensemble_weights":{"centroid":1,"multi":1})"),  // knn missing
      testing::metadata("g", R"([{"id":"a","names":[],"mean_embedding_index":0,"embedding_index":0}])"),
      testing::metadata("g", npc, 128, R"(,"created_at":"2025-03-01 noon")"),
      testing::metadata("g", npc, 70000),                                 // beyond 16 bits
      testing::metadata("g", npc, 128, R"(,"version":"again")"),          // key given twice
      testing::metadata("g", R"([{"id":"a","names":[]}])"),               // no mean index
      testing::metadata("g", npc) + " {}",                                // trailing value
      R"({"game_id":"g"})",
  };
  const std::string prefix = "JSON error in " + (dir_ / "metadata.json").string() + ": ";
  for (const std::string& text : bad) {
    // Replaces the previous text, while embeddings.bin stays valid throughout.
    testing::write_text(dir_ / "metadata.json", text);
    const std::string e = load_error();
    EXPECT_TRUE(e.starts_with(prefix)) << text << " -> " << e;
  }
  // Absent weights take their defaults; null and absent created_at both load.
  for (const std::string& extra : {std::string(), std::string(R"(,"created_at":null)")}) {
    testing::write_text(dir_ / "metadata.json", testing::metadata("g", npc, 128, extra));
    auto b = load_bundle(dir_);
    ASSERT_TRUE(b.has_value()) << b.error().text();
    // Leaving out the whole weights object is allowed, unlike giving it without knn as above.
    EXPECT_EQ(b->metadata.ensemble_weights, (EnsembleWeights{0.25F, 0.45F, 0.3F}));
  }
}

TEST_F(Bundle, ValidationOrderAndTexts) {
  // Three rows, so the largest valid index below is 2.
  testing::write_embeddings(dir_ / "embeddings.bin", {.dim = 256, .count = 3});
  struct Case {
    std::string game;
    std::string npcs;
    int dim;
    std::string error;
  };
  // The first case breaks two rules, width 192 against 256 and index 9 against max 2, and the
  // width is what gets reported. In the second, 'a' is out of range with 4, but 7 is larger; 'b'
  // holds it in its centroid list and comes before 'c', so 'b' is named.
  const std::vector<Case> cases = {
      // Dimensions are compared before any index.
      {"g", R"([{"id":"a","names":[],"mean_embedding_index":9}])", 192,
       "Embedding dimension mismatch: metadata says 192, file has 256"},
      // Only the largest index is reported, with the first NPC holding it.
      {"g",
       R"([{"id":"a","names":[],"mean_embedding_index":4},{"id":"b","names":[],"mean_embedding_index":0,
           "multi_centroid_indices":[7]},{"id":"c","names":[],"mean_embedding_index":7}])",
       256, "Embedding index out of bounds for NPC 'b': index 7, max 2"},
      {"g", R"([{"id":"a","names":[],"mean_embedding_index":0},{"id":"a","names":[],"mean_embedding_index":1}])",
       256, "Duplicate NPC ID: a"},
      {"g", R"([{"id":"Tracer","names":[],"mean_embedding_index":0}])", 256,
       "Invalid ID format 'Tracer': ID must start with a lowercase or non-Latin alphabetic character"},
      {"g", R"([{"id":"a-b","names":[],"mean_embedding_index":0}])", 256,
       "Invalid ID format 'a-b': ID can only contain lowercase/CJK letters, digits, and underscores, found '-'"},
      {"", R"([])", 256, "Invalid ID format '': ID cannot be empty"},
      {"../up", R"([])", 256, "Invalid ID format '../up': ID must start with a lowercase or non-Latin alphabetic character"},
  };
  for (const Case& c : cases) {
    testing::write_text(dir_ / "metadata.json", testing::metadata(c.game, c.npcs, c.dim));
    EXPECT_EQ(load_error(), c.error) << c.npcs;
  }
}

TEST_F(Bundle, SharedMeanIndexOnlyWarns) {
  testing::write_embeddings(dir_ / "embeddings.bin", {.dim = 128, .count = 1});
  testing::write_text(dir_ / "metadata.json",
                      testing::metadata("g", R"([{"id":"a","names":[],"mean_embedding_index":0},
                                                 {"id":"b","names":[],"mean_embedding_index":0}])"));
  // The capture has to exist before the load, because the warning is logged during it. Of the two
  // NPCs sharing index 0, the later one is named.
  kavrel::testing::CapturedLog log(log::Level::warn);
  EXPECT_EQ(load_error(), "loaded");
  EXPECT_TRUE(log.contains("Duplicate mean embedding index 0 for NPC b"));
}

TEST_F(Bundle, MissingFilesAndFolder) {
  EXPECT_EQ(load_error(), "File not found: " + (dir_ / "metadata.json").string());
  testing::write_text(dir_ / "metadata.json", testing::metadata("g", "[]"));
  // The metadata alone is not enough: both files must exist.
  EXPECT_FALSE(files_present(dir_));
  // The metadata parses first; then the matrix is missed.
  EXPECT_EQ(load_error(), "File not found: " + (dir_ / "embeddings.bin").string());
  // A default header means 128 dimensions and no rows, the same width as the metadata's default.
  testing::write_embeddings(dir_ / "embeddings.bin", {});
  EXPECT_TRUE(files_present(dir_));
  const fs::path gone = tmp_->path() / "gone";
  // A missing folder has its own text, instead of the one for a missing metadata.json.
  EXPECT_EQ(load_bundle(gone).error().text(), "Game profile directory not found: " + gone.string());
}

}  // namespace
}  // namespace kavrel::voice_profile
