// Finding the virtual-microphone driver package and judging it, on small package folders.

#include "engine/audio/vmic/driver_package.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/common/temp_dir.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::audio::vmic {
namespace {

namespace fs = std::filesystem;
using K = DriverVerdict::Kind;
using kavrel::testing::TempDir;

// Each oddity tests a parser rule: a comment after a value, a [Strings] section that follows its
// uses, and a key there in other capitals than its %ProviderName% reference. The wanted model line
// stands between a USB one and a later ROOT one, so taking simply the first or the last line would
// give the wrong id.
constexpr std::string_view kOwnInf =
    "; the engine's own package\r\n"
    "[Version]\r\n"
    "Signature=\"$WINDOWS NT$\"\r\n"
    "Provider=%ProviderName% ; resolved below\r\n"
    "DriverVer=01/02/2026,1.2.3.4\r\n"
    "[Manufacturer]\r\n"
    "%ProviderName%=Models,NTamd64\r\n"
    "[Models.NTamd64]\r\n"
    "%OtherDesc%=Other, USB\\Something\r\n"
    "%DeviceDesc%=Install, root\\VirtualAudioDriver\r\n"
    "%LaterDesc%=Install, ROOT\\Later\r\n"
    "[Strings]\r\n"
    "PROVIDERNAME = \"kavrel\"\r\n"
    "DeviceDesc=\"Kavrel Virtual Microphone\"\r\n";

// Binary mode keeps the line ends and UTF-16 bytes as given. The temporary stream closes at the
// end of the statement, so the file is complete when the next call reads it.
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A package folder with the given INF text and file names.
fs::path make_package(const fs::path& folder, std::string_view inf, bool with_cat = true,
                      std::array<const char*, 3> names = {"VirtualAudioDriver.inf", "VirtualAudioDriver.sys",
                                                          "virtualaudiodriver.cat"}) {
  // The names are in the order INF, driver, catalog. Leaving out the catalog gives an incomplete
  // package.
  fs::create_directories(folder);
  write(folder / names[0], inf);
  write(folder / names[1], "sys");
  if (with_cat) write(folder / names[2], "cat");
  return folder;
}

// Widens ASCII text by adding a zero byte to each character, after a byte order mark: 'A' becomes
// 00 41 in big-endian and 41 00 in little-endian. The mark is needed because decode_inf gets the
// bytes alone and has no other word on their order.
std::string utf16(std::string_view ascii, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : ascii) {
    if (big_endian) out.push_back('\0');
    out.push_back(c);
    if (!big_endian) out.push_back('\0');
  }
  return out;
}

TEST(DriverPackage, ReadsTheIdentityFromTheInf) {
  const InfInfo info = parse_inf(kOwnInf);
  EXPECT_EQ(info.hardware_id, "root\\VirtualAudioDriver");  // kept as written
  EXPECT_EQ(info.provider, "kavrel");
  EXPECT_EQ(info.driver_version, "01/02/2026,1.2.3.4");
  EXPECT_EQ(info.device_description, "Kavrel Virtual Microphone");
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "UTF-16 BE" : "UTF-16 LE");
    const InfInfo wide = parse_inf(decode_inf(utf16(kOwnInf, big_endian)));
    EXPECT_EQ(wide.hardware_id, info.hardware_id);
    EXPECT_EQ(wide.provider, info.provider);
    EXPECT_EQ(wide.device_description, info.device_description);
  }
  // A byte that is not valid UTF-8 turns into U+FFFD, whose UTF-8 form is EF BF BD, instead of
  // failing the whole decode.
  EXPECT_EQ(decode_inf("a\xFF"), "a\xEF\xBF\xBD");
  // After the little-endian mark, 00 D8 reads as D800, half of a surrogate pair. The length is
  // given because the text contains a zero byte.
  EXPECT_EQ(decode_inf(std::string("\xFF\xFE\x00\xD8", 4)), "\xEF\xBF\xBD");  // lone surrogate
}

TEST(DriverPackage, IdentityVerdicts) {
  struct Case {
    const char* name;
    std::string inf;
    DriverVerdict strict;
  };
  // Identity is judged before the signature, so the engine's own package gets past it and stops at
  // the missing Microsoft signature. Names compare without regard to case: the INF says "kavrel"
  // and "root\", the messages "Kavrel" and "ROOT\". A string that can't be resolved counts as
  // None, and found values are printed quoted with backslashes and quotes escaped.
  const std::vector<Case> cases = {
      {"own package", std::string(kOwnInf), {K::NotMicrosoftSigned}},
      {"reference missing from the strings",
       "[Version]\nProvider=%Missing%\n[M]\n%D%=I,ROOT\\VirtualAudioDriver\n",
       {K::ForeignPackage, "INF provider None is not Kavrel"}},
      {"both wrong reports the hardware id", "[Version]\nProvider=Other\n[M]\n%D%=I,ROOT\\Other\"Id\n",
       {K::ForeignPackage, "INF hardware id Some(\"ROOT\\\\Other\\\"Id\") is not ROOT\\VirtualAudioDriver"}},
      {"no model line", "[Version]\nProvider=Kavrel\n", {K::ForeignPackage, "INF hardware id None is not ROOT\\VirtualAudioDriver"}},
      {"model line in the version section does not count",
       "[Version]\nProvider=Kavrel\n%D%=I,ROOT\\VirtualAudioDriver\n",
       {K::ForeignPackage, "INF hardware id None is not ROOT\\VirtualAudioDriver"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tmp = TempDir::create();
    ASSERT_TRUE(tmp) << tmp.error();
    const auto dir = make_package(tmp->path() / "pkg", c.inf);
    EXPECT_EQ(find_package(true, {dir}).verdict, c.strict);
  }
}

TEST(DriverPackage, SignatureTable) {
  // This package has no folder on disk: check_inf works from the parsed identity, the signature
  // and the machine state it is given.
  DriverPackage own;
  own.info = parse_inf(kOwnInf);
  // The names refer to test signing, the second member; the first is the Secure Boot state.
  const SigningState off{SecureBoot::Yes, false}, on{SecureBoot::No, true};
  struct Case {
    const char* name;
    CatalogSignature sig;
    bool strict;
    SigningState machine;
    DriverVerdict verdict;
  };
  // Strict mode refuses another signer even on a machine with test signing on. Without it the
  // machine decides: installable when test signing is on, else TestSigningOff, which also carries
  // the Secure Boot state. An unchecked signature stays Unsigned even in strict mode, where a
  // catalog known to be unsigned gives NotMicrosoftSigned.
  const std::vector<Case> cases = {
      {"attestation", SignedByAttestation{}, true, off, {K::Installable}},
      {"other signer strict", SignedByOther{"Test CA"}, true, on, {K::NotMicrosoftSigned, "Test CA"}},
      {"other signer, test signing on", SignedByOther{"Test CA"}, false, on,
       {K::Installable, std::nullopt, SecureBoot::Unknown, true}},
      {"other signer, test signing off", SignedByOther{"Test CA"}, false, off,
       {K::TestSigningOff, std::nullopt, SecureBoot::Yes}},
      {"unsigned strict", Unsigned{}, true, off, {K::NotMicrosoftSigned}},
      {"unsigned", Unsigned{}, false, off, {K::Unsigned}},
      {"invalid", InvalidSignature{"bad digest"}, false, off, {K::InvalidSignature, "bad digest"}},
      {"not checked", NotChecked{}, true, off, {K::Unsigned}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    own.signature = c.sig;
    EXPECT_EQ(check_inf(c.strict, &own, c.machine), c.verdict);
  }
  EXPECT_EQ(check_inf(true, nullptr, off).kind, K::NoPackage);
  EXPECT_EQ(verdict_name(K::NotMicrosoftSigned), "not_microsoft_signed");
}

TEST(DriverPackage, SearchesTheCandidateFoldersInOrder) {
  auto tmp = TempDir::create();
  ASSERT_TRUE(tmp) << tmp.error();
  const fs::path env_dir = tmp->path() / "env";
  const fs::path exe = tmp->path() / "bin";
  const fs::path bundled = exe / "drivers" / "KavrelMic";
  make_package(env_dir, kOwnInf, /*with_cat=*/false);  // incomplete: skipped
  // Other capitals than driver_files uses in its answers: the files must be found by name without
  // regard to case, even on a file system that tells the two apart.
  make_package(bundled, kOwnInf, true, {"VIRTUALAUDIODRIVER.INF", "VirtualAudioDriver.SYS", "VirtualAudioDriver.CAT"});

  ::setenv(kDriverDirEnv, env_dir.c_str(), 1);
  // The folder from the environment comes first, then the one beside the executable, then the
  // extra one. Folders are listed whether or not they exist; "extra" is never created.
  const auto dirs = driver_dirs(exe, tmp->path() / "extra");
  ::unsetenv(kDriverDirEnv);
  ASSERT_EQ(dirs, (std::vector<fs::path>{env_dir, bundled, tmp->path() / "extra"}));

  auto missing = driver_files(env_dir);
  ASSERT_TRUE(std::holds_alternative<FileMissing>(missing));
  // The missing file is reported under its expected lower-case name.
  EXPECT_EQ(std::get<FileMissing>(missing).name, "virtualaudiodriver.cat");
  EXPECT_TRUE(std::holds_alternative<FolderMissing>(driver_files(tmp->path() / "extra")));

  // Strictness changes the verdict, not the search: both rounds pass over the incomplete folder
  // and settle on the bundled one. The INF path keeps the capitals found on disk.
  for (bool strict : {true, false}) {
    auto found = find_package(strict, dirs);
    ASSERT_TRUE(found.package);
    EXPECT_EQ(found.package->folder, bundled);
    EXPECT_EQ(found.package->inf.filename(), "VIRTUALAUDIODRIVER.INF");
    EXPECT_TRUE(std::holds_alternative<Unsigned>(found.package->signature));
    EXPECT_EQ(found.verdict.kind, strict ? K::NotMicrosoftSigned : K::Unsigned);
    EXPECT_EQ(found.verdict.detail, std::nullopt);
  }
  auto none = find_package(true, {tmp->path() / "nowhere"});
  EXPECT_FALSE(none.package);
  EXPECT_EQ(none.verdict.kind, K::NoPackage);
}

TEST(DriverPackage, OnlyTheExactTextOneAllowsTestSigned) {
  KAVREL_SKIP_UNLESS_DEVELOPMENT_DOORS();
  // Such a build stays strict even for "1", so the expectation below would not hold there.
  if (!test_signing_allowed_in_build()) GTEST_SKIP() << "a release build: test_engine_audio_vmic_release covers it";
  for (const char* value : {"1", "true", "01", ""}) {
    ::setenv(kAllowTestSignedEnv, value, 1);
    // The string_view compares the text, where two char pointers would compare addresses. "true"
    // and "01" leave the policy strict.
    EXPECT_EQ(strict_from_env(), std::string_view(value) != "1") << value;
  }
  ::unsetenv(kAllowTestSignedEnv);
  EXPECT_TRUE(strict_from_env());
}

}  // namespace
}  // namespace kavrel::audio::vmic
