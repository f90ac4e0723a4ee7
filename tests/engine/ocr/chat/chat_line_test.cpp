// Chat lines of one frame: senders split off the rows, wrapped rows joined to their message, rows
// that belong to no message left out.

#include "engine/ocr/chat/chat_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace kavrel::ocr {
namespace {

constexpr float kFrameWidth = 800.0F;
constexpr float kMinConfidence = 0.5F;

OcrLine row(std::string text, float left, float top, float right, float height = 20.0F, float confidence = 0.9F) {
  return OcrLine{std::move(text), Quad{Point{left, top}, Point{right, top}, Point{right, top + height},
                                      Point{left, top + height}},
                 confidence};
}

// A row on line `n` of a chat column at the left edge, 20 pixels high, 22 apart.
OcrLine at(int n, std::string text, float right = 400.0F) { return row(std::move(text), 10, 22.0F * n, right); }

struct Said {
  std::optional<std::string> sender;
  std::string text;
  bool operator==(const Said&) const = default;
};

void PrintTo(const Said& s, std::ostream* os) { *os << (s.sender ? *s.sender : "(none)") << ": '" << s.text << "'"; }

std::vector<Said> said(const std::vector<ChatLine>& lines) {
  std::vector<Said> out;
  for (const ChatLine& l : lines) out.push_back({l.sender, l.text});
  return out;
}

std::vector<Said> assembled(const std::vector<OcrLine>& rows, const ChatGrammar& grammar = *chat_grammar::generic(),
                            const InkLookup& ink = {}) {
  return said(chat_line::assemble(rows, grammar, ink, kMinConfidence, kFrameWidth));
}

bool same_box(const std::optional<Quad>& a, const std::optional<Quad>& b) {
  if (!a || !b) return !a && !b;
  for (std::size_t i = 0; i < 4; ++i)
    if ((*a)[i].x != (*b)[i].x || (*a)[i].y != (*b)[i].y) return false;
  return true;
}

SharedChatGrammar grammar_of(bool require_anchor, std::vector<std::string> channel_tags,
                             std::vector<std::string> system = {}) {
  ChatProfile p;
  p.require_anchor = require_anchor;
  p.channel_tags = std::move(channel_tags);
  p.system = std::move(system);
  auto g = chat_grammar::check_profile(std::move(p));
  EXPECT_TRUE(g) << (g ? "" : g.error());
  return g ? *g : chat_grammar::generic();
}

TEST(ChatLine, SenderOfOneRow) {
  const struct {
    std::string row;
    std::vector<Said> lines;
  } cases[] = {
      {"Alice: hello there", {{"Alice", "hello there"}}},
      {"Alice\uFF1A\uFF1A  hello", {{"Alice", "hello"}}},
      {" \u2022:\u00B7 Alice: hi", {{"Alice", "hi"}}},
      // The time stamp goes first, then the bracketed name.
      {"[12:30] <Alice> hello there", {{"Alice", "hello there"}}},
      {"12:30 <Alice>: hello", {{"Alice", "hello"}}},
      // Recognition drops the space after a bracketed stamp; the bracket still ends it.
      {"[12:03]Alice: hi", {{"Alice", "hi"}}},
      {"[12:03]\u5C0F\u660E\uFF1A\u4ECA\u665A", {{"\u5C0F\u660E", "\u4ECA\u665A"}}},
      {"\uFF0812\uFF1A30\uFF09Alice: hi", {{"Alice", "hi"}}},
      {"[9:30 PM]Bob: ok", {{"Bob", "ok"}}},
      {"<Alice>", {}},
      // A name of digits needs a message that is not digits only.
      {"<123> 456", {}},
      {"<123> hello", {{"123", "hello"}}},
      {"123: 456", {}},
      {"123: gg", {{"123", "gg"}}},
      // An opening mark without its closing one is not part of the name.
      {"\u00ABAlice: hi", {{"Alice", "hi"}}},
      {"<Alice: hi", {{"Alice", "hi"}}},
      // Commands typed into chat are nobody's message.
      {"Alice: //ping", {}},
      {"<Alice> //ping", {}},
      {"<   > hi", {}},
      {"<" + std::string(65, 'a') + "> hi", {}},
      {"Alice:", {}},
      {"no sender here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(assembled({at(0, c.row)}), c.lines) << c.row;
}

TEST(ChatLine, RowsOfOneMessage) {
  const auto notices = grammar_of(false, {}, {"{text} has joined the game."});
  const struct {
    const char* name;
    std::vector<OcrLine> rows;
    std::vector<Said> lines;
    const ChatGrammar* grammar = nullptr;
  } cases[] = {
      {"wrapped rows join",
       {at(0, "Alice: the first part of a message that", 780), at(1, "goes on here"), at(2, "Bob: hi")},
       {{"Alice", "the first part of a message that\ngoes on here"}, {"Bob", "hi"}}},
      {"rows before the first sender are dropped",
       {at(0, "scrolled off"), at(1, "Alice: hi", 400), at(2, "and more")},
       {{"Alice", "hi\nand more"}}},
      {"a name alone, its message on the row below",
       {at(0, "Alice:", 60), at(1, "hello everyone")},
       {{"Alice", "hello everyone"}}},
      {"a label row ends the message",
       {at(0, "Alice: hi there", 400), at(1, "Note: the server restarts soon"), at(2, "more")},
       {{"Alice", "hi there"}}},
      {"a low-confidence row ends the message",
       {at(0, "Alice: one", 400), at(1, "two"), row("three", 10, 44, 400, 20, 0.2F), at(3, "four")},
       {{"Alice", "one\ntwo"}}},
      {"a NaN confidence ends it too",
       {at(0, "Alice: one", 400), row("two", 10, 22, 400, 20, std::numeric_limits<float>::quiet_NaN())},
       {{"Alice", "one"}}},
      {"a system notice ends the message",
       {at(0, "Alice: one", 400), at(1, "Bob has joined the game."), at(2, "two")},
       {{"Alice", "one"}},
       notices.get()},
      {"a row far to the right is another column",
       {at(0, "Alice: one", 400), row("two", 600, 22, 700)},
       {{"Alice", "one"}}},
      {"a row far below is not the next row",
       {at(0, "Alice: one", 400), row("two", 10, 80, 400)},
       {{"Alice", "one"}}},
      {"a row of another height is not a wrapped row",
       {at(0, "Alice: one", 400), row("two", 10, 22, 400, 40)},
       {{"Alice", "one"}}},
      // The column reaches x=780 (Bob's row); Alice's row ended at 100, where "wrapped" would have fitted.
      {"a row after one that ended early is not wrapped",
       {at(0, "Bob: a long row that reaches the wrap edge", 780), at(1, "Alice: short", 100), at(2, "wrapped")},
       {{"Bob", "a long row that reaches the wrap edge"}, {"Alice", "short"}}},
      // Rows reaching the frame's right edge do not set the wrap edge.
      {"rows cut by the frame's edge do not set the edge",
       {at(0, "Bob: a long row cut by the frame edge", 799), at(1, "Alice: short", 100), at(2, "wrapped")},
       {{"Bob", "a long row cut by the frame edge"}, {"Alice", "short\nwrapped"}}},
      {"screen text without senders is not chat",
       {at(0, "just some text"), at(1, "and more")},
       {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(assembled(c.rows, c.grammar ? *c.grammar : *chat_grammar::generic()), c.lines) << c.name;
}

TEST(ChatLine, TwentyRowsAtMost) {
  std::vector<OcrLine> rows{at(0, "Alice: row 0", 790)};
  for (int i = 1; i <= 21; ++i) rows.push_back(at(i, "row " + std::to_string(i), 790));
  rows.push_back(at(22, "Bob: hi"));
  const auto lines = chat_line::assemble(rows, *chat_grammar::generic(), {}, kMinConfidence, kFrameWidth);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].pieces.size(), chat_line::kMaxPieces);
  EXPECT_EQ(lines[0].pieces.back().text, "row 19");
  EXPECT_EQ(lines[1].sender, "Bob");
}

TEST(ChatLine, PiecesKeepTheirRowsBoxesAndConfidences) {
  const OcrLine first = row("Alice: hi", 10, 0, 400, 20, 0.8F);
  const OcrLine second = row("there", 10, 22, 300, 20, 0.6F);
  const auto lines = chat_line::assemble(std::vector{first, second}, *chat_grammar::generic(), {}, kMinConfidence,
                                         kFrameWidth);
  ASSERT_EQ(lines.size(), 1U);
  const ChatLine& l = lines[0];
  ASSERT_EQ(l.pieces.size(), 2U);
  EXPECT_EQ(l.pieces[0].text, "hi");
  EXPECT_TRUE(same_box(l.pieces[0].bbox, first.bbox));
  EXPECT_EQ(l.pieces[1].text, second.text);
  EXPECT_TRUE(same_box(l.pieces[1].bbox, second.bbox));
  EXPECT_EQ(l.pieces[1].confidence, second.confidence);
  EXPECT_FLOAT_EQ(l.confidence, 0.7F);
}

TEST(ChatLine, UntaggedSendersNeedAnAnchorWhenTheGameSaysSo) {
  const auto anchored = grammar_of(true, {"Team"});
  const auto loose = grammar_of(false, {"Team"});
  const std::vector<OcrLine> rows{row("[Team] Alice: hi", 10, 0, 300), row("Bob: hey", 30, 100, 300),
                                  row("Carol: yo", 200, 200, 400)};
  EXPECT_EQ(assembled(rows, *anchored), (std::vector<Said>{{"Alice", "hi"}, {"Bob", "hey"}}));
  EXPECT_EQ(assembled(rows, *loose), (std::vector<Said>{{"Alice", "hi"}, {"Bob", "hey"}, {"Carol", "yo"}}));
  // Without any tagged row nothing anchors an untagged name.
  EXPECT_EQ(assembled({rows[1], rows[2]}, *anchored), std::vector<Said>{});
}

TEST(ChatLine, WrappedRowsKeepTheMessageInk) {
  const Rgb orange{240, 150, 30};
  const Rgb white{235, 235, 235};
  const Rgb blue{60, 90, 240};
  const OcrLine sender_row = at(0, "Alice: a message long enough to wrap", 790);
  const struct {
    const char* name;
    std::optional<LineInk> sender, next;
    bool joined;
  } cases[] = {
      {"message ink on both rows", LineInk{orange, white}, LineInk{white, white}, true},
      {"the sender's colour on the next row", LineInk{orange, white}, LineInk{orange, orange}, false},
      {"a next row with only a head in the message ink", LineInk{orange, white}, LineInk{white, std::nullopt}, true},
      {"a next row whose tail changes colour", LineInk{orange, white}, LineInk{white, blue}, false},
      {"nothing measured on the next row", LineInk{orange, white}, std::nullopt, true},
      // Without the previous row's ink the next row must look like some sender's message.
      {"sender row unmeasured, next in a sender ink", std::nullopt, LineInk{white, white}, true},
      {"sender row without tail, next row in no sender's ink", LineInk{orange, std::nullopt}, LineInk{blue, blue}, false},
      {"sender row without tail, next row in a sender's ink", LineInk{orange, std::nullopt}, LineInk{white, white}, true},
  };
  for (const auto& c : cases) {
    const OcrLine next = at(1, "and wraps here");
    // Another message whose tail is white gives the frame a sender ink.
    const OcrLine other = at(3, "Bob: ok", 100);
    const InkLookup ink = [&](const OcrLine& l) -> std::optional<LineInk> {
      if (same_box(l.bbox, sender_row.bbox)) return c.sender;
      if (same_box(l.bbox, next.bbox)) return c.next;
      return LineInk{orange, white};
    };
    const auto lines = assembled({sender_row, next, other}, *chat_grammar::generic(), ink);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines[0].text.find("wraps here") != std::string::npos, c.joined) << c.name;
  }
}

TEST(ChatLine, WithoutPreviousInkTheRowMatchesSomeSendersTail) {
  const Rgb white{235, 235, 235};
  const Rgb blue{60, 90, 240};
  const OcrLine alice = at(0, "Alice: a message long enough to wrap", 790);
  const OcrLine next = at(1, "and wraps here");
  const OcrLine bob = at(3, "Bob: ok", 100);
  for (const Rgb next_ink : {white, blue}) {
    const InkLookup ink = [&](const OcrLine& l) -> std::optional<LineInk> {
      if (same_box(l.bbox, alice.bbox)) return std::nullopt;
      if (same_box(l.bbox, next.bbox)) return LineInk{next_ink, next_ink};
      return LineInk{std::nullopt, white};
    };
    EXPECT_EQ(assembled({alice, next, bob}, *chat_grammar::generic(), ink).front().text.find("wraps") !=
                  std::string::npos,
              next_ink == white);
  }
}

TEST(ChatLine, ScreenTextIsOnePlainLine) {
  const std::vector<OcrLine> rows{at(0, "first"), at(1, " \t "), at(2, "second")};
  const auto lines = chat_line::assemble_plain(rows);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].text, "first\nsecond");
  EXPECT_EQ(lines[0].pieces.size(), 2U);
  EXPECT_FALSE(lines[0].sender);
  EXPECT_TRUE(chat_line::assemble_plain(std::vector{at(0, "  ")}).empty());
  EXPECT_TRUE(chat_line::assemble_plain({}).empty());
}

}  // namespace
}  // namespace kavrel::ocr
