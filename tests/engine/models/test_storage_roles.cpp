// The engine's folders, the storage-roles table and finding a package in it.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fs/read_file.h"
#include "engine/models/role_renames.h"
#include "engine/models/roles.h"
#include "platform/paths/paths.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::storage::roles {
namespace {

namespace fs = std::filesystem;

// Tests how a package id leads to a folder and when that folder counts as a usable copy. find
// returns a table row, and the row supplies the path, the presence check and the rename rule that
// the other functions build on. Resolution asks the presence check whether the role folder or the
// legacy one is complete, and apply_renames runs a rename rule over a real folder. Table and rule
// tests work on names alone; the tests with the Roles fixture lay out files in a temporary folder.
void put(const fs::path& file, const std::string& bytes = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream{file} << bytes;
}

class Roles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("storage-roles-");
    ASSERT_TRUE(created.has_value());
    temp_ = std::make_unique<kavrel::testing::TempDir>(std::move(*created));
  }
  fs::path root() const { return temp_->path(); }
  std::unique_ptr<kavrel::testing::TempDir> temp_;
};

TEST(StorageFolders, AllLieInTheOneDataFolder) {
  const auto dirs = storage_dirs(fs::path{"/home/u/.local/share/kavrel"});
  EXPECT_EQ(dirs.content_root, "/home/u/.local/share/kavrel/content");
  EXPECT_EQ(dirs.data_dir, "/home/u/.local/share/kavrel/models");
  EXPECT_EQ(dirs.voice_dir, "/home/u/.local/share/kavrel/voice");
  EXPECT_EQ(dirs.voice_cache_dir, "/home/u/.local/share/kavrel/content/voice/cache");
  // The old voice folder lies inside the models folder, not beside it like the current one.
  EXPECT_EQ(dirs.legacy_voice_dir, "/home/u/.local/share/kavrel/models/tts/voice");

  // Both sources of a home folder are silenced, so the result does not depend on the machine. What
  // remains is a path relative to the working directory.
  platform::PathEnv no_home;
  no_home.getenv = [](std::string_view) { return std::optional<std::string>{}; };
  no_home.passwd_home = [] { return std::optional<std::string>{}; };
  EXPECT_EQ(storage_dirs(no_home).content_root, fs::path{"."} / "kavrel" / "content");

  platform::PathEnv home = no_home;
  // Each variable but HOME reads as unset, XDG_DATA_HOME included, so the data folder is the usual
  // one below the home folder.
  home.getenv = [](std::string_view name) {
    return name == "HOME" ? std::optional<std::string>{"/home/u"} : std::nullopt;
  };
  EXPECT_EQ(storage_dirs(home).content_root, "/home/u/.local/share/kavrel/content");
}

TEST(RolesTable, RowsInOrderWithUniqueIdsAndKeys) {
  const auto& t = table();
  // Fatal on purpose of the fixed indexes below, which reach 54 and would run past the end of a
  // shorter table. A new row changes this count and shifts the indexes after it, so both have to
  // be updated together.
  ASSERT_EQ(t.size(), 55u);
  EXPECT_EQ(t[0].key, "std_encoder");
  EXPECT_EQ(t[16].id, "runtime/sherpa-onnx-directml-win-x64");
  EXPECT_EQ(t[17].id, "asr/zipformer-en");
  EXPECT_EQ(t[17].key, "lg_en");
  EXPECT_EQ(t[26].id, "asr/zipformer-vi-fp16");
  EXPECT_EQ(t[27].id, "asr/fast-conformer-de-int8");
  EXPECT_EQ(t[52].id, "asr/fast-conformer-fa-fp16");
  EXPECT_EQ(t[52].key, "lg_fa_gpu");
  EXPECT_EQ(t[53].id, "mt/t5-into-english");
  EXPECT_EQ(t[54].id, "mt/t5-into-english-large");
  EXPECT_EQ(join_components(t[54], "/c"), "/c/text/translate-into-english-large");
  EXPECT_EQ(join_components(t[52], "/c"), "/c/speech/legacy/fa-gpu");
  std::set<std::string> ids, keys;
  for (const auto& r : t) {
    // insert reports false for a value already in the set, so the message names the duplicate.
    EXPECT_TRUE(ids.insert(r.id).second) << r.id;
    EXPECT_TRUE(keys.insert(r.key).second) << r.key;
    EXPECT_NE(r.present, nullptr) << r.id;
  }
  EXPECT_EQ(category_of(*find("segmenters/sat-3l-sm")), Category::segmenter);
  EXPECT_EQ(category_of(*find("voice_profile/ecapa_tdnn_192")), Category::voice_profile);
  EXPECT_EQ(category_of(*find("asr/zipformer-ja")), Category::asr);
  EXPECT_EQ(category_of(*find("mt/madlad400-int4-awq")), Category::mt);
  EXPECT_EQ(category_of(*find("runtime/paddleocr-cyrillic-v5")), Category::runtime);
  EXPECT_EQ(category_of(*find("tts/cosyvoice2-0_5b")), Category::other);
}

TEST(RolesTable, LegacyAndSeedLocations) {
  // Some ids have an older folder name of their own. Others are simply appended to the models
  // folder, even when the table does not know them, so this function answers where seed_path and
  // legacy_models_path return nullopt.
  EXPECT_EQ(relative_path("/m", "voice_profile/ecapa_tdnn_192"), "/m/speaker/ecapa_tdnn_192");
  EXPECT_EQ(relative_path("/m", "runtime/paddleocr-v6-small"), "/m/ocr/paddle");
  EXPECT_EQ(relative_path("/m", "asr/zipformer-ja"), "/m/asr/zipformer-ja");
  EXPECT_EQ(relative_path("/m", "other/thing"), "/m/other/thing");
  EXPECT_EQ(seed_path("/r", "vad"), fs::path{"/r/seed/speech/vad"});
  EXPECT_EQ(seed_path("/r", "mt/madlad400-int4-awq"), fs::path{"/r/seed/text/translate"});
  EXPECT_EQ(seed_path("/r", "other/thing"), std::nullopt);
  EXPECT_EQ(legacy_models_path("/r", "segmenters/sat-3l-sm-int8"), fs::path{"/r/models/segmenters/sat-3l-sm-int8"});
  EXPECT_EQ(legacy_models_path("/r", "other/thing"), std::nullopt);
  // Only some ids have a versioned folder: the OCR package gets a path, while a recognizer from
  // the same table gets nullopt.
  EXPECT_EQ(resources_package_path("/r", "runtime/paddleocr-v6-small", "1.2"),
            fs::path{"/r/resources/runtime/paddleocr-v6-small/1.2"});
  EXPECT_EQ(resources_package_path("/r", "asr/zipformer-en", "1.2"), std::nullopt);
  // Only the numbers count: "2-rc+7" gives 2 and 7, and the letters between them add no part.
  EXPECT_EQ(version_parts("1.10.2-rc+7"), (std::vector<std::uint64_t>{1, 10, 2, 7}));
}

// Where a recognizer resolves, by where a complete copy lies. Foreign or empty
// files do not make a copy complete.
TEST_F(Roles, ResolutionPrefersTheCompleteRoleFolderThenTheLegacyOne) {
  const std::string id = "asr/zipformer-en";
  const fs::path content = root() / "content", models = root() / "models";
  const fs::path role = content / "speech/legacy/en", legacy = models / "asr/zipformer-en";
  // The least that counts as complete: a non-empty tokens.txt and a non-empty .onnx file.
  auto complete = [](const fs::path& d) {
    put(d / "tokens.txt");
    put(d / "encoder.int8.onnx");
  };
  // With no copy anywhere the answer is still the role folder, so a returned path does not prove
  // that a package is installed. An incomplete role folder loses to a complete legacy one.
  const struct {
    const char* name;
    std::function<void()> install;
    fs::path expected;
  } cases[] = {
      {"nowhere", [] {}, role},
      {"legacy only", [&] { complete(legacy); }, legacy},
      {"both", [&] { complete(legacy); complete(role); }, role},
      {"role has an empty tokens file",
       [&] { complete(legacy); put(role / "tokens.txt", ""); put(role / "encoder.onnx"); }, legacy},
      {"role has only foreign files", [&] { complete(legacy); put(role / "readme.txt"); put(role / "x.bin"); },
       legacy},
      {"role has an empty model", [&] { complete(legacy); put(role / "tokens.txt"); put(role / "e.onnx", ""); },
       legacy},
  };
  for (const auto& c : cases) {
    // Clears both trees, so a complete copy from the previous case cannot decide this one.
    fs::remove_all(content);
    fs::remove_all(models);
    c.install();
    EXPECT_EQ(resolve_in(content, models, id), c.expected) << c.name;
  }
  // Outside the table there is no answer, even with a folder in the models folder.
  put(models / "asr/unknown/tokens.txt");
  put(models / "asr/unknown/encoder.onnx");
  EXPECT_EQ(resolve_in(content, models, "asr/unknown"), std::nullopt);
  // A legacy folder stands for its package: wherever that resolves.
  EXPECT_EQ(path_for_legacy_dir(content, models, legacy), legacy);
  // Adds a good model beside the empty e.onnx, which is enough to make the role folder complete.
  complete(role);
  EXPECT_EQ(path_for_legacy_dir(content, models, legacy), role);
  // A folder that belongs to no known package comes back unchanged.
  EXPECT_EQ(path_for_legacy_dir(content, models, models / "asr/unknown"), models / "asr/unknown");
}

TEST_F(Roles, PresenceChecksWantTheirFiles) {
  const fs::path d = root() / "pkg";
  // In the mt rows the extension may be in upper case but "encoder_model" may not, and either
  // spiece.model or a non-empty tokenizer.json will do. The OCR row passes with empty files, so
  // there the names inside v6-small/ decide. The last row shows that the combined package is not
  // present even with both of its files.
  const struct {
    const char* id;
    std::vector<std::pair<std::string, std::string>> files;
    bool present;
  } cases[] = {
      {"mt/madlad400-int4-awq", {{"encoder_model.ONNX", "x"}, {"spiece.model", "x"}}, true},
      {"mt/madlad400-int4-awq", {{"Encoder_model.onnx", "x"}, {"tokenizer.json", "x"}}, false},
      {"mt/madlad400-int4-awq", {{"encoder_model.onnx", ""}, {"tokenizer.json", "x"}}, false},
      {"mt/madlad400-int4-awq", {{"encoder_model_q.onnx", "x"}, {"tokenizer.json", ""}}, false},
      {"asr/zipformer-en-fp16", {{"encoder.FP16.onnx", "x"}}, true},
      {"asr/zipformer-en-fp16", {{"encoder.fp16.onnx", ""}}, false},
      {"runtime/paddleocr-v6-small",
       {{"v6-small/det.onnx", ""}, {"v6-small/rec.onnx", ""}, {"v6-small/det.yml", ""}, {"v6-small/rec.yml", ""},
        {"v6-small/manifest.json", ""}},
       true},
      {"runtime/paddleocr-v6-small", {{"det.onnx", "x"}, {"rec.onnx", "x"}}, false},
      {"asr/qwen3-asr-0_6b-decoder-v1", {{"decoder.gguf", "x"}, {"slot.json", "{}"}}, true},
      {"asr/qwen3-asr-0_6b-decoder-v1", {{"decoder.gguf", "x"}}, false},
      {"runtime/onnxruntime-directml-win-x64", {{"onnxruntime.DLL", "x"}}, true},
      {"asr/qwen3-asr-0_6b-fp16", {{"model.gguf", "x"}, {"mmproj.gguf", "x"}}, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(d);
    fs::create_directories(d);
    for (const auto& [name, bytes] : c.files) put(d / name, bytes);
    EXPECT_EQ(find(c.id)->present(d), c.present) << c.id << " " << c.files.front().first;
  }
  // A missing folder is simply not present; the check must not throw.
  EXPECT_FALSE(find("asr/zipformer-en")->present(root() / "missing"));
}

TEST_F(Roles, SynthesisEnginesArePresentOnlyWithEveryFileTheirLoadOpens) {
  const fs::path d = root() / "synth";
  const std::vector<std::string> cosy = {
      "llm.q4_k_m.gguf", "embed_tokens.f16.bin", "llm_embedding.f32.bin", "tokenizer.json", "flow_front.onnx",
      "flow_estimator.onnx", "hift.onnx", "campplus.onnx", "speech_tokenizer_v2.onnx",
      "mel_filters_whisper128.f32.bin", "mel_filters_matcha80.f32.bin"};
  // Restores the full set under the old file names, so that each check below starts from a copy
  // with one known change.
  const auto lay_out = [&] {
    fs::remove_all(d);
    for (const auto& name : cosy) put(d / name, "x");
  };
  const auto* synth = find("tts/cosyvoice2-0_5b");
  lay_out();
  EXPECT_TRUE(synth->present(d));
  fs::remove(d / "mel_filters_matcha80.f32.bin");
  EXPECT_FALSE(synth->present(d)) << "an acoustic file missing is an incomplete copy";
  // Old and new names can be mixed: this one file has its role name while the others keep the old
  // ones.
  put(d / "mel-80.f32.bin", "x");
  EXPECT_TRUE(synth->present(d)) << "the role name stands in";
  put(d / "hift.onnx", "");
  EXPECT_FALSE(synth->present(d)) << "an empty file";
  lay_out();
  // hift.onnx is intact again, but it cannot stand in once vocoder.onnx exists. The role name is
  // looked at first, and an empty file there makes the copy incomplete.
  put(d / "vocoder.onnx", "");
  EXPECT_FALSE(synth->present(d)) << "the role name is the file read, and it is empty";

  const auto* talker = find("tts/qwen3-tts-0_6b");
  fs::remove_all(d);
  put(d / "talker.gguf", "x");
  put(d / "mmproj.gguf", "x");
  // resize_file grows the one-byte files without writing real content. The limit is 1 MiB,
  // 1,048,576 bytes, and a file must be larger: mmproj.gguf fails at exactly that size and passes
  // with one byte more.
  fs::resize_file(d / "talker.gguf", 1'048'577);
  fs::resize_file(d / "mmproj.gguf", 1'048'576);
  EXPECT_FALSE(talker->present(d));
  fs::resize_file(d / "mmproj.gguf", 1'048'577);
  EXPECT_TRUE(talker->present(d));
}

TEST(RenameRules, RecognizerPartFiles) {
  // nullopt covers two cases, a file the rule does not know and one that already has its final
  // name. The part name must be in lower case, while an upper-case precision tag is accepted and
  // lowered. A sub-folder is kept in front of the new name.
  const struct {
    const char* file;
    std::optional<std::string> renamed;
  } cases[] = {
      {"encoder-epoch-99-avg-1.int8.onnx", "encoder.int8.onnx"},
      {"joiner-epoch-99-avg-1.onnx", "joiner.onnx"},
      {"decoder.FP16.onnx", "decoder.fp16.onnx"},
      {"sub/decoder-x.fp16.onnx", "sub/decoder.fp16.onnx"},
      {"encoder-fp16-model.onnx", std::nullopt},
      {"Encoder.onnx", std::nullopt},
      {"encoder.onnx", std::nullopt},
      {"encoder.int8.onnx", std::nullopt},
      {"model.int8.onnx", std::nullopt},
      {"tokens.txt", std::nullopt},
      {"encoder-epoch.onnx.data", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recognizer_part_name(c.file), c.renamed) << c.file;
    // The same files go through the table as well, which shows that this recognizer's row uses the
    // rule above.
    EXPECT_EQ(rename_rule("asr/fast-conformer-uk-int8", c.file), c.renamed) << c.file;
  }
}

TEST(RenameRules, NamedFilesOfTheOtherRoles) {
  // The path relative to the package is matched, not just the file name: qwen-decoder.json in a
  // sub-folder is left alone, while the Korean OCR model is matched together with its folder. A
  // file name alone is not enough either, since an id without a matching rule gives nullopt for
  // the same name.
  const struct {
    const char* id;
    const char* file;
    std::optional<std::string> renamed;
  } cases[] = {
      {"asr/qwen3-asr-0_6b-encoder-v1", "qwen-encoder.json", "slot.json"},
      {"asr/qwen3-asr-0_6b-decoder-v1", "qwen-decoder.json", "slot.json"},
      {"asr/qwen3-asr-0_6b-decoder-v1", "sub/qwen-decoder.json", std::nullopt},
      {"voice_profile/ecapa_tdnn_192", "ecapa_tdnn.onnx", "speaker.onnx"},
      {"runtime/paddleocr-v6-small", "ko/korean_PP-OCRv3_rec_infer.onnx", "ko/rec.onnx"},
      {"tts/cosyvoice2-0_5b", "hift.onnx", "vocoder.onnx"},
      {"tts/cosyvoice2-0_5b", "mel_filters_whisper128.f32.bin", "mel-128.f32.bin"},
      {"asr/qwen3-asr-1_7b-decoder-v1", "qwen-decoder.json", std::nullopt},
      {"not/in-table", "hift.onnx", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rename_rule(c.id, c.file), c.renamed) << c.id << " " << c.file;
  }
}

TEST_F(Roles, ApplyRenamesRenamesAllOrNothingAndKeepsTheSidecarTrue) {
  const fs::path d = root() / "voice/synth";
  put(d / "hift.onnx", "h");
  put(d / "campplus.onnx", "c");
  put(d / ".hidden/hift.onnx", "dot");
  put(d / "flow.onnx", "f");
  put(d / ".kavrel-integrity.json",
      R"({"schema_version":1,"resource_id":"tts/cosyvoice2-0_5b","version":"1","recorded_at":"2026-01-01T00:00:00Z",)"
      R"("files":[{"path":"hift.onnx","size":1,"sha256":"a"},{"path":"flow.onnx","size":1,"sha256":"b"}]})");
  // Two files change, hift.onnx to vocoder.onnx and campplus.onnx to voiceprint.onnx. flow.onnx
  // keeps its name, and the copy in the dot folder is not touched.
  auto r = apply_renames(d, find("tts/cosyvoice2-0_5b")->rename);
  EXPECT_EQ(r.kind, RenameOutcome::Kind::renamed);
  EXPECT_EQ(r.count, 2u);
  EXPECT_TRUE(fs::exists(d / "vocoder.onnx"));
  EXPECT_TRUE(fs::exists(d / "voiceprint.onnx"));
  EXPECT_TRUE(fs::exists(d / ".hidden/hift.onnx"));
  auto sidecar = kavrel::fs::read_file(d / ".kavrel-integrity.json", 1 << 16);
  ASSERT_TRUE(sidecar.has_value());
  // The quotes make the search match a whole JSON string, not part of a longer path.
  EXPECT_NE(sidecar->find("\"vocoder.onnx\""), std::string::npos);
  EXPECT_EQ(sidecar->find("\"hift.onnx\""), std::string::npos);

  // The new names match no rule, so applying the renames again changes nothing.
  EXPECT_EQ(apply_renames(d, find("tts/cosyvoice2-0_5b")->rename).kind, RenameOutcome::Kind::none_needed);

  // A folder already holding the new name of one file keeps every name.
  const fs::path taken = root() / "taken";
  put(taken / "hift.onnx", "h");
  put(taken / "campplus.onnx", "c");
  put(taken / "vocoder.onnx", "v");
  // std::filesystem::rename can silently replace an existing file, so a taken name has to be found
  // before the first rename. campplus.onnx keeps its name too, although its own new name is free.
  EXPECT_EQ(apply_renames(taken, find("tts/cosyvoice2-0_5b")->rename).kind, RenameOutcome::Kind::collision);
  EXPECT_TRUE(fs::exists(taken / "hift.onnx"));
  EXPECT_TRUE(fs::exists(taken / "campplus.onnx"));

  // Two files that would share one name.
  const fs::path twice = root() / "twice";
  put(twice / "encoder-a.int8.onnx");
  put(twice / "encoder-b.int8.onnx");
  // Both would become encoder.int8.onnx, and the second rename would destroy the first file.
  EXPECT_EQ(apply_renames(twice, recognizer_part_name).kind, RenameOutcome::Kind::collision);
  EXPECT_TRUE(fs::exists(twice / "encoder-a.int8.onnx"));
}

TEST_F(Roles, ModelFilesOfTheRowlessIdsPreferTheSeedCopy) {
  const fs::path base = root();
  put(base / "models/vad/silero_vad.onnx");
  EXPECT_EQ(resolve_model_file(base, "vad", "silero_vad.onnx"), base / "models/vad/silero_vad.onnx");
  put(base / "seed/speech/vad/vad-alt.onnx");
  // The seed folder uses another file name, so asking for silero_vad.onnx returns vad-alt.onnx.
  // Callers have to use the returned path and not join the requested name themselves.
  EXPECT_EQ(resolve_model_file(base, "vad", "silero_vad.onnx"), base / "seed/speech/vad/vad-alt.onnx");
  EXPECT_EQ(resolve_model_file(base, "vad", "ten-vad.onnx"), std::nullopt);
  // An id with a row in the table gets no answer here.
  EXPECT_EQ(resolve_model_file(base, "asr/zipformer-en", "tokens.txt"), std::nullopt);

  // Legacy folders inside the resources map to their seed folder once it exists.
  const fs::path legacy = base / "models/segmenters/sat-3l-sm-int8";
  // Until the seed folder exists, the legacy path comes back as it was given, even though it is
  // not on disk.
  EXPECT_EQ(resolve_legacy_dir(base, legacy), legacy);
  put(base / "seed/speech/segment-int8/model.onnx");
  EXPECT_EQ(resolve_legacy_dir(base, legacy), base / "seed/speech/segment-int8");
  // This path lies outside the models folder, so it is not mapped, although it ends in "vad".
  EXPECT_EQ(resolve_legacy_dir(base, base / "elsewhere/vad"), base / "elsewhere/vad");

  // The newest installed version of a resources-style package.
  for (const char* v : {"1.9.0", "1.10.0", "1.2.5"}) fs::create_directories(base / "resources/runtime/paddleocr-v6-small" / v);
  // Versions are compared by number: 10 is greater than 9, so 1.10.0 wins. Compared as text, 1.9.0
  // would come last and be taken.
  EXPECT_EQ(newest_version_dir(base, "runtime/paddleocr-v6-small"), base / "resources/runtime/paddleocr-v6-small/1.10.0");
  EXPECT_EQ(newest_version_dir(base, "runtime/onnxruntime-directml-win-x64"), std::nullopt);
}

}  // namespace
}  // namespace kavrel::storage::roles
