// A download counts only with its real SHA-256 and, for native code, a valid
// signature: signatures made here with a key pair made at run time.

#include "engine/resources/download_check.h"

#include <gmock/gmock.h>

#include "engine/models/integrity.h"
#include "tests/engine/resources/fixture.h"
#include "tests/engine/resources/signing_key.h"

namespace kavrel::resources {
namespace {

using ::testing::HasSubstr;
using testing::KeyPair;
using testing::put;

class DownloadCheck : public testing::TempFolder {
 protected:
  // Size and digest are read from the file as it stands at the call, so the file must be written
  // first and the entry stops matching once its bytes change. The signature stays unset.
  ResourceMetadata entry_for(const std::filesystem::path& file, std::string id, ResourceCategory category) {
    ResourceMetadata e;
    e.id = std::move(id);
    e.category = category;
    e.version = "1";
    e.size_bytes = std::filesystem::file_size(file);
    e.sha256 = *models::integrity::hash_file(file);
    return e;
  }
};

TEST_F(DownloadCheck, Cases) {
  const KeyPair key, other;
  // The literal is split because E is a hex digit: joined, the escape would read as \x7fE instead
  // of the byte 0x7f followed by "ELF".
  const std::string content = "\x7f" "ELF native library bytes";
  const auto file = dir_ / "lib.so";
  put(file, content);
  const ResourceMetadata good = [&] {
    auto e = entry_for(file, "runtime/llama", ResourceCategory::Runtime);
    e.signature = key.sign(content, true);
    return e;
  }();
  // Each row applies one change to the good entry and names the key to check with, so a refusal
  // can be traced to that change.
  const struct {
    std::string what;
    std::function<void(ResourceMetadata&)> change;
    std::optional<crypto::PublicKey> key;
    std::string error;  // empty: accepted
  } cases[] = {
      {"signed native code", [](auto&) {}, key.public_key(), ""},
      {"pure signature", [&](auto& e) { e.signature = key.sign(content, false); }, key.public_key(), ""},
      {"unsigned native code", [](auto& e) { e.signature.reset(); }, key.public_key(), "without a signature"},
      {"signed by another key", [&](auto& e) { e.signature = other.sign(content, true); }, key.public_key(),
       "signed with another key"},
      {"signature of other bytes", [&](auto& e) { e.signature = key.sign("other", true); }, key.public_key(),
       "signature does not match"},
      {"build without a key", [](auto&) {}, std::nullopt, "no resource signing key"},
      {"digest of other bytes", [](auto& e) { e.sha256 = std::string(64, 'a'); }, key.public_key(), "Checksum mismatch for runtime/llama"},
      {"size differs", [](auto& e) { e.size_bytes += 1; }, key.public_key(), "the manifest says"},
      {"unsigned model", [](auto& e) { e.signature.reset(); e.id = "asr/x"; e.category = ResourceCategory::Asr; },
       std::nullopt, ""},
      {"upper-case digest", [](auto& e) {
         // The cast keeps toupper defined where char is signed. Acceptance of this row shows that
         // the digest comparison ignores letter case.
         for (char& c : e.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }, key.public_key(), ""},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one row's change from reaching the next.
    ResourceMetadata e = good;
    c.change(e);
    auto checked = verify_artifact(e, file, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().text();
    } else {
      // ASSERT rather than EXPECT: error() may only be read when the check refused, so an
      // unexpected acceptance ends the test here.
      ASSERT_FALSE(checked) << c.what;
      EXPECT_THAT(checked.error().text(), HasSubstr(c.error)) << c.what;
    }
  }
}

TEST_F(DownloadCheck, TamperedByteOfTheSameLengthIsCaught) {
  const auto file = dir_ / "model.onnx";
  put(file, "weights-0001");
  // The entry is taken between the two writes. Both texts are 12 bytes long, so the size still
  // agrees and only the digest can reveal the change.
  const ResourceMetadata e = entry_for(file, "asr/x", ResourceCategory::Asr);
  put(file, "weights-0002");
  auto checked = verify_artifact(e, file, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, ResourceError::Kind::ChecksumMismatch);
}

TEST_F(DownloadCheck, ManifestSignature) {
  const KeyPair key, other;
  const std::string body = R"({"version": 7, "generated_at": "2026-03-01T00:00:00Z", "resources": {}})";
  // The span only views body, which must therefore stay alive and unmodified; the tampering below
  // works on a copy.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  const std::string sig = key.sign(body, false);
  EXPECT_TRUE(verify_manifest_signature(bytes, sig, key.public_key()));
  EXPECT_FALSE(verify_manifest_signature(bytes, std::nullopt, key.public_key()));
  EXPECT_FALSE(verify_manifest_signature(bytes, other.sign(body, false), key.public_key()));
  EXPECT_FALSE(verify_manifest_signature(bytes, sig, std::nullopt));
  std::string tampered = body;
  // Index 12 is the 7 in {"version": 7, so the body becomes version 8 with its length unchanged
  // and its JSON still valid.
  tampered[12] = '8';
  const std::span<const std::uint8_t> bad(reinterpret_cast<const std::uint8_t*>(tampered.data()), tampered.size());
  EXPECT_THAT(verify_manifest_signature(bad, sig, key.public_key()).error().text(), HasSubstr("does not match"));
  // Text that cannot be decoded as a signature must come back as a refusal too.
  EXPECT_FALSE(verify_manifest_signature(bytes, "untrusted comment: x\nnot base64\n", key.public_key()));
}

}  // namespace
}  // namespace kavrel::resources
