// Slot manifests of the two Qwen3-ASR model sizes, and the slot predicates built on them.

#include "engine/asr/qwen/slots.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/engine/asr/qwen/sha256_hex.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only the length of this value matters: the manifest check accepts 64 characters of any kind and
// does not compare a listed sha256 with the file's content. That is why one made-up digest can
// stand for the tokenizer and for every listed file.
const std::string kDigest(64, 'a');

// A manifest for `spec` listing each file with its size on disk (or the given size).
json manifest_for(const QwenModelSpec& spec, const fs::path& dir, std::span<const std::string_view> files) {
  // "files" starts as an empty object, so a call with no files still yields the key. Without that,
  // the manifest would fail for a missing "files" instead of for what a test means to check.
  json m{{"schema_version", 1}, {"family", std::string(spec.family)}, {"tokenizer_sha256", kDigest},
         {"n_embd", spec.n_embd}, {"files", json::object()}};
  for (std::string_view f : files) {
    std::error_code ec;
    // The size is read from disk at this moment, so a test has to write its files before it asks
    // for the manifest. The error_code overload keeps a missing file from throwing; the entry then
    // says 0 bytes.
    const auto size = fs::file_size(dir / f, ec);
    m["files"][std::string(f)] = {{"bytes", ec ? 0 : size}, {"sha256", kDigest}};
  }
  return m;
}

constexpr std::array<std::string_view, 1> kDecoder{"decoder.gguf"};

using testing::sha256_hex;

// GoogleTest builds a new fixture object for each test, so tests never share a temporary folder.
// Rows inside one test do share it, and they keep apart by using their own subfolder or by
// clearing up first.
class SlotsTest : public ::testing::Test {
 protected:
  // Only joins the path and creates nothing on disk.
  fs::path dir(std::string_view name) const { return tmp_.path() / name; }
  testing::TempDir tmp_ = testing::TempDir::create().value();
};

// Each row makes one edit to a manifest that is otherwise good, so a false result can be traced to
// that edit. The general check and the predicate for the row's model size must agree on every row.
TEST_F(SlotsTest, DecoderManifestTable) {
  struct Row {
    const char* name;
    const QwenModelSpec* spec;
    std::function<void(json&)> edit;  // applied to a good "slot.json"
    bool want;
  };
  // A missing or null n_embd counts as 1024. Erasing it therefore still passes for the 0.6B model,
  // but fails for the 1.7B model, whose own width is different.
  const Row rows[] = {
      {"good", &QWEN3_ASR_0_6B, [](json&) {}, true},
      {"good large", &QWEN3_ASR_1_7B, [](json&) {}, true},
      {"schema 2", &QWEN3_ASR_0_6B, [](json& m) { m["schema_version"] = 2; }, false},
      {"schema as text", &QWEN3_ASR_0_6B, [](json& m) { m["schema_version"] = "1"; }, false},
      {"negative schema", &QWEN3_ASR_0_6B, [](json& m) { m["schema_version"] = -1; }, false},
      {"other family", &QWEN3_ASR_0_6B, [](json& m) { m["family"] = "qwen3-asr-1_7b-gguf-v1"; }, false},
      {"family differs in case", &QWEN3_ASR_0_6B, [](json& m) { m["family"] = "QWEN3-asr-0_6b-onnx-v1"; }, false},
      {"missing family", &QWEN3_ASR_0_6B, [](json& m) { m.erase("family"); }, false},
      {"missing tokenizer digest", &QWEN3_ASR_0_6B, [](json& m) { m.erase("tokenizer_sha256"); }, false},
      {"missing files", &QWEN3_ASR_0_6B, [](json& m) { m.erase("files"); }, false},
      {"digest of 63", &QWEN3_ASR_0_6B, [](json& m) { m["tokenizer_sha256"] = std::string(63, 'a'); }, false},
      {"digest of 65", &QWEN3_ASR_0_6B, [](json& m) { m["tokenizer_sha256"] = std::string(65, 'a'); }, false},
      {"digest characters are not tested", &QWEN3_ASR_0_6B,
       [](json& m) { m["tokenizer_sha256"] = std::string(64, 'Z'); }, true},
      {"no width is 1024: the 0.6B model", &QWEN3_ASR_0_6B, [](json& m) { m.erase("n_embd"); }, true},
      {"no width is 1024: not the 1.7B model", &QWEN3_ASR_1_7B, [](json& m) { m.erase("n_embd"); }, false},
      {"null width is absent", &QWEN3_ASR_0_6B, [](json& m) { m["n_embd"] = nullptr; }, true},
      {"wrong width", &QWEN3_ASR_1_7B, [](json& m) { m["n_embd"] = 1024; }, false},
      {"decoder not listed", &QWEN3_ASR_0_6B, [](json& m) { m["files"].erase("decoder.gguf"); }, false},
      {"listed under another case", &QWEN3_ASR_0_6B,
       [](json& m) { m["files"]["DECODER.gguf"] = m["files"]["decoder.gguf"]; m["files"].erase("decoder.gguf"); },
       false},
      {"wrong size", &QWEN3_ASR_0_6B, [](json& m) { m["files"]["decoder.gguf"]["bytes"] = 9; }, false},
      {"size 0", &QWEN3_ASR_0_6B, [](json& m) { m["files"]["decoder.gguf"]["bytes"] = 0; }, false},
      {"file digest short", &QWEN3_ASR_0_6B,
       [](json& m) { m["files"]["decoder.gguf"]["sha256"] = std::string(10, 'a'); }, false},
      {"file entry without digest", &QWEN3_ASR_0_6B, [](json& m) { m["files"]["decoder.gguf"].erase("sha256"); },
       false},
      {"unknown keys ignored", &QWEN3_ASR_0_6B,
       [](json& m) {
         // nlohmann::json turns this list into an array, since its elements are not pairs that
         // start with a string; the two lists below it become objects.
         m["extra"] = {1, 2};
         m["files"]["decoder.gguf"]["note"] = "x";
         // Zero bytes and an empty digest would fail for decoder.gguf. They pass here because only
         // the files the caller requires are examined, not every entry in the manifest.
         m["files"]["other.bin"] = {{"bytes", 0}, {"sha256", ""}};
       },
       true},
  };
  for (const Row& r : rows) {
    const fs::path d = dir(r.name);
    kavrel::testing::write_file(d / "decoder.gguf", "GGUFdata");
    // The decoder is already on disk, so the manifest lists 8 bytes, the length of "GGUFdata". The
    // edit comes afterwards, which lets the "wrong size" row put 9 against a real size of 8.
    json m = manifest_for(*r.spec, d, kDecoder);
    r.edit(m);
    kavrel::testing::write_file(d / "slot.json", m.dump());
    EXPECT_EQ(model_select::check_asset_manifest(*r.spec, d, kLegacyDecoderManifest, kDecoder).has_value(), r.want)
        << r.name;
    // The predicates take no spec, because the model size is fixed by which function is called.
    // The row's spec has to choose the matching one.
    const bool valid = is_large(*r.spec) ? model_select::large_decoder_slot_valid(d)
                                         : model_select::small_decoder_slot_valid(d);
    EXPECT_EQ(valid, r.want) << r.name;
  }
}

// These cases are written as raw text because a json object cannot hold a repeated key or trailing
// data, so dump() could never produce them.
TEST_F(SlotsTest, ManifestTextTable) {
  const fs::path base = dir("text");
  kavrel::testing::write_file(base / "decoder.gguf", "GGUFdata");
  const std::string good = manifest_for(QWEN3_ASR_0_6B, base, kDecoder).dump();
  // Ends just after the comma that follows the digest, so a row can add further members directly.
  // It leaves out n_embd, which is accepted because a missing width is read as that of the 0.6B
  // model.
  const std::string head = R"({"schema_version":1,"family":"qwen3-asr-0_6b-onnx-v1","tokenizer_sha256":")" + kDigest +
                           R"(",)";
  // entry(8) matches the 8 bytes of "GGUFdata" on disk and entry(1) does not, so a row can tell
  // which of two entries was used.
  const auto entry = [](int bytes) {
    return R"({"bytes":)" + std::to_string(bytes) + R"(,"sha256":")" + kDigest + R"("})";
  };
  const auto with_files = [&](const std::string& files) { return head + R"("files":{)" + files + "}}"; };
  struct Row {
    const char* name;
    std::string text;
    bool want;
  };
  // Repeated keys are treated differently by level. At the top level or inside one file entry they
  // reject the manifest, even when both values are equal. A path repeated under "files" is allowed
  // and the later entry counts: sizes 1 then 8 pass, 8 then 1 fail.
  const Row rows[] = {
      {"good", with_files(R"("decoder.gguf":)" + entry(8)), true},
      {"good with white space after", good + " \n\t", true},
      {"trailing data", good + "x", false},
      {"two objects", good + good, false},
      {"top-level key twice", head + R"("family":"qwen3-asr-0_6b-onnx-v1","files":{"decoder.gguf":)" + entry(8) + "}}",
       false},
      {"a key twice inside a file entry",
       with_files(R"("decoder.gguf":{"bytes":8,"bytes":8,"sha256":")" + kDigest + R"("})"), false},
      {"a path given twice keeps the later entry",
       with_files(R"("decoder.gguf":)" + entry(1) + R"(,"decoder.gguf":)" + entry(8)), true},
      {"... and a later wrong entry fails", with_files(R"("decoder.gguf":)" + entry(8) + R"(,"decoder.gguf":)" + entry(1)),
       false},
      {"not JSON", "slot", false},
      {"empty", "", false},
      {"an array", "[" + good + "]", false},
  };
  for (const Row& r : rows) {
    // The folder is reused and slot.json is overwritten for each row. No legacy manifest exists
    // here, so nothing can make up for a rejected text.
    kavrel::testing::write_file(base / "slot.json", r.text);
    EXPECT_EQ(model_select::small_decoder_slot_valid(base), r.want) << r.name << ": " << r.text;
  }
}

// The lookup tries slot.json first and goes on to the legacy name when slot.json is missing or
// fails the check. One bad slot.json therefore does not invalidate a folder whose legacy manifest
// is good.
TEST_F(SlotsTest, SlotJsonShadowsTheLegacyName) {
  const fs::path d = dir("legacy");
  kavrel::testing::write_file(d / "decoder.gguf", "GGUFdata");
  json good = manifest_for(QWEN3_ASR_0_6B, d, kDecoder);
  json bad = good;
  bad["schema_version"] = 2;
  struct Row {
    const char* name;
    // An empty optional means the file is not written at all, which differs from writing text that
    // cannot be parsed, such as "{".
    std::optional<std::string> slot;
    std::optional<std::string> legacy;
    std::string legacy_name;
    bool want;
  };
  json other_family = good;
  other_family["family"] = "someone-else";
  const Row rows[] = {
      {"legacy only", std::nullopt, good.dump(), "qwen-decoder.json", true},
      {"invalid slot.json, valid legacy", bad.dump(), good.dump(), "qwen-decoder.json", true},
      {"unreadable slot.json, valid legacy", "{", good.dump(), "qwen-decoder.json", true},
      {"both invalid", bad.dump(), other_family.dump(), "qwen-decoder.json", false},
      {"the encoder's legacy name is not the decoder's", std::nullopt, good.dump(), "qwen-encoder.json", false},
  };
  for (const Row& r : rows) {
    // All possible manifest names are cleared first, since a valid file left by the previous row
    // could make this one pass. fs::remove just returns false when there is nothing to delete.
    fs::remove(d / "slot.json");
    fs::remove(d / "qwen-decoder.json");
    fs::remove(d / "qwen-encoder.json");
    if (r.slot) kavrel::testing::write_file(d / "slot.json", *r.slot);
    if (r.legacy) kavrel::testing::write_file(d / r.legacy_name, *r.legacy);
    EXPECT_EQ(model_select::small_decoder_slot_valid(d), r.want) << r.name;
  }
  // A valid slot.json is the one returned.
  json tagged = good;
  // Both manifests on disk are valid here, so a true result would not show which one was used. The
  // digest of b's marks slot.json, and the returned tokenizer_sha256 reveals the choice.
  tagged["tokenizer_sha256"] = std::string(64, 'b');
  kavrel::testing::write_file(d / "slot.json", tagged.dump());
  kavrel::testing::write_file(d / "qwen-decoder.json", good.dump());
  const auto got = model_select::check_asset_manifest(QWEN3_ASR_0_6B, d, kLegacyDecoderManifest, kDecoder);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tokenizer_sha256, std::string(64, 'b'));
  // A slot.json that is a folder is passed over like a missing one.
  fs::remove(d / "slot.json");
  // The valid qwen-decoder.json written above is still in place, and it is what makes the next two
  // checks succeed. manifest_path must also skip the folder and give the legacy path.
  fs::create_directories(d / "slot.json");
  EXPECT_TRUE(model_select::small_decoder_slot_valid(d));
  EXPECT_EQ(model_select::manifest_path(d, "qwen-decoder.json"), d / "qwen-decoder.json");
}

// A required file has to be a regular file once links are followed. A link to a good file is
// accepted, while a folder, a link to a folder and a broken link are not.
TEST_F(SlotsTest, RequiredFileKinds) {
  const fs::path d = dir("kinds");
  // The link target lies outside the folder that is wiped before each row. remove_all deletes a
  // link itself and not what it points to, so the target survives all rows.
  const fs::path target = dir("target.gguf");
  kavrel::testing::write_file(target, "GGUFdata");
  struct Row {
    const char* name;
    std::function<void()> make;
    bool want;
  };
  const Row rows[] = {
      {"a folder", [&] { fs::create_directories(d / "decoder.gguf"); }, false},
      {"a link to a folder", [&] { fs::create_directory_symlink(tmp_.path(), d / "decoder.gguf"); }, false},
      {"a link to a file of the right size", [&] { fs::create_symlink(target, d / "decoder.gguf"); }, true},
      {"a dangling link", [&] { fs::create_symlink(dir("nowhere"), d / "decoder.gguf"); }, false},
      {"missing", [] {}, false},
  };
  for (const Row& r : rows) {
    fs::remove_all(d);
    fs::create_directories(d);
    r.make();
    json m = manifest_for(QWEN3_ASR_0_6B, d, kDecoder);
    // Replaces the size that manifest_for read from disk with a fixed 8. The listed size is then
    // right for a good decoder in every row, and only the kind of file decides the result.
    m["files"]["decoder.gguf"] = {{"bytes", 8}, {"sha256", kDigest}};
    kavrel::testing::write_file(d / "slot.json", m.dump());
    EXPECT_EQ(model_select::small_decoder_slot_valid(d), r.want) << r.name;
  }
  // An empty file listed with 0 bytes still fails.
  fs::remove_all(d);
  // manifest_for lists 0 bytes here, which agrees with the real size. The slot is refused because
  // a required file may not be empty, not because of a mismatch.
  kavrel::testing::write_file(d / "decoder.gguf", "");
  json m = manifest_for(QWEN3_ASR_0_6B, d, kDecoder);
  kavrel::testing::write_file(d / "slot.json", m.dump());
  EXPECT_FALSE(model_select::small_decoder_slot_valid(d));
  // An unreadable manifest is passed over (root reads anything: make it a broken link instead).
  fs::remove(d / "slot.json");
  fs::create_symlink(dir("no-such-manifest"), d / "slot.json");
  EXPECT_FALSE(model_select::small_decoder_slot_valid(d));
  // A path with a NUL byte names nothing.
  EXPECT_FALSE(model_select::small_decoder_slot_valid(fs::path(std::string("kinds\0x", 7))));
  // The explicit length of 3 keeps the NUL and the two characters after it. Built from the literal
  // alone, the string would stop at the NUL and add nothing to the path.
  EXPECT_FALSE(loader::is_nonempty_file(fs::path(d.string() + std::string("\0/x", 3))));
}

TEST_F(SlotsTest, EncoderSlotsAndThePairing) {
  const fs::path small = dir("small-enc");
  for (std::string_view f : QWEN3_ASR_0_6B.encoder_files()) {
    // The content includes the file name, so no file is empty and the sizes follow the names. The
    // text for encoder.onnx.data, for example, is 5 + 17 = 22 bytes long.
    kavrel::testing::write_file(small / f, "data-" + std::string(f));
  }
  // The "installed" check is the looser one: it is content with non-empty encoder files. The slot
  // check on the next line needs a valid manifest as well.
  EXPECT_TRUE(model_select::small_encoder_installed(small)) << "files present and no manifest";
  EXPECT_FALSE(model_select::small_encoder_slot_valid(small)) << "the slot needs its manifest";
  kavrel::testing::write_file(small / "qwen-encoder.json",
                              manifest_for(QWEN3_ASR_0_6B, small, QWEN3_ASR_0_6B.encoder_files()).dump());
  EXPECT_TRUE(model_select::small_encoder_slot_valid(small));
  kavrel::testing::write_file(small / "encoder.onnx.data", "");
  EXPECT_FALSE(model_select::small_encoder_installed(small)) << "an empty encoder file";
  // Puts back the exact text the loop wrote, so the size matches the manifest's 22 bytes again.
  // Otherwise the next check would fail on the size and say nothing about slot.json.
  kavrel::testing::write_file(small / "encoder.onnx.data", "data-encoder.onnx.data");
  // Valid JSON with none of the required fields, so it is rejected by the manifest rules rather
  // than by the parser.
  kavrel::testing::write_file(small / "slot.json", "{}");
  EXPECT_TRUE(model_select::small_encoder_slot_valid(small)) << "a broken slot.json leaves the legacy manifest";

  const fs::path large = dir("large-enc");
  for (std::string_view f : QWEN3_ASR_1_7B.encoder_files()) kavrel::testing::write_file(large / f, "data");
  kavrel::testing::write_file(large / "slot.json",
                              manifest_for(QWEN3_ASR_1_7B, large, QWEN3_ASR_1_7B.encoder_files()).dump());
  EXPECT_TRUE(model_select::large_encoder_slot_valid(large));
  // The same folder has just passed as a 1.7B slot, so what fails here is the match with the other
  // model.
  EXPECT_FALSE(model_select::small_encoder_slot_valid(large));

}

// A decoder belongs to an encoder when the tokenizer_sha256 in the decoder's manifest equals the
// SHA-256 of the tokenizer.json in the encoder's folder.
TEST_F(SlotsTest, DecoderPairsWithItsEncoder) {
  struct Row {
    const char* name;
    const QwenModelSpec* spec;
    bool encoder_manifest;
    // False means the manifest is written for the other model size. It has no effect when
    // encoder_manifest is false.
    bool encoder_manifest_valid;
    bool tokenizer_present;
    bool digest_matches;
    bool want;
  };
  // The 0.6B model may lack an encoder manifest, but one that is present must be valid for it. The
  // 1.7B model always needs one.
  const Row rows[] = {
      {"paired", &QWEN3_ASR_0_6B, true, true, true, true, true},
      {"paired large", &QWEN3_ASR_1_7B, true, true, true, true, true},
      {"another tokenizer", &QWEN3_ASR_0_6B, true, true, true, false, false},
      {"no encoder manifest: the 0.6B model", &QWEN3_ASR_0_6B, false, false, true, true, true},
      {"no encoder manifest: the 1.7B model", &QWEN3_ASR_1_7B, false, false, true, true, false},
      {"an encoder manifest for another model", &QWEN3_ASR_0_6B, true, false, true, true, false},
      {"no tokenizer file", &QWEN3_ASR_0_6B, true, true, false, true, false},
  };
  const std::string tokenizer = R"({"model":{"type":"BPE"}})";
  const std::string digest = sha256_hex(tokenizer);
  // Guards the helper: a digest of another length would be refused by the length rule, and the
  // paired rows would fail for the wrong reason.
  ASSERT_EQ(digest.size(), 64u);
  for (const Row& r : rows) {
    const fs::path enc = dir(std::string(r.name) + "/enc");
    const fs::path dec = dir(std::string(r.name) + "/dec");
    if (r.tokenizer_present) kavrel::testing::write_file(enc / "tokenizer/tokenizer.json", tokenizer);
    if (r.encoder_manifest) {
      // Lists no encoder files and keeps the made-up tokenizer digest, yet the paired rows
      // succeed. The pairing thus neither asks for the ONNX files nor compares the digest in the
      // encoder's manifest.
      json m = manifest_for(r.encoder_manifest_valid ? *r.spec : (is_large(*r.spec) ? QWEN3_ASR_0_6B : QWEN3_ASR_1_7B),
                            enc, {});
      kavrel::testing::write_file(enc / "qwen-encoder.json", m.dump());
    }
    kavrel::testing::write_file(dec / "decoder.gguf", "GGUFdata");
    json m = manifest_for(*r.spec, dec, kDecoder);
    // The wrong digest still has 64 characters, so it passes the format check and only the
    // comparison with the tokenizer can refuse it.
    m["tokenizer_sha256"] = r.digest_matches ? digest : std::string(64, '0');
    kavrel::testing::write_file(dec / "slot.json", m.dump());
    EXPECT_EQ(model_select::slot_files_verified(*r.spec, enc, dec), r.want) << r.name;
  }
}

// This check looks at names and kinds only and needs no manifest. It wants a tokenizer folder, a
// decoder file in either format, and either the projector or both ONNX encoder files.
TEST_F(SlotsTest, SmallModelFilesPresent) {
  struct Row {
    const char* name;
    // A trailing "=" makes an empty file; the mark itself is not part of the name.
    std::vector<std::string> files;  // a trailing "/" makes a folder
    bool want;
  };
  const Row rows[] = {
      {"tokenizer folder, onnx decoder, projector", {"tokenizer/", "decoder.onnx", "mmproj.gguf"}, true},
      {"gguf decoder and the ONNX encoder pair", {"tokenizer/", "decoder.gguf", "conv_frontend.onnx", "encoder.onnx"},
       true},
      {"half the ONNX pair", {"tokenizer/", "decoder.gguf", "encoder.onnx"}, false},
      {"no decoder", {"tokenizer/", "mmproj.gguf"}, false},
      {"tokenizer is a file", {"tokenizer", "decoder.gguf", "mmproj.gguf"}, false},
      {"a decoder folder", {"tokenizer/", "decoder.gguf/", "mmproj.gguf"}, false},
      {"empty files count (sizes untested)", {"tokenizer/", "decoder.gguf=", "mmproj.gguf="}, true},
  };
  for (const Row& r : rows) {
    const fs::path d = dir(r.name);
    fs::create_directories(d);
    // Takes a copy of each name because the "=" mark is cut off below and the rows are const.
    for (std::string f : r.files) {
      if (f.ends_with('/')) {
        fs::create_directories(d / f);
      } else if (f.ends_with('=')) {
        f.pop_back();
        kavrel::testing::write_file(d / f, "");
      } else {
        kavrel::testing::write_file(d / f, "x");
      }
    }
    EXPECT_EQ(model_select::small_model_files_present(d), r.want) << r.name;
  }
}

}  // namespace
}  // namespace kavrel::asr::qwen
