// The engine's reads of the rendered chat set (this build's PP-OCRv6 small models)
// against the Node OCR peer's reads of the same pictures (the PP-OCRv4 models of
// its package), one thread each: the character error rate of each layout must be
// at least as good as the peer's.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tests/support/chat_screens/screen_reader.h"
#include "tests/support/chat_screens/cer.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/chat_screens/node_peer.h"
#include "tests/support/common/temp_dir.h"

namespace {

namespace cs = kavrel::testing::chat_screens;

// Both sides are measured against the same drawn rows, and their errors are added up screen by
// screen. The rate is taken from the sums, so a screen with much text weighs more than one with
// little.
struct LayoutErrors {
  cs::CharErrors ours;
  cs::CharErrors peer;
  int screens = 0;
};

TEST(OcrComparison, EachLayoutReadsAtLeastAsWellAsTheNodePeer) {
  const auto peer = cs::NodePeer::installed();
  ASSERT_EQ(peer.missing(), "") << "scripts/bootstrap installs the peer";
  auto dir = kavrel::testing::TempDir::create("kavrel-ocr-compare-");
  ASSERT_TRUE(dir);
  auto drawn = cs::render_all(cs::chat_set(), dir->path());
  ASSERT_TRUE(drawn) << drawn.error();

  // The peer gets all pictures in one call, so its answers are looked up by PNG path further down
  // instead of by position.
  std::vector<std::filesystem::path> pngs;
  for (const auto& r : *drawn) pngs.push_back(r.png);
  auto peer_reads = peer.read(pngs, 1);
  ASSERT_TRUE(peer_reads) << peer_reads.error();

  auto reader = kavrel::testing::ScreenReader::open();
  ASSERT_TRUE(reader) << reader.error();

  std::map<std::string, LayoutErrors> table;
  for (const auto& r : *drawn) {
    std::vector<std::string> expected;
    for (const auto& row : r.screen.rows) expected.push_back(row.text());

    auto ours = reader->read(r);
    ASSERT_TRUE(ours) << r.screen.name << ": " << ours.error();
    std::vector<std::string> theirs;
    // A picture the peer gave no entry for makes at() throw and fails the test. It is not counted
    // as an empty read, which would flatter our side.
    for (const auto& l : peer_reads->at(r.png)) theirs.push_back(l.text);

    auto& row = table[r.screen.layout];
    const auto our_errors = cs::line_errors(expected, *ours);
    const auto peer_errors = cs::line_errors(expected, theirs);
    row.ours += our_errors;
    row.peer += peer_errors;
    ++row.screens;
    // A single screen may read worse than the peer's without failing the test. Its lines are only
    // printed, to explain a layout that fails below.
    if (our_errors.edits > peer_errors.edits) {
      std::string read;
      for (const auto& l : *ours) read += "\n  ours: " + l;
      for (const auto& l : theirs) read += "\n  peer: " + l;
      std::printf("%s: ours %zu edits, peer %zu%s\n", r.screen.name.c_str(), our_errors.edits, peer_errors.edits,
                  read.c_str());
    }
  }

  std::printf("| layout | screens | chars | CER ours | CER peer |\n|---|---|---|---|---|\n");
  LayoutErrors all;
  // The map is sorted by layout name, so the table has the same row order on each run.
  for (const auto& [layout, e] : table) {
    std::printf("| %s | %d | %zu | %.4f | %.4f |\n", layout.c_str(), e.screens, e.ours.chars, e.ours.rate(),
                e.peer.rate());
    all.ours += e.ours;
    all.peer += e.peer;
    all.screens += e.screens;
    // Edits can stand in for rates here: both sides share the same expected text and so the same
    // character count.
    EXPECT_LE(e.ours.edits, e.peer.edits) << layout;
  }
  std::printf("| all | %d | %zu | %.4f | %.4f |\n", all.screens, all.ours.chars, all.ours.rate(), all.peer.rate());
  // This follows when each layout passes.
  EXPECT_LE(all.ours.edits, all.peer.edits);
}

}  // namespace
