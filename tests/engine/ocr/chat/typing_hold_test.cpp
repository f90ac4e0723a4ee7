// The typing hold: growing lines are held until they stop growing or time out, then shown once.

#include "engine/ocr/chat/typing_hold.h"

#include <gtest/gtest.h>

#include "engine/ocr/chat/chat_chars.h"
#include "engine/ocr/chat/chat_grammar.h"
#include "engine/ocr/chat/chat_line.h"
#include "engine/ocr/chat/line_delta.h"

namespace kavrel::ocr {
namespace {

using namespace std::chrono_literals;
// One hour past the clock's zero, so a case can step back to t0 - 1s and still have a positive
// time point.
const TypingClock::time_point t0 = TypingClock::time_point{} + 1h;

// The key in chars is derived from the text, so a piece made of punctuation alone, such as "!!!",
// has an empty key. The engine, version and 12 ms are fixed values that a test can look for after
// a release.
TypingPiece piece(std::string text, bool is_new = true) {
  TypingPiece p;
  // The key is taken before the text is moved away below; in the other order it would be built
  // from a moved-from string.
  p.chars = chat_grammar::alnum_key(text);
  p.text = std::move(text);
  p.confidence = 0.9F;
  p.engine = "paddle";
  p.model_version = "v4";
  p.elapsed_ms = 12;
  p.is_new = is_new;
  return p;
}

HeldLine held(std::string text, TypingClock::time_point since) { return HeldLine{piece(std::move(text)), since}; }

// The order of the lines is kept, so comparing the result checks the sequence as well as the
// content.
template <class Line>
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(l.text);
  return out;
}

using Texts = std::vector<std::string>;

// The rule depends on how much longer the current key is. With one more character, only the last
// earlier character may differ: "hell" to "helxo" agrees on "hel" and passes, while "hxllo"
// differs at the second character and fails. With more growth, one misread letter passes (room to
// roon), but 12 turning into 13 or 1 does not. An equal length or an empty side is no extension.
TEST(TypingHold, Extends) {
  const struct {
    std::u32string earlier, current;
    bool extends;
  } cases[] = {
      {U"he", U"hel", true},
      {U"he", U"ha", false},
      {U"he", U"hex", true},
      {U"abc", U"abd", false},
      // One character longer: the last earlier character may have changed.
      {U"hell", U"helxo", true},
      {U"hell", U"hxllo", false},
      // Longer: a small misreading is allowed, the digits must stay.
      {U"room12ok", U"room12okplease", true},
      {U"room12ok", U"roon12okplease", true},
      {U"room12ok", U"room13okplease", false},
      {U"room12ok", U"room1okplease", false},
      {U"", U"abc", false},
      {U"abc", U"", false},
      {U"abc", U"abc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(typing_hold::extends(c.earlier, c.current), c.extends)
        << chat_chars::to_utf8(c.earlier) << " -> " << chat_chars::to_utf8(c.current);
}

// Each case sets the hold's state by hand, runs one step and checks the places where a piece can
// end up: released, show, old, or still held afterwards.
TEST(TypingHold, OneFrame) {
  const struct {
    const char* name;
    std::vector<HeldLine> held;
    // Both previous and history contain alphanumeric keys rather than display text, so "hello
    // world" would stand here as helloworld.
    std::vector<std::u32string> previous;
    std::vector<std::u32string> history;
    // Tells the step that the frame before held something; this alone is enough to hold an
    // unrelated new line, as one case shows with nothing else set.
    bool any_hold;
    std::vector<TypingPiece> pieces;
    TypingClock::time_point now;
    // One line can appear in two lists: "hello world" that stopped growing is released from the
    // hold and is also reported as old, because the current frame still shows it.
    Texts released, show, old, still_held;
  } cases[] = {
      {"a fresh run shows new lines at once",
       {}, {}, {}, false,
       {piece("hello"), piece("old news", false)}, t0,
       {}, {"hello"}, {"old news"}, {}},
      {"a held line that grows stays held",
       {held("hello", t0)}, {}, {}, true,
       {piece("hello wor")}, t0 + 1s,
       {}, {}, {}, {"hello wor"}},
      {"a held line that stops growing is released",
       {held("hello world", t0)}, {}, {}, true,
       {piece("hello world", false)}, t0 + 1s,
       {"hello world"}, {}, {"hello world"}, {}},
      {"digits that change end the hold",
       {held("room 12", t0)}, {}, {}, true,
       {piece("room 13 please")}, t0 + 1s,
       {"room 12"}, {}, {}, {"room 13 please"}},
      {"a new line that extends the last frame's text is held",
       {}, {U"hel"}, {}, false,
       {piece("hell")}, t0,
       {}, {}, {}, {"hell"}},
      {"a new line is held while the last frame held something",
       {}, {}, {}, true,
       {piece("unrelated")}, t0,
       {}, {}, {}, {"unrelated"}},
      {"a new line is held while another line grows",
       {held("typing", t0)}, {}, {}, false,
       {piece("typing more"), piece("unrelated")}, t0 + 1s,
       {}, {}, {}, {"typing more", "unrelated"}},
      {"a line held for four seconds is shown though it grows",
       {held("hello", t0)}, {}, {}, true,
       {piece("hello wor")}, t0 + 4s,
       {}, {"hello wor"}, {}, {}},
      {"a clock earlier than the hold keeps it",
       {held("hello", t0)}, {}, {}, true,
       {piece("hello wor")}, t0 - 1s,
       {}, {}, {}, {"hello wor"}},
      {"an old line that grows past a released text is held",
       {}, {}, {U"hel"}, false,
       {piece("hello", false)}, t0,
       {}, {}, {}, {"hello"}},
      {"a shorter copy of a released text is not held",
       {}, {}, {U"h", U"helloworld"}, false,
       {piece("hello", false)}, t0,
       {}, {}, {"hello"}, {}},
      {"empty text is never held",
       {}, {U"abc"}, {U"abc"}, false,
       {piece("!!!"), piece("...", false)}, t0,
       {}, {"!!!"}, {"..."}, {}},
  };
  for (const auto& c : cases) {
    TypingHold hold;
    hold.held = c.held;
    hold.previous = c.previous;
    hold.history.assign(c.history.begin(), c.history.end());
    hold.any_hold = c.any_hold;
    const TypingStep step = hold.step(c.pieces, c.now);
    // The full lists are compared, so a piece that lands in the wrong list fails twice, once where
    // it is missing and once where it is extra.
    EXPECT_EQ(texts(step.released), c.released) << c.name;
    EXPECT_EQ(texts(step.show), c.show) << c.name;
    EXPECT_EQ(texts(step.old), c.old) << c.name;
    Texts still;
    for (const HeldLine& h : hold.held) still.push_back(h.piece.text);
    EXPECT_EQ(still, c.still_held) << c.name;
  }
}

// Growth replaces the held piece but not its start time. If the start moved with each reading, a
// line that keeps growing would never reach the four-second limit.
TEST(TypingHold, AContinuedLineKeepsItsFirstStartAndTheFrameItWasReadIn) {
  TypingHold hold;
  hold.held = {held("hello", t0)};
  TypingPiece next = piece("hello w");
  // Differs from the 12 ms that piece() sets, so the release below shows which frame's figures
  // were kept.
  next.elapsed_ms = 40;
  hold.step({next}, t0 + 3s);
  ASSERT_EQ(hold.held.size(), 1U);
  EXPECT_EQ(hold.held[0].held_since, t0);
  // An empty frame at 3.5 s is still under the four-second limit, so the line is released because
  // it is gone from the screen and not because of its age.
  const TypingStep step = hold.step({}, t0 + 3500ms);
  ASSERT_EQ(step.released.size(), 1U);
  EXPECT_EQ(step.released[0].text, "hello w");
  EXPECT_EQ(step.released[0].elapsed_ms, 40U);
  EXPECT_EQ(step.released[0].engine, "paddle");
  // A release also enters the line's key into the history, which later steps compare against.
  EXPECT_EQ(hold.history.back(), U"hellow");
  EXPECT_FALSE(hold.any_hold);
}

// One more than fits is remembered: keys line0 to line32 are 33 entries, so line0 is dropped from
// the front and the newest stays at the back.
TEST(TypingHold, HistoryKeepsTheLast32) {
  TypingHold hold;
  for (int i = 0; i < 33; ++i) hold.remember(chat_grammar::alnum_key("line " + std::to_string(i)));
  ASSERT_EQ(hold.history.size(), TypingHold::kHistory);
  EXPECT_EQ(hold.history.front(), U"line1");
  EXPECT_EQ(hold.history.back(), U"line32");
}

// Taking everything out also clears any_hold and adds the keys to the history in the order held,
// so the hold is left as after an ordinary release.
TEST(TypingHold, FlushReleasesEverythingHeld) {
  TypingHold hold;
  hold.held = {held("one", t0), held("two", t0)};
  hold.any_hold = true;
  EXPECT_EQ(texts(hold.take_all()), (Texts{"one", "two"}));
  EXPECT_TRUE(hold.held.empty());
  EXPECT_FALSE(hold.any_hold);
  EXPECT_EQ(hold.history, (std::deque<std::u32string>{U"one", U"two"}));
}

// Screen text read frame by frame while a player types a line: every frame goes through the
// plain chat line, the line store's delta and the hold, as the frame processing does.
struct ScreenRun {
  ChatLineStore store;
  TypingHold hold;
  Texts published;  // released lines first, then lines shown, frame by frame
  // Counts the frames that ended with at least one line held, not the number of held lines.
  int held_frames = 0;

  void frame(const Texts& rows, TypingClock::time_point now) {
    std::vector<OcrLine> lines;
    for (const std::string& r : rows) lines.push_back(OcrLine{r, std::nullopt, 0.9F});
    std::vector<TypingPiece> pieces;
    for (const ChatLine& chat : chat_line::assemble_plain(lines)) {
      const std::string delta = store.delta_without_sender(chat.text);
      const auto fresh = chat_chars::split_lines(delta);
      for (const OcrLine& p : chat.pieces) {
        TypingPiece tp = piece(p.text, false);
        // A piece is new when its whole text, with whitespace collapsed, stands as a line of its
        // own in the store's delta.
        tp.is_new = std::ranges::find(fresh, chat_chars::collapse_white(p.text)) != fresh.end();
        pieces.push_back(std::move(tp));
      }
    }
    // The hold runs after all pieces of the frame are collected, since one growing line affects
    // how the other new lines are treated.
    const TypingStep step = hold.step(std::move(pieces), now);
    for (const auto& l : step.released) published.push_back(l.text);
    for (const auto& l : step.show) published.push_back(l.text);
    held_frames += hold.held.empty() ? 0 : 1;
  }
};

// At 500 ms a frame, "h" is shown at once because nothing earlier leads up to it. "he", "hel",
// "hello" and the first "hello there" are held, which makes the four held frames. The second
// "hello there" has not grown and is released, and the last two publish nothing.
TEST(TypingHold, ATypedLineIsHeldAndShownOnce) {
  ScreenRun run;
  const Texts frames[] = {{"Welcome"},        {"Welcome", "h"},     {"Welcome", "he"},
                          {"Welcome", "hel"}, {"Welcome", "hello"}, {"Welcome", "hello there"},
                          {"Welcome", "hello there"}, {"Welcome", "hello there"}, {"Welcome", "hello there"}};
  TypingClock::time_point now = t0;
  for (const Texts& f : frames) {
    run.frame(f, now);
    now += 500ms;
  }
  EXPECT_EQ(run.published, (Texts{"Welcome", "h", "hello there"}));
  EXPECT_EQ(run.held_frames, 4);
}

// Frame i shows i + 1 letters. The hold starts at frame 1 (0.5 s) and reaches four seconds at
// frame 9 (4.5 s), whose text has ten letters, nine more than the first reading. Four more frames
// follow, so the number of published lines is only checked from below.
TEST(TypingHold, ALineThatNeverStopsGrowingIsShownAfterFourSeconds) {
  ScreenRun run;
  std::string typed = "a";
  TypingClock::time_point now = t0;
  for (int i = 0; i < 14; ++i) {
    run.frame({"status: " + typed}, now);
    typed += static_cast<char>('a' + i % 26);
    now += 500ms;
  }
  // The first reading is shown at once, the growing line once after four seconds of holding.
  ASSERT_GE(run.published.size(), 2U);
  EXPECT_EQ(run.published[0], "status: a");
  EXPECT_EQ(run.published[1].size(), std::string("status: a").size() + 9);
}

}  // namespace
}  // namespace kavrel::ocr
