// Moving an installation of older builds into the role layout, including runs
// stopped at every point where a crash leaves a distinct tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "engine/models/layout_migration.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::storage::migrate {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> content

// Tests the move of an older installation into the role layout by laying out files, calling run
// and comparing the whole tree afterwards. layout_ is the shared state: its dirs name the folders,
// and its checkpoint callback lets a test record or stop a run at named points. Results are read
// from the RunOutcome and its report lines, from the .layout.json marker and from the log. A
// marker that says done makes the next run skip, so tests that repeat a move first delete the
// whole tree.
void put(const fs::path& file, const std::string& bytes = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream{file} << bytes;
}

// A failed read becomes a visible text, so a tree comparison fails on the file concerned instead
// of ending the test.
std::string read(const fs::path& file) {
  auto text = kavrel::fs::read_file(file, 1 << 20);
  return text ? *text : std::string{"<unreadable>"};
}

// Thrown from a checkpoint to imitate a crash. It does not derive from std::exception, so a
// handler for that type cannot swallow it.
struct Stop {};

class LayoutMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = kavrel::testing::TempDir::create("layout-migration-");
    ASSERT_TRUE(created.has_value());
    temp_ = std::make_unique<kavrel::testing::TempDir>(std::move(*created));
    // The folder is only named here, not created. Its parent is the temporary folder, so a test
    // can delete all of "kavrel" and start again in the same place.
    layout_.dirs = storage_dirs(temp_->path() / "kavrel");
  }
  const StorageDirs& dirs() const { return layout_.dirs; }
  fs::path models() const { return dirs().data_dir; }
  fs::path content() const { return dirs().content_root; }

  // Every file below the data folder but the lock and the marker.
  Tree tree() const {
    // Directories do not appear in the result, so a folder left empty goes unnoticed here and
    // needs its own exists check. The walk throws when the base folder is missing; put something
    // there first.
    Tree out;
    const fs::path base = temp_->path() / "kavrel";
    for (const auto& e : fs::recursive_directory_iterator{base}) {
      const std::string name = e.path().filename().string();
      // The prefix test also leaves out names that merely begin with the marker's name.
      if (e.is_regular_file() && name != ".lock" && !name.starts_with(".layout.json")) {
        out[e.path().lexically_relative(base).string()] = read(e.path());
      }
    }
    return out;
  }
  // The contents alone: what a stopped run must never lose, wherever it lies.
  std::multiset<std::string> contents() const {
    // A multiset, because two files may hold the same bytes and losing one of them must still
    // change the result.
    std::multiset<std::string> out;
    for (const auto& [path, bytes] : tree()) {
      if (!path.ends_with(".migrating-from")) out.insert(bytes);  // the move's own record
    }
    return out;
  }

  // Two recognizers (one with a sub-folder), a speaker model under its odd
  // legacy name, an incomplete package and voice clips.
  void install_old_layout() {
    const fs::path en = models() / "asr/zipformer-en";
    // Each file has its own content, so the resulting tree shows which file ended up where, even
    // after a rename.
    put(en / "encoder-epoch-99-avg-1.int8.onnx", "en-enc");
    put(en / "decoder-epoch-99-avg-1.onnx", "en-dec");
    put(en / "tokens.txt", "en-tok");
    put(en / "test_wavs/0.wav", "en-wav");
    const fs::path uk = models() / "asr/fast-conformer-uk-fp16";
    // The upper-case tag has to come out in lower case, as encoder.fp16.onnx.
    put(uk / "encoder.FP16.onnx", "uk-enc");
    put(models() / "speaker/ecapa_tdnn_192/ecapa_tdnn.onnx", "spk");
    put(models() / "mt/madlad400-int4-awq/tokenizer.json", "mt-tok-only");
    // The old voice folder is split in two: what lies in cond/ goes to the voice cache below the
    // content root, the rest goes to the voice folder with its sub-folders kept.
    put(dirs().legacy_voice_dir / "clip.wav", "clip");
    put(dirs().legacy_voice_dir / "cond/a.bin", "cond-a");
    put(dirs().legacy_voice_dir / "alice/b.wav", "alice-b");
  }

  // Puts the marker back into the state of a first start.
  void remove_marker() { fs::remove(content() / ".layout.json"); }

  Layout layout_;
  std::unique_ptr<kavrel::testing::TempDir> temp_;
};

TEST_F(LayoutMigration, FirstRunMovesEverythingIntoTheRoleLayout) {
  install_old_layout();
  kavrel::testing::CapturedLog log{log::Level::info};
  const RunOutcome outcome = run(layout_);

  const Tree expected{
      {"content/speech/legacy/en/encoder.int8.onnx", "en-enc"},
      {"content/speech/legacy/en/decoder.onnx", "en-dec"},
      {"content/speech/legacy/en/tokens.txt", "en-tok"},
      {"content/speech/legacy/en/test_wavs/0.wav", "en-wav"},
      {"content/speech/legacy/uk-gpu/encoder.fp16.onnx", "uk-enc"},
      {"content/speech/speaker/speaker.onnx", "spk"},
      {"content/voice/cache/a.bin", "cond-a"},
      {"models/mt/madlad400-int4-awq/tokenizer.json", "mt-tok-only"},  // incomplete: stays
      {"voice/clip.wav", "clip"},
      {"voice/alice/b.wav", "alice-b"},
  };
  EXPECT_EQ(tree(), expected);
  // The emptied source folder must go as well, which the tree comparison cannot show.
  EXPECT_FALSE(fs::exists(models() / "asr"));
  EXPECT_FALSE(fs::exists(content() / "speech/legacy/en.migrating-from"));
  // A run that succeeds counts as an attempt too, hence 1 and not 0.
  EXPECT_EQ(read(content() / ".layout.json"), R"({"layout":8,"attempts":1,"done":true})");
  EXPECT_TRUE(log.contains("[STORAGE] asr/zipformer-en moved into slot lg_en"));
  // The two files are the encoder and the decoder, which lose "-epoch-99-avg-1". tokens.txt and
  // the wav file keep their names.
  EXPECT_TRUE(log.contains("[STORAGE] 2 file(s) of lg_en renamed"));

  // The incomplete mt package has no line here, since it was neither moved nor counted as a
  // failure.
  EXPECT_EQ(report(outcome), (std::vector<std::string>{"speaker=migrated", "lg_en=migrated", "lg_uk_gpu=migrated",
                                                       "voice_data=migrated", "file_names=renamed"}));
  // The content root and its lock are this user's alone, like the rest of the data folder.
  EXPECT_EQ(fs::status(content()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(content() / ".lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Done: the next start reads the marker and does nothing.
  const RunOutcome again = run(layout_);
  EXPECT_TRUE(again.skipped);
  EXPECT_EQ(report(again), std::nullopt);
  EXPECT_EQ(tree(), expected);
}

// A run stopped at the k-th point loses nothing, and the next run ends in the
// same tree as an uninterrupted one.
TEST_F(LayoutMigration, StoppedAtAnyPointTheNextRunFinishesWithNothingLost) {
  install_old_layout();
  const std::multiset<std::string> original = contents();
  std::vector<std::string> points;
  // This uninterrupted run records the name of each point and supplies the tree that the resumed
  // runs must reach.
  layout_.checkpoint = [&](std::string_view p) { points.emplace_back(p); };
  run(layout_);
  const Tree finished = tree();
  // Without this check, a run that reported no points would make the loop below pass without
  // testing anything.
  ASSERT_GT(points.size(), 15u);

  for (std::size_t k = 0; k < points.size(); ++k) {
    SCOPED_TRACE("stopped after point " + std::to_string(k) + ": " + points[k]);
    // Deletes the marker along with the files; the finished one would make the next run skip.
    fs::remove_all(temp_->path() / "kavrel");
    install_old_layout();
    std::size_t seen = 0;
    layout_.checkpoint = [&](std::string_view) {
      // With k = 0 the first call throws; with k = 3 three calls pass and the fourth throws.
      // points no longer grows, because this callback has replaced the recording one.
      if (seen++ == k) throw Stop{};
    };
    EXPECT_THROW(run(layout_), Stop);
    // Only contents are compared, since at a stop a file may lie in the old, the temporary or the
    // new folder.
    EXPECT_EQ(contents(), original);

    layout_.checkpoint = nullptr;
    const RunOutcome resumed = run(layout_);
    EXPECT_EQ(tree(), finished);
    EXPECT_TRUE(load_layout_marker(content()).done);
    for (const auto& m : resumed.moves) EXPECT_NE(m.kind, MoveOutcome::Kind::failed) << m.key << " " << m.failure;
    // Walks the directories as well, because an empty ".migrating" folder would not show up in
    // tree().
    for (const auto& e : fs::recursive_directory_iterator{content()}) {
      EXPECT_FALSE(e.path().string().ends_with(".migrating")) << e.path();
      EXPECT_FALSE(e.path().string().ends_with(".migrating-from")) << e.path();
    }
  }
}

TEST_F(LayoutMigration, LeftoversOfAnInterruptedMove) {
  const fs::path role = content() / "speech/legacy/ja";
  // Both lie beside the role folder. The record's content is the path of the folder the files came
  // from.
  const fs::path temp = role.string() + ".migrating", record = role.string() + ".migrating-from";
  // Each row arranges a half-finished state and gives the kind and the exact tree after one run.
  // The row without a marker of completeness to rely on is decided by the files alone: a non-empty
  // tokens.txt and an .onnx file.
  const struct {
    const char* name;
    std::function<void()> arrange;
    MoveOutcome::Kind kind;
    Tree after;
  } cases[] = {
      {"recorded source gone, temp complete: finished",
       [&] {
         // The copy is complete, so the move can be finished although its source no longer exists.
         put(temp / "tokens.txt", "t");
         put(temp / "m.onnx", "m");
         put(record, (models() / "asr/zipformer-ja").string());
       },
       MoveOutcome::Kind::migrated,
       {{"content/speech/legacy/ja/tokens.txt", "t"}, {"content/speech/legacy/ja/m.onnx", "m"}}},
      {"recorded source gone, temp incomplete: removed",
       [&] {
         // tokens.txt is missing and there is no source left to fetch it from, so the temporary
         // folder is dropped.
         put(temp / "m.onnx", "m");
         put(record, (models() / "asr/zipformer-ja").string());
       },
       MoveOutcome::Kind::no_source, {}},
      {"complete role folder with leftovers: cleaned",
       [&] {
         put(role / "tokens.txt", "t");
         put(role / "m.onnx", "m");
         // The finished role folder wins: the stale file is deleted, not merged into it, and the
         // record's path plays no part.
         put(temp / "stale.onnx", "s");
         put(record, "/nowhere");
       },
       MoveOutcome::Kind::durable,
       {{"content/speech/legacy/ja/tokens.txt", "t"}, {"content/speech/legacy/ja/m.onnx", "m"}}},
      {"an incomplete folder in the role's place: replaced",
       [&] {
         // junk.onnx is absent from the expected tree, so the old folder is replaced as a whole.
         put(role / "junk.onnx", "");
         put(models() / "asr/zipformer-ja/tokens.txt", "t");
         put(models() / "asr/zipformer-ja/m.onnx", "m");
       },
       MoveOutcome::Kind::migrated,
       {{"content/speech/legacy/ja/tokens.txt", "t"}, {"content/speech/legacy/ja/m.onnx", "m"}}},
      {"legacy package with an empty tokens file: left alone",
       [&] {
         put(models() / "asr/zipformer-ja/tokens.txt", "");
         put(models() / "asr/zipformer-ja/m.onnx", "m");
       },
       MoveOutcome::Kind::no_source, {{"models/asr/zipformer-ja/tokens.txt", ""}, {"models/asr/zipformer-ja/m.onnx", "m"}}},
  };
  for (const auto& c : cases) {
    // The marker of the previous case goes too, or this run would be skipped.
    fs::remove_all(temp_->path() / "kavrel");
    c.arrange();
    const RunOutcome outcome = run(layout_);
    const auto it = std::ranges::find(outcome.moves, std::string{"lg_ja"}, &MoveOutcome::key);
    ASSERT_NE(it, outcome.moves.end());
    EXPECT_EQ(it->kind, c.kind) << c.name;
    EXPECT_EQ(tree(), c.after) << c.name;
    EXPECT_FALSE(fs::exists(temp)) << c.name;
    EXPECT_FALSE(fs::exists(record)) << c.name;
  }
}

TEST_F(LayoutMigration, AMoveThatEndsIncompleteIsUndone) {
  // Temp left without a record: the first existing candidate is the source even
  // though it is incomplete; the move fails and everything goes back.
  const fs::path role = content() / "speech/legacy/ja";
  put(role.string() + ".migrating/m.onnx", "m");
  put(models() / "asr/zipformer-ja/readme.txt", "r");
  kavrel::testing::CapturedLog log{log::Level::warn};
  const RunOutcome outcome = run(layout_);
  const auto it = std::ranges::find(outcome.moves, std::string{"lg_ja"}, &MoveOutcome::key);
  EXPECT_EQ(it->kind, MoveOutcome::Kind::failed);
  EXPECT_EQ(it->failure, "incomplete");
  EXPECT_TRUE(log.contains("[STORAGE] asr/zipformer-ja not moved into slot lg_ja (incomplete); resumes next startup"));
  // m.onnx started in the temporary folder and ends beside readme.txt in the legacy folder:
  // undoing the move puts the files of both into the source.
  EXPECT_EQ(tree(), (Tree{{"models/asr/zipformer-ja/m.onnx", "m"}, {"models/asr/zipformer-ja/readme.txt", "r"}}));
  // done stays false after a failed move, which is what makes the next start try again.
  EXPECT_EQ(load_layout_marker(content()), (LayoutMarker{8, 1, false}));
  EXPECT_EQ(report(outcome), (std::vector<std::string>{"lg_ja=failed:incomplete", "file_names=renamed"}));
}

TEST_F(LayoutMigration, ThreeFailedStartsGiveUp) {
  put(dirs().legacy_voice_dir / "clip.wav", "clip");
  // A plain file occupies the path of the voice folder, so the folder cannot be created and the
  // move fails on each start.
  put(dirs().voice_dir, "a file where the voice folder belongs");
  kavrel::testing::CapturedLog log{log::Level::warn};
  // Starts 1 and 2 only raise the counter. The third also sets done, so the fourth run below is
  // skipped although nothing was moved.
  for (std::uint32_t start = 1; start <= 2; ++start) {
    const RunOutcome o = run(layout_);
    EXPECT_EQ(o.voice.kind, VoiceResult::Kind::failed);
    EXPECT_FALSE(o.gave_up);
    EXPECT_EQ(load_layout_marker(content()), (LayoutMarker{8, start, false}));
  }
  const RunOutcome third = run(layout_);
  EXPECT_TRUE(third.gave_up);
  EXPECT_EQ(load_layout_marker(content()), (LayoutMarker{8, 3, true}));
  EXPECT_TRUE(log.contains("[STORAGE] move failed on 3 starts; not tried again"));
  auto lines = report(third);
  ASSERT_TRUE(lines.has_value());
  EXPECT_TRUE(lines->front().starts_with("voice_data=failed:voice:"));
  EXPECT_EQ(lines->back(), "storage=gave_up");
  EXPECT_TRUE(run(layout_).skipped);
  // Giving up leaves the clip where it was.
  EXPECT_EQ(read(dirs().legacy_voice_dir / "clip.wav"), "clip");
}

TEST_F(LayoutMigration, AVoiceClipWhoseNameIsTakenStaysWhereItIs) {
  put(dirs().legacy_voice_dir / "clip.wav", "old");
  put(dirs().legacy_voice_dir / "cond/a.bin", "old-a");
  put(dirs().voice_dir / "clip.wav", "new");
  put(dirs().voice_cache_dir / "a.bin", "new-a");
  const RunOutcome o = run(layout_);
  // A taken name is no failure: the marker is set to done, and neither copy overwrites the other.
  EXPECT_EQ(o.voice.kind, VoiceResult::Kind::nothing_moved);
  EXPECT_TRUE(load_layout_marker(content()).done);
  EXPECT_EQ(read(dirs().legacy_voice_dir / "clip.wav"), "old");
  EXPECT_EQ(read(dirs().legacy_voice_dir / "cond/a.bin"), "old-a");
  EXPECT_EQ(read(dirs().voice_dir / "clip.wav"), "new");
}

TEST_F(LayoutMigration, TheCombinedPackageGoesOnceItsReplacementIsComplete) {
  const fs::path combined = content() / "speech/standard/combined";
  const fs::path decoder = content() / "speech/standard/decoder";
  put(combined / "model.gguf", "old");
  put(combined / "mmproj.gguf", "proj");
  const fs::path encoder = content() / "speech/standard/encoder";
  // The encoder is laid out in full, so the decoder is the only half still incomplete in the first
  // check.
  for (const char* f : {"conv_frontend.onnx", "encoder.onnx", "encoder.onnx.data", "slot.json"}) put(encoder / f);
  put(decoder / "decoder.gguf");

  // Decoder without its manifest: nothing is removed.
  EXPECT_TRUE(retire_superseded(layout_).empty());
  EXPECT_TRUE(fs::exists(combined / "model.gguf"));

  // The manifest arrives under its old name. The same run renames it to slot.json and removes the
  // combined folder, so no second start is needed.
  put(decoder / "qwen-decoder.json", "{}");
  const RunOutcome o = run(layout_);
  EXPECT_EQ(o.retired, (std::vector<std::string>{"asr/qwen3-asr-0_6b-fp16"}));
  EXPECT_FALSE(fs::exists(combined));
  // The projector file outlives its package: it is moved out before the folder goes, and its
  // content shows it is the same file.
  EXPECT_EQ(read(content() / "speech/standard/projector/mmproj.gguf"), "proj");
  EXPECT_TRUE(fs::exists(decoder / "slot.json"));  // the manifest got its role-layout name
  auto lines = report(o);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->back(), "std_combined=retired");
}

TEST_F(LayoutMigration, MarkerForms) {
  // An object and an array in the order layout, attempts, done are both accepted. Each other row
  // breaks one thing, such as a missing done, a negative count or a number given as text, and then
  // the whole marker is the default, not a partly filled one. 4294967296 is 2^32, one more than 32
  // unsigned bits can hold.
  const struct {
    const char* text;
    LayoutMarker read;
  } cases[] = {
      {R"({"layout":8,"attempts":2,"done":false})", {8, 2, false}},
      {R"([8,1,true])", {8, 1, true}},
      {R"({"layout":8,"attempts":2})", {}},
      {R"({"layout":8,"attempts":-1,"done":true})", {}},
      {R"({"layout":4294967296,"attempts":0,"done":true})", {}},
      {R"({"layout":"8","attempts":0,"done":true})", {}},
      {R"({"layout":8,"attempts":0,"done":1})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    put(content() / ".layout.json", c.text);
    EXPECT_EQ(load_layout_marker(content()), c.read) << c.text;
  }
  remove_marker();
  EXPECT_EQ(load_layout_marker(content()), LayoutMarker{});
  // A marker of an earlier layout counts afresh.
  put(content() / ".layout.json", R"({"layout":7,"attempts":5,"done":true})");
  // Neither done nor the 5 attempts carry over from layout 7: the run takes place and writes
  // layout 8 with attempt 1.
  run(layout_);
  EXPECT_EQ(load_layout_marker(content()), (LayoutMarker{8, 1, true}));
}

}  // namespace
}  // namespace kavrel::storage::migrate
