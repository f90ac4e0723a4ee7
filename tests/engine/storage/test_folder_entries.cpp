// Files found by name in a folder, and the text lists of presets.

#include "engine/storage/folder_entries.h"
#include "engine/storage/migration_outcome.h"
#include "engine/storage/preset_text.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/common/temp_dir.h"

namespace kavrel::storage {
namespace {

// Table-driven checks of three small helpers: names matched by extension in a folder, preset texts
// read from a JSON list, and migration outcomes put into words. The extension rule returns what
// follows the last dot with its case kept, so "a.b.ONNX" gives "ONNX". A lone leading dot starts
// no extension, while a trailing one gives an empty extension rather than none. The finder cases
// run on real files in a temporary folder; the other cases work on values in memory.
TEST(FolderEntries, ExtensionRule) {
  const struct {
    std::string_view name;
    std::optional<std::string_view> ext;
  } cases[] = {
      {"model.onnx", "onnx"}, {"a.b.ONNX", "ONNX"}, {".onnx", std::nullopt}, {"..", std::nullopt},
      {"onnx", std::nullopt}, {"x.", ""},          {".a.dll", "dll"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_extension(c.name), c.ext) << c.name;
}

// Case matters for the model finders but not for the library one: "model.ONNX" is passed over
// while "Qwen.DlL" and "server.EXE" are taken. The fp16 finder also needs a stem before the
// marker, so plain "fp16.onnx" does not count.
TEST(FolderEntries, FindersTakeOnlyTheirNames) {
  // Each folder holds one file that the finder must take (or none) among names it must not.
  const struct {
    std::vector<std::string> files;
    std::optional<std::filesystem::path> (*find)(const std::filesystem::path&);
    std::optional<std::string> found;
  } cases[] = {
      {{"model.ONNX", ".onnx", "model.onnx.bak"}, find_onnx, std::nullopt},
      {{"model.ONNX", "encoder.int8.onnx"}, find_onnx, "encoder.int8.onnx"},
      {{"fp16.onnx", "encoder.FP16.onnx", "encoder.fp16.onnx.part"}, find_fp16_onnx, std::nullopt},
      {{"fp16.onnx", "encoder.fp16.onnx"}, find_fp16_onnx, "encoder.fp16.onnx"},
      {{"runtime.so", ".dll", "readme"}, find_library, std::nullopt},
      {{"runtime.so", "Qwen.DlL"}, find_library, "Qwen.DlL"},
      {{"runtime.so", "server.EXE"}, find_library, "server.EXE"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a file of an earlier row cannot satisfy a later finder.
    auto tmp = kavrel::testing::TempDir::create("kavrel-entries-");
    ASSERT_TRUE(tmp) << tmp.error();
    // The temporary stream closes at the end of the statement, so each file is on disk before the
    // finder runs.
    for (const auto& f : c.files) std::ofstream(tmp->path() / f) << "x";
    auto found = c.find(tmp->path());
    SCOPED_TRACE(c.files.back());
    EXPECT_EQ(found ? std::optional(found->filename().string()) : std::nullopt, c.found);
    if (found) {
      EXPECT_EQ(found->parent_path(), tmp->path());
    }
  }
  // A missing folder gives no result instead of an exception.
  EXPECT_FALSE(find_onnx("/nonexistent/kavrel/folder"));
}

// The limit counts characters, not bytes: "五個の文字" is 5 characters in 15 UTF-8 bytes and passes.
// One bad entry refuses the whole list, and accepted entries keep their spaces.
TEST(PresetText, EntriesWithinTheLimit) {
  using json::Value;
  const std::string refusal = "chat.phrases entries must be 1-5 characters";
  const struct {
    Value values;
    std::expected<std::vector<std::string>, std::string> result;
  } cases[] = {
      {Value::parse(R"(["gg", " wp ", "五個文字です"])"), std::unexpected(refusal)},
      {Value::parse(R"(["gg", " wp ", "五個の文字"])"), std::vector<std::string>{"gg", " wp ", "五個の文字"}},
      {Value::parse(R"(["gg", "  "])"), std::unexpected(refusal)},
      {Value::parse(R"(["gg", 7])"), std::unexpected(refusal)},
      {Value::parse(R"(["  ab  "])"), std::unexpected(refusal)},  // counted untrimmed: 6
      {Value::array(), std::vector<std::string>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(preset_text_entries(c.values, "chat", "phrases", 5), c.result) << c.values;
}

TEST(MigrationSummary, LinesAndPresence) {
  using K = MigrationOutcome::Kind;
  // A skipped step gets no text, and the order of the others is kept.
  EXPECT_EQ(outcome_texts({{"models", K::Migrated, {}},
                           {"logs", K::Skipped, {}},
                           {"packs", K::Failed, "Permission denied"},
                           {"config", K::Durable, {}}}),
            (std::vector<std::string>{"models=migrated", "packs=failed:Permission denied", "config=durable"}));

  const std::optional<int> none, one = 1;
  // One value anywhere is enough, in the list or in either argument after it.
  EXPECT_FALSE(any_present(std::vector<std::optional<int>>{none, none}, none, none));
  EXPECT_TRUE(any_present(std::vector<std::optional<int>>{none, one}, none, none));
  EXPECT_TRUE(any_present(std::vector<std::optional<int>>{}, none, one));
}

}  // namespace
}  // namespace kavrel::storage
