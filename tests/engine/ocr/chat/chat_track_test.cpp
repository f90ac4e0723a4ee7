// Which chat lines of a frame were on screen already: frame sequences through one run's history.

#include "engine/ocr/chat/chat_track.h"

#include <gtest/gtest.h>

namespace kavrel::ocr {
namespace {

namespace ct = chat_track;

// Fills pieces from text, one per row, as the tracker compares pieces as well as words:
// "hello\nyou" gives "hello" and "you".
ChatLine said(std::optional<std::string> sender, std::string text) {
  ChatLine l;
  l.sender = std::move(sender);
  l.text = std::move(text);
  for (std::size_t start = 0;;) {
    const std::size_t lf = l.text.find('\n', start);
    // On the last row lf is npos, and substr cuts the huge count down to what is left. The break
    // comes after the push, so even an empty text has one piece.
    l.pieces.push_back(OcrLine{l.text.substr(start, lf - start), std::nullopt, 0.9F});
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return l;
}

TEST(ChatTrack, LookalikeKeys) {
  // Case, accents, spaces and most punctuation go, and characters that OCR confuses fall together:
  // 0 becomes o, 1, I, ! and | become l, 5 s, 8 b and 9 g. Thus "I0l!|" gives "lolll". The digits
  // 2, 3, 4, 6 and 7 stay, and "..." leaves an empty key.
  const std::pair<const char*, std::u32string> cases[] = {
      {"H\u00E9llo, World!", U"helloworldl"},
      {"I0l!|", U"lolll"},
      {"59 8x", U"sgbx"},
      {"2 3 4 6 7", U"23467"},
      {"\u00C5ngstr\u00F6m", U"angstrom"},
      {"\u4F60\u597D!", U"\u4F60\u597Dl"},
      {"...", U""},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(ct::lookalike_key(text), key) << text;
}

TEST(ChatTrack, AlignmentKeepsOrderAndOffsets) {
  auto line = [](std::u32string m) { return TrackedLine{U"s", std::move(m), 1}; };
  const std::vector<TrackedLine> prev{line(U"a"), line(U"b"), line(U"c")};
  const std::vector<TrackedLine> cur{line(U"b"), line(U"x"), line(U"c"), line(U"a")};
  const ct::MatchTest equal = [](const TrackedLine& p, const TrackedLine& c) { return p.message_key == c.message_key; };
  // Pairs are (previous, current) indexes, rising on both sides. Pairing b and c gives two; a
  // moved from first to last, so pairing it would cross both and it is left out.
  EXPECT_EQ(ct::lcs_pairs(prev, cur, 0, 0, equal), (ct::Pairs{{1, 0}, {2, 2}}));
  // The two numbers are added to the indexes, so a slice can be aligned and still give positions
  // in the whole frame: (1, 0) becomes (11, 20).
  EXPECT_EQ(ct::lcs_pairs(prev, cur, 10, 20, equal), (ct::Pairs{{11, 20}, {12, 22}}));
  EXPECT_TRUE(ct::lcs_pairs({}, cur, 0, 0, equal).empty());
  EXPECT_TRUE(ct::lcs_pairs(prev, {}, 0, 0, equal).empty());
}

using Frame = std::vector<ChatLine>;
using Flags = std::vector<bool>;

TEST(ChatTrack, FrameSequences) {
  // Long enough to match by its words alone, even under a misread sender, which makes it an anchor
  // in the gap cases below. The short "gg" needs the same sender.
  const ChatLine long_a = said("Alice", "the enemy team is pushing the middle lane");
  const ChatLine long_b = said("Carol", "somebody please buy a ward for the river");
  const struct {
    const char* name;
    std::vector<Frame> frames;
    // Expected flags of the last frame, one per line; the earlier frames only build up the
    // history.
    Flags last;
  } cases[] = {
      {"the first frame marks nothing", {{said("Bob", "hello")}}, {false}},
      {"a line that moved up, misread",
       {{said("Alice", "hello there"), said("Bob", "Is it 10 already")},
        {said("Bob", "ls it lO already"), said("Dave", "new one")}},
       {true, false}},
      {"the same words from someone else",
       {{said("Alice", "gg")}, {said("Bob", "gg")}},
       {false}},
      {"a long line keeps its match when the sender is misread",
       {{long_a}, {said("Alica", "the enemy team is pushing the middle lane")}},
       {true}},
      {"gg said twice matches one remembered gg",
       {{said("Bob", "gg")}, {said("Bob", "gg"), said("Bob", "gg")}},
       {true, false}},
      {"and both once both were on screen",
       {{said("Bob", "gg")}, {said("Bob", "gg"), said("Bob", "gg")}, {said("Bob", "gg"), said("Bob", "gg")}},
       {true, true}},
      {"a message that shows one more piece is not seen",
       {{said("Alice", "hello there my friend")}, {said("Alice", "hello there my friend\nhow are you")}},
       {false}},
      {"one piece fewer is seen",
       {{said("Alice", "hello there my friend\nhow are you")}, {said("Alice", "hello there my friend")}},
       {true}},
      // Between the anchors, a loose reading is compared only with the remembered lines of the same gap.
      {"loose matches stay inside their gap",
       {{long_a, said("Bob", "the quick brown fox"), long_b, said("Dave", "jumps over the lazy dog")},
        {long_a, said("Dave", "jumps ovar the lazy dag"), long_b, said("Bob", "the quick brawn fax")}},
       {true, false, true, false}},
      {"inside its gap a loose reading matches",
       {{long_a, said("Bob", "the quick brown fox"), long_b}, {long_a, said("Bob", "the quick brawn fax"), long_b}},
       {true, true, true}},
      {"only the last three frames with lines are remembered",
       {{said("Bob", "old line")}, {said("Bob", "one")}, {said("Bob", "two")}, {said("Bob", "three")},
        {said("Bob", "old line")}},
       {false}},
      {"frames without lines are not remembered",
       {{said("Bob", "old line")}, {}, {}, {}, {}, {said("Bob", "old line")}},
       {true}},
  };
  for (const auto& c : cases) {
    ChatHistory history;
    Flags flags;
    // Each frame is judged against the frames before it and then remembered, so their order
    // matters. The flags are overwritten and only the last ones are checked.
    for (const Frame& f : c.frames) flags = history.mark_seen(f);
    EXPECT_EQ(flags, c.last) << c.name;
    EXPECT_LE(history.frames(), ChatHistory::kFrames) << c.name;
  }
}

}  // namespace
}  // namespace kavrel::ocr
