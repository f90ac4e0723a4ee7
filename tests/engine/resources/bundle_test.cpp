// The copies shipped with the application, the model-folder checks, the move
// of shipped model folders into the engine's storage, and the one layout that
// the resource manager installs into and the recognizer loader reads.

#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/init.h"
#include "engine/models/asr_folder_migration.h"
#include "engine/models/layout_migration.h"
#include "engine/models/model_locations.h"
#include "engine/resources/bundle_copies.h"
#include "engine/resources/bundle_migration.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_reconcile.h"
#include "tests/engine/resources/fixture.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::resources {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::tree;
using Kind = bundle_migration::Outcome::Kind;

// The encoder cases are sized in this unit because their answers turn on whether a marker lies
// within one mebibyte of either end of the file.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// `size` bytes of filler with `marker` written at each offset.
std::string blob(std::size_t size, std::vector<std::size_t> at = {}) {
  std::string s(size, 'x');
  // The marker overwrites filler in place, so the result keeps exactly `size` bytes only while
  // each offset leaves room for the whole marker. Near the end the string would grow, and an
  // offset past the end makes `replace` throw.
  for (std::size_t o : at) s.replace(o, kStreamingMarker.size(), kStreamingMarker);
  return s;
}

// A streaming transducer folder (or an offline one without the marker).
void transducer(const fs::path& dir, bool streaming = true) {
  put(dir / "tokens.txt", "a 0\n");
  // Only the encoder's content tells the two kinds apart; the other parts just have to exist.
  // Calling this again on the same folder rewrites the encoder, and tests rely on that to turn an
  // offline folder into a streaming one.
  put(dir / "encoder.int8.onnx", streaming ? blob(64, {10}) : blob(64));
  put(dir / "decoder.int8.onnx", "d");
  put(dir / "joiner.int8.onnx", "j");
}

class BundleChecks : public testing::TempFolder {};

TEST_F(BundleChecks, EncoderMarkerIsLookedForInTheFirstAndLastMebibyteOnly) {
  struct Case {
    const char* what;
    std::size_t size;
    std::vector<std::size_t> marker_at;
    bool streaming;
  };
  // The two searched stretches can overlap. In the 1.5 MiB file (1572864 bytes) the last mebibyte
  // starts at 524288, so a marker at 1049576 is found although it lies past the first 1048576
  // bytes. In the 3 MiB file the last mebibyte starts at 2097152, so a marker at 1572864 falls
  // between the two stretches and is missed.
  const Case cases[] = {
      {"marker near the start", 4096, {100}, true},
      {"no marker", 4096, {}, false},
      {"ten bytes", 10, {}, false},
      {"marker after the first MiB of a 1.5 MiB file", kMiB + kMiB / 2, {kMiB + 1000}, true},
      {"marker in the last MiB of a 3 MiB file", 3 * kMiB, {3 * kMiB - 100}, true},
      {"marker only in the middle of a 3 MiB file", 3 * kMiB, {kMiB + kMiB / 2}, false},
  };
  for (const Case& c : cases) {
    // The description doubles as the folder name, which gives each case a folder holding one
    // encoder and nothing left from the case before.
    const fs::path dir = dir_ / c.what;
    put(dir / "encoder.onnx", blob(c.size, c.marker_at));
    EXPECT_EQ(bundle_encoder_is_streaming(dir), c.streaming) << c.what;
  }
}

TEST_F(BundleChecks, AnInt8EncoderIsJudgedWhateverTheListingOrder) {
  // The two encoders of a folder disagree on purpose. In `a` the int8 file has no marker and the
  // plain one does, so false can only come from judging the int8 file; `b` swaps them. The mixed
  // upper and lower case also requires the name match to ignore case.
  put(dir_ / "a" / "Encoder-int8.onnx", blob(64));
  put(dir_ / "a" / "encoder.onnx", blob(64, {5}));
  EXPECT_FALSE(bundle_encoder_is_streaming(dir_ / "a"));
  put(dir_ / "b" / "Encoder-INT8.onnx", blob(64, {5}));
  put(dir_ / "b" / "encoder.onnx", blob(64));
  EXPECT_TRUE(bundle_encoder_is_streaming(dir_ / "b"));
}

TEST_F(BundleChecks, AnUnreadableEncoderCountsAsUsableAndSaysSo) {
  kavrel::testing::CapturedLog log(log::Level::warn);
  fs::create_directories(dir_ / "m" / "encoder.onnx");  // opens, but cannot be read
  // The two failures are answered in opposite ways: an encoder that is found but cannot be read
  // counts as streaming, while a folder without an encoder does not. Each leaves its own warning,
  // so the log tells them apart.
  EXPECT_TRUE(bundle_encoder_is_streaming(dir_ / "m"));
  EXPECT_TRUE(log.contains("— assuming valid"));
  EXPECT_FALSE(bundle_encoder_is_streaming(dir_ / "none"));
  EXPECT_TRUE(log.contains("No encoder .onnx found under bundled model dir"));
}

TEST_F(BundleChecks, TransducerFolderNeedsEveryPartAndAStreamingEncoder) {
  transducer(dir_ / "ok");
  EXPECT_TRUE(transducer_dir_complete(dir_ / "ok"));
  for (const char* missing : {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx"}) {
    transducer(dir_ / missing);
    // The file name also names the folder, hence the doubled path: the folder `tokens.txt` loses
    // its file `tokens.txt`, and so on. Each round starts from a complete folder, so exactly one
    // part is missing.
    fs::remove(dir_ / missing / missing);
    EXPECT_FALSE(transducer_dir_complete(dir_ / missing)) << missing;
  }
  // All four files are present here, so the refusal comes from the encoder's content alone.
  transducer(dir_ / "offline", false);
  EXPECT_FALSE(transducer_dir_complete(dir_ / "offline"));
}

TEST_F(BundleChecks, ShippedCopiesAndWhenTheyAreUsable) {
  // Nothing has been written to disk yet, so the first answers below are worked out from the id
  // and the places, not from what exists. Such a path names where a copy would be and does not
  // promise that one is there.
  const BundlePlaces places{dir_ / "bin", dir_ / "share", dir_ / "lib" / "runtime"};
  // The runtime lies with the application's runtimes, not below the executable's folder.
  EXPECT_EQ(bundle_copy_for(places, "runtime/llama-metal"), dir_ / "lib" / "runtime" / "llama" / "libllama.so");
  // A folder model is represented by its `tokens.txt`, a single-file model such as the
  // voice-activity one by the file itself.
  EXPECT_EQ(bundle_copy_for(places, "asr/zipformer-en"), dir_ / "share" / "models" / "asr" / "zipformer-en" / "tokens.txt");
  EXPECT_EQ(bundle_copy_for(places, "vad/silero_vad"), dir_ / "share" / "models" / "vad" / "silero_vad.onnx");
  EXPECT_EQ(bundle_copy_for(places, "asr/zipformer-ja"), std::nullopt);
  // Without an executable folder there is no answer at all, even for a model that would lie under
  // the share folder, which is still given.
  EXPECT_EQ(bundle_copy_for(BundlePlaces{std::nullopt, dir_ / "share", dir_ / "lib"}, "asr/zipformer-en"), std::nullopt);
  // The role layout of the shipped folder wins over its plain folder.
  put(dir_ / "share" / "seed" / "speech" / "legacy" / "zh" / "tokens.txt", "a 0\n");
  // This choice does depend on the disk: the file just written into the role layout is what makes
  // that path the answer.
  EXPECT_EQ(bundle_copy_for(places, "asr/zipformer-zh"), dir_ / "share" / "seed" / "speech" / "legacy" / "zh" / "tokens.txt");

  EXPECT_FALSE(qwen_asr_files_present(places, "asr/zipformer-en"));
  transducer(dir_ / "share" / "models" / "asr" / "zipformer-en", false);
  EXPECT_FALSE(qwen_asr_files_present(places, "asr/zipformer-en"));
  // A complete but offline folder is refused by the check above and named as incompatible here.
  // The pair of answers separates "wrong kind of encoder" from "nothing usable shipped"; once the
  // streaming encoder is written, both answers flip.
  EXPECT_TRUE(bundled_streaming_incompatible(places, "asr/zipformer-en"));
  transducer(dir_ / "share" / "models" / "asr" / "zipformer-en");
  EXPECT_TRUE(qwen_asr_files_present(places, "asr/zipformer-en"));
  EXPECT_FALSE(bundled_streaming_incompatible(places, "asr/zipformer-en"));

  const fs::path qwen = dir_ / "share" / "models" / "asr" / "qwen3-asr-0_6b-fp16";
  put(qwen / "decoder.gguf", "d");
  put(qwen / "mmproj.gguf", "p");
  // This folder is judged by its own list of files: two of the three are not enough. The encoder
  // that completes it is one byte without a marker, so the streaming test does not apply to this
  // id.
  EXPECT_FALSE(qwen_asr_files_present(places, "asr/qwen3-asr-0_6b-fp16"));
  put(qwen / "encoder.onnx", "e");
  EXPECT_TRUE(qwen_asr_files_present(places, "asr/qwen3-asr-0_6b-fp16"));
  EXPECT_FALSE(qwen_asr_files_present(places, "asr/zipformer-ja"));
}

class BundleMove : public testing::TempFolder {
 protected:
  bundle_migration::RunInput input(http::Distribution d = http::Distribution::Standalone) const {
    bundle_migration::RunInput in;
    in.places = BundlePlaces{dir_ / "bin", share(), dir_ / "lib"};
    // The first root takes plain model folders, the second the role layout. `en_role()` below lies
    // under the second, so the two must stay in step.
    in.roots = {dir_ / "kavrel" / "models", dir_ / "kavrel" / "content"};
    in.distribution = d;
    return in;
  }
  fs::path share() const { return dir_ / "share"; }
  fs::path shipped_en() const { return share() / "models" / "asr" / "zipformer-en"; }
  fs::path en_role() const { return dir_ / "kavrel" / "content" / "speech" / "legacy" / "en"; }
  static Kind kind_of(const std::vector<bundle_migration::Outcome>& list, std::string_view id) {
    auto it = std::ranges::find(list, id, &bundle_migration::Outcome::id);
    // An id absent from the list reads as Failed. The tests that use this helper expect other
    // kinds, so a lost entry fails them instead of passing unnoticed.
    return it == list.end() ? Kind::Failed : it->kind;
  }
};

TEST_F(BundleMove, SteamInstallationsAreNeverTouched) {
  transducer(shipped_en());
  for (auto d : {http::Distribution::Steam, http::Distribution::SteamSideloaded}) {
    const auto list = bundle_migration::run(input(d));
    // A skipped run still lists all six payloads, each marked Steam, so callers can tell "left
    // alone" from "nothing was considered".
    ASSERT_EQ(list.size(), 6U);
    EXPECT_TRUE(std::ranges::all_of(list, [](const auto& o) { return o.kind == Kind::Steam; }));
    // With no leading words and nothing but Steam outcomes there is no report line at all, rather
    // than an empty one.
    EXPECT_EQ(bundle_migration::storage_report(std::nullopt, list), std::nullopt);
  }
  EXPECT_TRUE(transducer_dir_complete(shipped_en()));
  // The data folder must not even be created, although a complete source was waiting.
  EXPECT_FALSE(fs::exists(dir_ / "kavrel"));
}

TEST_F(BundleMove, ACompleteShippedFolderMovesIntoItsRoleFolder) {
  kavrel::testing::CapturedLog log(log::Level::info);
  transducer(shipped_en());
  const auto list = bundle_migration::run(input());
  ASSERT_EQ(list.size(), 6U);
  EXPECT_EQ(kind_of(list, "asr/zipformer-en"), Kind::Migrated);
  EXPECT_EQ(kind_of(list, "asr/zipformer-zh"), Kind::NoSource);
  // The emptied source folder goes too, not just the files in it.
  EXPECT_FALSE(fs::exists(shipped_en()));
  // The role layout's file names are applied on the way in.
  EXPECT_EQ(tree(en_role()), (std::vector<std::string>{"decoder.int8.onnx", "encoder.int8.onnx", "joiner.int8.onnx",
                                                       "tokens.txt"}));
  // The payload is gathered in a sibling folder with this suffix and must not leave it behind once
  // the destination stands.
  EXPECT_FALSE(fs::exists(en_role().string() + ".seeding"));
  EXPECT_TRUE(log.contains("[BUNDLE-MIGRATE] asr/zipformer-en moved from installer bundle to data dir"));
  // Words passed in come first, then one per payload in list order. A payload with no source still
  // gets its `nosrc` word, so the line has the same words whatever was shipped.
  EXPECT_EQ(bundle_migration::storage_report(std::vector<std::string>{"lg_en=durable"}, list),
            "lg_en=durable qwen_encoder=nosrc qwen=nosrc zip_en=migrated zip_zh=nosrc ocr=nosrc sat=nosrc");
  // A second run finds the payload where it went.
  EXPECT_EQ(kind_of(bundle_migration::run(input()), "asr/zipformer-en"), Kind::Durable);
}

TEST_F(BundleMove, TheBundleStillServesWhileAShippedCopyOrAnUnfinishedMoveRemains) {
  const auto in = input();
  // The suffix is appended to the string because `/` would make a child of the role folder. The
  // staging folder has to be its sibling.
  const fs::path staging = en_role().string() + ".seeding";
  struct Row {
    const char* situation;
    bool shipped, staged, moved;
    bool serving;
  };
  // A complete role folder settles the question, even with a shipped copy still present. Otherwise
  // either a complete shipped copy or a staging folder counts as serving; in the third row a
  // single staged file is enough.
  const Row rows[] = {
      {"nothing shipped, nothing moved", false, false, false, false},
      {"a complete shipped copy not moved yet", true, false, false, true},
      {"the shipped copy gone, its move under way", false, true, false, true},
      {"moved into the role folder", false, false, true, false},
      {"moved, with the shipped copy still there", true, false, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.situation);
    // Both sides are cleared for each row, since a role folder left from an earlier row would turn
    // later answers to false.
    fs::remove_all(share());
    fs::remove_all(dir_ / "kavrel");
    if (r.shipped) transducer(shipped_en());
    if (r.staged) put(staging / "tokens.txt", "a 0\n");
    if (r.moved) transducer(en_role());
    EXPECT_EQ(bundle_still_serving(in.places, in.roots), r.serving);
  }
}

TEST_F(BundleMove, EachSituationAnInterruptedRunCanLeave) {
  const fs::path staging = en_role().string() + ".seeding";
  // A complete destination and a leftover staging folder: the leftover goes.
  transducer(en_role());
  put(staging / "stale", "x");
  // The destination is checked before the leftover is considered, so the result is Durable and the
  // stale file never reaches the role folder.
  EXPECT_EQ(kind_of(bundle_migration::run(input()), "asr/zipformer-en"), Kind::Durable);
  EXPECT_FALSE(fs::exists(staging));
  fs::remove_all(en_role());

  // A complete staging folder and no shipped copy: it takes the destination's place.
  transducer(staging);
  // Nothing is shipped at this point, so Migrated here means that an earlier run's work was
  // finished, not that files left the bundle in this run.
  EXPECT_EQ(kind_of(bundle_migration::run(input()), "asr/zipformer-en"), Kind::Migrated);
  EXPECT_TRUE(transducer_dir_complete(en_role()));
  fs::remove_all(en_role());

  // Half moved: the rest comes from the shipped copy, whose file replaces the staged one.
  put(staging / "tokens.txt", "old");
  transducer(shipped_en());
  fs::remove(shipped_en() / "tokens.txt");
  put(shipped_en() / "tokens.txt", "new 0\n");
  EXPECT_EQ(kind_of(bundle_migration::run(input()), "asr/zipformer-en"), Kind::Migrated);
  // The staged text was "old"; reading "new 0\n" shows that the shipped file won although the
  // staging folder already had one of that name.
  EXPECT_EQ(testing::slurp(en_role() / "tokens.txt"), "new 0\n");
  fs::remove_all(en_role());

  // A shipped copy missing a file, no staging folder: nothing is touched.
  transducer(shipped_en());
  fs::remove(shipped_en() / "joiner.int8.onnx");
  EXPECT_EQ(kind_of(bundle_migration::run(input()), "asr/zipformer-en"), Kind::PartialSource);
  // The three remaining files are still in the shipped folder. Completeness is judged before the
  // first file moves, so a broken bundle is not split between two places.
  EXPECT_EQ(tree(shipped_en()).size(), 3U);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(en_role()));
}

TEST_F(BundleMove, AStagedPayloadThatIsStillIncompleteIsReportedAndStays) {
  const fs::path staging = en_role().string() + ".seeding";
  put(staging / "tokens.txt", "a 0\n");
  const auto list = bundle_migration::run(input());
  // The entry is looked up directly because `kind_of` would also answer Failed for a missing id,
  // and the reason text is needed as well.
  auto it = std::ranges::find(list, std::string_view("asr/zipformer-en"), &bundle_migration::Outcome::id);
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->word(), "zip_en=failed:incomplete");
  // The staged file is kept, so a later run that finds the rest can still complete the payload.
  EXPECT_TRUE(fs::exists(staging / "tokens.txt"));
  EXPECT_THAT(*bundle_migration::storage_report(std::nullopt, list), ::testing::HasSubstr("zip_en=failed:incomplete"));
}

// An installation this process may not change (here: the build tree) is copied, never emptied.
TEST_F(BundleMove, ABuildTreeIsCopiedNotEmptied) {
  transducer(shipped_en());
  auto in = input();
  in.from_build_tree = true;
  // The outcome is the same as for a real move; only the untouched source shows the difference.
  EXPECT_EQ(kind_of(bundle_migration::run(in), "asr/zipformer-en"), Kind::Migrated);
  EXPECT_TRUE(transducer_dir_complete(shipped_en()));
  EXPECT_TRUE(transducer_dir_complete(en_role()));
}

// Across file systems a rename fails: each file is copied, then removed from the source.
TEST_F(BundleMove, AMoveAcrossFileSystemsCopiesThenRemoves) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
  // This folder lies outside `dir_`, so the test removes it itself, before and after. The process
  // id keeps runs at the same time apart.
  const fs::path from = fs::path("/dev/shm") / ("kavrel-bundle-" + std::to_string(::getpid()));
  fs::remove_all(from);
  put(from / "tokens.txt", "a 0\n");
  put(from / "fp16" / "encoder.onnx", "weights");
  // The link's target is relative, so it still resolves after the move. It must arrive as a link
  // with the same target, not as a copy of the file.
  fs::create_symlink("tokens.txt", from / "vocab.txt");
  put(dir_ / "to" / "tokens.txt", "stale");
  EXPECT_EQ(bundle_migration::move_tree(from, dir_ / "to"), std::nullopt);
  EXPECT_EQ(testing::slurp(dir_ / "to" / "tokens.txt"), "a 0\n");
  EXPECT_EQ(testing::slurp(dir_ / "to" / "fp16" / "encoder.onnx"), "weights");
  EXPECT_EQ(fs::read_symlink(dir_ / "to" / "vocab.txt"), "tokens.txt");
  // `tree` lists folders as well as files, so an empty list means that the `fp16` subfolder was
  // removed along with its file.
  EXPECT_EQ(tree(from), std::vector<std::string>{});
  fs::remove_all(from);
}

TEST_F(BundleMove, NoExecutableMeansNoOutcomes) {
  auto in = input();
  in.places.executable_dir.reset();
  // The list is empty here, unlike on Steam, where each payload gets an entry: without an
  // executable folder no bundle can be located.
  EXPECT_TRUE(bundle_migration::run(in).empty());
}

// ---- one layout: what the resource manager installs is what the loader reads ----

class OneLayout : public testing::TempFolder {
 protected:
  fs::path data() const { return dir_ / "kavrel"; }
  models::ModelPlaces places() const { return models::data_folder_places(data()); }
  // Asks the manager's own path rule instead of spelling the path out, so the tests compare two
  // independent answers: where the manager installs and where the loader looks.
  fs::path installed(const std::string& id) const {
    ResourceMetadata e;
    e.id = id;
    e.category = ResourceCategory::Asr;
    e.version = "1.0";
    const fs::path d = data();
    return install_path_for(e, LayoutFolders{d / "content", d / "models", d / "data", d / "resources",
                                             d / "resources" / "_rejected"});
  }
};

TEST_F(OneLayout, AModelTheManagerInstallsIsTheOneTheLoaderReads) {
  for (const std::string name : {"transducer-x", "zipformer-ja"}) {
    const fs::path dir = installed("asr/" + name);
    transducer(dir);
    EXPECT_EQ(models::resolve_model_dir(places(), {name}), dir) << name;
  }
}

// The voice-activity loader reads the newest version under this folder.
TEST_F(OneLayout, TheCataloguesVoiceActivityPackageInstallsUnderResources) {
  ResourceMetadata e;
  e.id = "vad";
  e.category = ResourceCategory::Other;
  e.version = "1.10";
  const fs::path d = data();
  // The category and the version are both part of this path, whereas a recognizer's folder carries
  // no version. "1.10" must appear as written.
  EXPECT_EQ(install_path_for(e, LayoutFolders{d / "content", d / "models", d / "data", d / "resources",
                                              d / "resources" / "_rejected"}),
            d / "resources" / "other" / "vad" / "1.10");
}

TEST_F(OneLayout, EveryOlderLayoutMovesOnceIntoIt) {
  // The loader's old folder: one model of a role id, one without a role, one
  // already installed (a file of each side, and one they share).
  transducer(data() / "asr" / "zipformer-en");
  // Three fates are set up: `zipformer-en` has a role folder to go to, `transducer-x` has none and
  // belongs under the models folder, and `custom` meets an installed copy with a different
  // `tokens.txt`.
  transducer(data() / "asr" / "transducer-x");
  put(data() / "asr" / "custom" / "tokens.txt", "old tokens");
  put(data() / "asr" / "custom" / "extra.onnx", "kept");
  put(data() / "models" / "asr" / "custom" / "tokens.txt", "installed tokens");
  // The models folder of older builds.
  transducer(data() / "models" / "asr" / "zipformer-zh");

  const auto dirs = storage::storage_dirs(data());
  const auto moved = storage::asr_folders::migrate(dirs);
  // A folder is reported as kept when part of it could not move. `custom` loses `extra.onnx` to
  // the installed folder, which had no such file, but its `tokens.txt` stays because that name is
  // taken.
  EXPECT_EQ(moved.kept, std::vector<std::string>{"custom"});
  storage::migrate::run(storage::migrate::Layout{dirs, std::nullopt, {}});

  for (const auto& [name, id] : {std::pair{"zipformer-en", "asr/zipformer-en"}, {"zipformer-zh", "asr/zipformer-zh"},
                                 {"transducer-x", "asr/transducer-x"}}) {
    const fs::path dir = models::resolve_model_dir(places(), {name});
    // The loader's lookup and the manager's install path must agree after the move; otherwise a
    // migrated model would be out of reach for one of them.
    EXPECT_EQ(dir, installed(id)) << name;
    EXPECT_TRUE(transducer_dir_complete(dir)) << name;
  }
  EXPECT_EQ(installed("asr/zipformer-en"), data() / "content" / "speech" / "legacy" / "en");
  // Nothing lost: the installed file serves, the old one stays beside it.
  EXPECT_EQ(testing::slurp(data() / "models" / "asr" / "custom" / "tokens.txt"), "installed tokens");
  EXPECT_EQ(testing::slurp(data() / "models" / "asr" / "custom" / "extra.onnx"), "kept");
  // Only the clashing file and its folder remain. The moved models leave no empty folders behind.
  EXPECT_EQ(tree(data() / "asr"), (std::vector<std::string>{"custom", "custom/tokens.txt"}));
  // A second run changes nothing.
  EXPECT_TRUE(storage::asr_folders::migrate(dirs).moved.empty());
}

}  // namespace
}  // namespace kavrel::resources
