/*
 * Pins the table of operations and the three ways of reading it: a name-sorted index of row
 * pointers, an exact lookup, and the list of visible names. The lookup has to return the address
 * of the table's own row, so pointers can be compared between the table and a search. The table
 * and the visible list share one fixed order, while the index has its own byte order. Row counts
 * and end names are written as literals, so adding, removing or moving a row can mean updating
 * several tests here.
 */
#include "engine/ops/op_table.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kavrel::ops {
namespace {

using namespace std::literals;

TEST(OpTable, HoldsTheRowsInTheirFixedOrder) {
  const auto table = op_table();
  ASSERT_EQ(table.size(), 247u);
  EXPECT_EQ(table.front().name, "sdk.ops");
  EXPECT_EQ(table[4].name, "sdk.set_endpoints");
  EXPECT_EQ(table.back().name, "speech.status");

  // A few rows that pin each field.
  struct Row {
    std::string_view name;
    // Set only for a row that is another name for an operation, as "screen.status" is for
    // "ocr.auto.status"; the other rows expect no value.
    std::optional<std::string_view> target;
    OpClass op_class;
    bool takes_args;
  };
  const Row rows[] = {
      {"sdk.shutdown", std::nullopt, OpClass::Public, true},
      {"sdk.set_endpoints", std::nullopt, OpClass::Internal, true},
      {"hotword.all", std::nullopt, OpClass::Hidden, false},
      {"mt.set_force_offline", std::nullopt, OpClass::Hidden, true},
      {"screen.recognize", "ocr.recognize_translate", OpClass::Public, true},
      {"screen.status", "ocr.auto.status", OpClass::Public, false},
      {"models.storage", "resource.storage_usage", OpClass::Public, false},
      {"vocabulary.save", "hotword.user_save", OpClass::Public, true},
      {"text.prepare_pair", "mt.apple_prepare_pair", OpClass::Public, true},
      {"session.state", std::nullopt, OpClass::Public, false},
      {"ocr.auto.selection_text", std::nullopt, OpClass::Internal, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const OpSpec* spec = find_op(row.name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->alias_target, row.target);
    EXPECT_EQ(spec->op_class, row.op_class);
    EXPECT_EQ(spec->takes_args, row.takes_args);
  }
}

TEST(OpTable, IndexHoldsEveryRowOnceInByteOrder) {
  const auto index = op_index();
  ASSERT_EQ(index.size(), op_table().size());
  // The set holds addresses, so a pointer that occurs twice in the index would make it smaller
  // than the index.
  std::set<const OpSpec*> seen(index.begin(), index.end());
  EXPECT_EQ(seen.size(), index.size());
  // This check alone would let two equal names stand side by side; looking up every row of the
  // table, further down, is what excludes them.
  EXPECT_TRUE(std::ranges::is_sorted(index, {}, &OpSpec::name));
  // A name sorts before the longer names it begins.
  EXPECT_EQ(index.front()->name, "asr.backend");
  EXPECT_EQ(index.back()->name, "voice.status");
}

TEST(FindOp, FindsExactNamesOnly) {
  struct Case {
    std::string_view name;
    bool found;
  };
  // The name with the embedded NUL needs its `sv` suffix: built from a plain literal, the view
  // would end at the NUL and equal "sdk.ops", which is found.
  const Case cases[] = {
      {"asr.backend", true},          // first of the index
      {"voice.status", true},         // last of the index
      {"sdk.ops", true},
      {"ocr.auto.status", true},
      {"hotword.all", true},          // hidden rows are found; invoke refuses them
      {"dev.recording", true},
      {"", false},
      {"a", false},                   // before the first name
      {"zzz", false},                 // after the last name
      {"sdk.op", false},              // proper prefix of a name
      {"ocr.auto", false},            // prefix that ends before the dot
      {"sdk.ops ", false},            // no trimming
      {" sdk.ops", false},
      {"SDK.OPS", false},             // no case folding
      {"sdk.opt", false},             // sorts between two names
      {"session.stat", false},
      {"sdk.ops\0x"sv, false},        // embedded NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const OpSpec* spec = find_op(c.name);
    ASSERT_EQ(spec != nullptr, c.found);
    if (spec) {
      EXPECT_EQ(spec->name, c.name);
    }
  }
}

TEST(FindOp, FindsEveryRowOfTheTable) {
  for (const auto& row : op_table()) {
    // Comparing addresses also proves the names unique: if two rows shared a name, the lookup
    // could return only one of them and the other row would fail.
    EXPECT_EQ(find_op(row.name), &row) << row.name;
  }
}

TEST(ListOps, ListsVisibleNamesInTableOrder) {
  const auto& names = list_ops();
  std::vector<std::string> expected;
  for (const auto& row : op_table()) {
    if (row.op_class != OpClass::Hidden) expected.emplace_back(row.name);
  }
  EXPECT_EQ(names, expected);
  // 247 rows less 237 listed names leaves ten Hidden ones.
  ASSERT_EQ(names.size(), 237u);
  EXPECT_EQ(names.front(), "sdk.ops");
  // These names are spelled out because the expected list above is built from the table's own
  // classes; a row wrongly changed from Hidden to Public would alter both sides of that comparison
  // alike.
  for (const std::string_view hidden : {"hotword.for_language", "hotword.all", "hotword.export", "mt.set_force_offline",
                                        "dev.recording", "dev.sync_packs"}) {
    EXPECT_EQ(std::ranges::count(names, hidden), 0) << hidden;
  }
  // Internal names and aliases are listed like public ones.
  EXPECT_EQ(std::ranges::count(names, "sdk.set_endpoints"), 1);
  EXPECT_EQ(std::ranges::count(names, "screen.recognize"), 1);
}

}  // namespace
}  // namespace kavrel::ops
