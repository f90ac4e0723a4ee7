// The sealed container of served dictionaries, the sealing pass and the built-in store.

#include "engine/hotword/sealed.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engine/hotword/builtin_store.h"
#include "engine/hotword/dictionary.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::hotword {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A file that cannot be opened gives an empty vector here and no exception, so a missing file
// shows up as a failed comparison with the expected bytes.
std::vector<std::uint8_t> file_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const stdfs::path& p, std::string_view text) { testing::write_file(p, text); }

TEST(HotwordSealed, ContainerOpensAndRecognisesOnlyItsHeader) {
  const auto doc = bytes("metadata: {name: x, version: '1'}\n");
  const auto sealed_bytes = sealed::seal(doc);
  // The header is 17 bytes: one zero byte, the 15 characters of the name and a newline. The exact
  // sum also shows that sealing adds no padding, length field or checksum.
  ASSERT_EQ(sealed_bytes.size(), 17 + doc.size());
  EXPECT_EQ(sealed_bytes[0], 0x00);
  EXPECT_EQ(std::string(sealed_bytes.begin() + 1, sealed_bytes.begin() + 16), "KAVREL-SEALED-1");
  EXPECT_EQ(sealed_bytes[16], 0x0A);
  EXPECT_NE(std::vector<std::uint8_t>(sealed_bytes.begin() + 17, sealed_bytes.end()), doc);  // scrambled
  EXPECT_EQ(sealed::open(sealed_bytes), std::string(doc.begin(), doc.end()));
  EXPECT_EQ(sealed::seal(doc), sealed_bytes);  // the keystream depends on nothing else

  EXPECT_EQ(sealed::open(sealed::kHeader), std::string());  // header alone: the empty text
  EXPECT_FALSE(sealed::open(bytes("KAVREL-SEALED-1\nmetadata: {}")));  // no leading zero byte
  // The first 16 bytes lack just the closing newline, and that is enough for the container to be
  // refused.
  EXPECT_FALSE(sealed::open(std::span(sealed::kHeader).first(16)));
  // Sealing takes arbitrary bytes, while opening also demands that the unscrambled content is
  // UTF-8. So is_sealed(), which answers yes here, does not promise that open() gives a text.
  const auto not_utf8 = sealed::seal(bytes("\xff\xfe"));
  EXPECT_TRUE(sealed::is_sealed(not_utf8));
  EXPECT_FALSE(sealed::open(not_utf8));
}

// The generator is written out again with literal constants instead of calling the code under
// test. A changed constant or shift in the keystream would leave dictionaries sealed earlier
// unreadable, and this comparison catches it.
TEST(HotwordSealed, KeystreamIsSplitMix64FromTheSeed) {
  // Output k + 1 of a SplitMix64 generator whose state starts at seed - gamma.
  std::uint64_t state = sealed::kSeed - sealed::kGamma;
  for (std::uint64_t k = 0; k < 4; ++k) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The eight bytes of an output are used from the lowest up. Keystream position 10, for
    // example, is k = 1 and b = 2, which is bits 16 to 23 of the second output.
    for (int b = 0; b < 8; ++b)
      EXPECT_EQ(sealed::keystream_byte(k * 8 + b), static_cast<std::uint8_t>(z >> (8 * b)));
  }
}

TEST(HotwordSealed, PassSealsPlainYamlOnceAndLeavesTheRest) {
  auto made = testing::TempDir::create("hotword-seal-");
  ASSERT_TRUE(made) << made.error();
  const testing::TempDir& tmp = *made;
  const stdfs::path root = tmp.path() / "pack";
  const std::string doc = "metadata: {name: g, version: '1'}\n";
  put_file(root / "en" / "HOTWORDS.YML", doc);
  put_file(root / "notes" / "hotwords.json", "{}");
  // These bytes are not valid UTF-8. The pass seals the file all the same, as it does not check
  // the text first.
  put_file(root / "latin1.yaml", "\xe9t\xe9\n");
  put_file(tmp.path() / "outside.yaml", doc);
  // The link's name would qualify for sealing. Following it would rewrite a file outside the
  // folder handed to the pass.
  stdfs::create_symlink(tmp.path() / "outside.yaml", root / "hotwords.yaml");

  auto first = sealed::seal_served_dictionaries(root);
  ASSERT_EQ(first.size(), 2u);
  // Directory iteration has no fixed order, so the records are sorted before they are looked at by
  // index.
  std::ranges::sort(first, {}, &sealed::SealRecord::relative_path);
  EXPECT_EQ(first[0].relative_path, "en/HOTWORDS.YML");
  EXPECT_EQ(first[1].relative_path, "latin1.yaml");
  for (const auto& r : first) EXPECT_TRUE(r.sealed_now);
  const auto stored = file_bytes(root / "en" / "HOTWORDS.YML");
  EXPECT_EQ(first[0].stored_len, stored.size());
  EXPECT_EQ(first[0].plain_sha256, sealed::sha256_hex(bytes(doc)));
  EXPECT_EQ(first[0].stored_sha256, sealed::sha256_hex(stored));
  EXPECT_EQ(sealed::open(stored), doc);
  EXPECT_EQ(file_bytes(root / "notes" / "hotwords.json"), bytes("{}"));
  EXPECT_EQ(file_bytes(tmp.path() / "outside.yaml"), bytes(doc));  // the link was not followed

  // A file that is already sealed is reported again with sealed_now false. Its plain hash still
  // matches that of the first pass, and its stored bytes must stay as they were, since a second
  // layer would open to scrambled bytes and not to the document.
  auto second = sealed::seal_served_dictionaries(root);
  std::ranges::sort(second, {}, &sealed::SealRecord::relative_path);
  // The non-UTF-8 file was sealed but does not open, so the second pass passes it over.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].sealed_now);
  EXPECT_EQ(second[0].plain_sha256, first[0].plain_sha256);
  EXPECT_EQ(second[0].stored_sha256, first[0].stored_sha256);
  EXPECT_EQ(file_bytes(root / "en" / "HOTWORDS.YML"), stored);
  // A folder that does not exist gives an empty list, so a caller cannot tell it from a folder
  // with nothing to seal.
  EXPECT_TRUE(sealed::seal_served_dictionaries(tmp.path() / "missing").empty());
}

TEST(HotwordBuiltinStore, FiveValidDocumentsAnsweredOnlyInTheHotwordsFolder) {
  for (std::string_view name : builtin_store::kNames) {
    auto text = builtin_store::text_for_name(name);
    ASSERT_TRUE(text) << name;
    auto d = parse_dictionary(*text);
    ASSERT_TRUE(d) << name << ": " << d.error();
    EXPECT_TRUE(validate_dictionary(*d)) << name;
    EXPECT_FALSE(d->hotwords.empty()) << name;
  }
  EXPECT_FALSE(builtin_store::text_for_name("user_custom.yaml"));
  const stdfs::path dir = "/h/hotwords";
  // The path has to name a file directly in the given folder. A subfolder, another folder or a
  // false last argument turns the answer to no.
  EXPECT_TRUE(builtin_store::text_for_path(dir / "overwatch.yaml", "/h/hotwords", true));
  EXPECT_TRUE(builtin_store::answers("/h/./hotwords/../hotwords/overwatch.yaml", "/h/./hotwords/../hotwords", true));
  EXPECT_FALSE(builtin_store::answers(dir / "overwatch.yaml", dir, false));
  EXPECT_FALSE(builtin_store::answers(dir / "sub" / "overwatch.yaml", dir, true));
  // Names are compared with their case here, unlike in the sealing pass, which accepted
  // HOTWORDS.YML.
  EXPECT_FALSE(builtin_store::answers(dir / "Overwatch.yaml", dir, true));
  EXPECT_FALSE(builtin_store::answers("/h/other/overwatch.yaml", dir, true));
}

}  // namespace
}  // namespace kavrel::hotword
