/*
 * Joins recognised screen rows into chat messages, each with its sender. The Assembler first
 * parses all rows, gathering the positions of rows with known tags and the text colours of sender
 * rows, then walks them from first to last. A row with an accepted sender opens a group, and later
 * rows join it while position, size, wrapping and colour fit; whatever does not fit closes it.
 * Rows that belong to no group are left out of the result. finish turns each group into one
 * ChatLine, and assemble_plain uses it alone to join everything without a sender.
 */
#include "engine/ocr/chat/chat_line.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "core/ocr/sender_prefix.h"
#include "core/text/white_space.h"
#include "engine/ocr/chat/chat_chars.h"
#include "engine/ocr/chat/lang_mismatch.h"

namespace kavrel::ocr::chat_line {
namespace {

namespace cc = chat_chars;
using cc::Chars;
using cc::CharsView;

// Minus infinity loses every std::max and makes the test in wrap_fits pass, so an unknown edge
// never rejects a row.
constexpr float kNoEdge = -std::numeric_limits<float>::infinity();

// Beyond ASCII the first numeric character is U+00B2, so the bound only saves lookups; 0xAA in
// is_alnum does the same for letters.
bool is_digit(char32_t c) { return cc::is_ascii_digit(c) || (c > 0xB1 && cc::has_numeric(c)); }
bool is_alnum(char32_t c) { return cc::is_ascii_letter(c) || is_digit(c) || (c >= 0xAA && cc::has_alphabetic(c)); }
// Kana, Han and Thai: scripts without spaces between words, where a row may wrap after nearly any
// character. Hangul is absent because Korean puts spaces between words.
bool is_wide(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x0E00 && c <= 0x0E7F);
}
bool is_colon(char32_t c) { return c == U':' || c == U'\uFF1A'; }
// True for an empty text as well, so a number with nothing after its colon is not taken for a
// sender either.
bool all_digits(CharsView s) { return std::ranges::all_of(s, is_digit); }

CharsView trim_front(CharsView s) {
  while (!s.empty() && cc::is_white(s.front())) s.remove_prefix(1);
  return s;
}
// Byte length of the time stamp that starts a row. Recognition often drops the space after a
// bracketed stamp ("[12:03]Alice: hi"); its closing bracket bounds it, so it stays a stamp when a
// letter follows. An unbracketed stamp glued to a letter ("12:30x") is none.
std::optional<std::size_t> row_stamp_len(std::string_view text) {
  if (const auto stamp = sender_prefix::timestamp_len(text)) return stamp;
  constexpr std::array<std::string_view, 5> kClosers = {"]", ")", "\u3011", "\uFF09", "\uFF3D"};
  constexpr std::size_t kLongestStamp = 32;  // "[12:30:45 PM]" with room for spaces and wide forms
  for (const std::string_view closer : kClosers) {
    const std::size_t at = text.substr(0, kLongestStamp).find(closer);
    if (at == std::string_view::npos) continue;
    const std::size_t end = at + closer.size();
    // Cutting the text at the bracket removes the letter glued to it; the stamp must then fill the
    // whole cut, so a bracket further on in the message does not count.
    if (const auto stamp = sender_prefix::timestamp_len(text.substr(0, end)); stamp && *stamp == end) return end;
  }
  return std::nullopt;
}

CharsView drop_front_while(CharsView s, bool (*pred)(char32_t)) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  return s;
}

// The finite test refuses infinity, which would pass the comparison alone.
bool confident(float confidence, float min_confidence) {
  return std::isfinite(confidence) && confidence >= min_confidence;
}

struct Box {
  float left = 0, right = 0, top = 0, bottom = 0;
  bool valid = false;
  float height() const { return bottom - top; }
  float width() const { return right - left; }
};

// Takes the upright rectangle around the four corners, so slightly turned text works too. A
// missing, non-finite, empty or low-confidence box comes back with valid unset, and its numbers
// must not be used.
Box box_of(const OcrLine& line, float min_confidence) {
  Box b;
  if (!line.bbox) return b;
  const Quad& q = *line.bbox;
  b.left = b.right = q[0].x;
  b.top = b.bottom = q[0].y;
  bool finite = true;
  for (const Point& p : q) {
    finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
    b.left = std::min(b.left, p.x);
    b.right = std::max(b.right, p.x);
    b.top = std::min(b.top, p.y);
    b.bottom = std::max(b.bottom, p.y);
  }
  b.valid = finite && confident(line.confidence, min_confidence) && b.right > b.left && b.bottom > b.top;
  return b;
}

// What one screen row says by itself. Without a sender the message stays empty, and the Assembler
// uses the line's full text instead.
struct Row {
  std::optional<std::string> sender;
  std::string message;
  std::uint64_t tag_hits = 0;
  Box box;
};

// The sender of a row written "<name> message".
void parse_angle_sender(Row& row, CharsView t, std::size_t close) {
  const CharsView name = cc::trim_white(t.substr(1, close - 1));
  const CharsView message = cc::trim_white(drop_front_while(trim_front(t.substr(close + 1)), is_colon));
  if (name.size() > 64 || !std::ranges::any_of(name, is_alnum)) return;
  // Numbers on both sides are more likely a counter or a score than chat.
  if (all_digits(name) && all_digits(message)) return;
  if (message.starts_with(U"//")) return;
  row.sender = cc::to_utf8(name);
  row.message = cc::to_utf8(message);
}

// The sender of a row written "name: message", as the grammar reads the name.
void parse_colon_sender(Row& row, CharsView t, const ChatGrammar& grammar) {
  // The first colon separates, so later ones stay in the message: "Bob: at 10:30" gives "Bob" and
  // "at 10:30".
  const std::size_t colon = std::ranges::find_if(t, is_colon) - t.begin();
  if (colon == t.size()) return;
  const std::string candidate = cc::to_utf8(cc::trim_white(t.substr(0, colon)));
  const CharsView message = cc::trim_white(drop_front_while(t.substr(colon), is_colon));
  auto name = chat_grammar::parse_sender(grammar, candidate);
  if (!name) return;
  const Chars name_chars = cc::to_chars(name->name);
  // Keeps a clock time or score such as "12:30" from becoming sender "12" with message "30".
  if (all_digits(name_chars) && all_digits(message)) return;
  std::string message_text = cc::to_utf8(message);
  // A colon followed by two slashes belongs to a link, whatever its scheme.
  if (message_text.starts_with("//")) return;
  row.sender = std::move(name->name);
  row.message = std::move(message_text);
  row.tag_hits = name->tag_hits;
}

// Cleans the row from the left (bullets and stray colons, time stamp, unpaired opening bracket)
// before it looks for a sender. An uncertain row returns early without one.
Row parse_row(const OcrLine& line, const ChatGrammar& grammar, float min_confidence) {
  Row row;
  row.box = box_of(line, min_confidence);
  if (!confident(line.confidence, min_confidence)) return row;
  const Chars all = cc::to_chars(line.text);
  Chars t(cc::trim_white(drop_front_while(cc::trim_white(all), [](char32_t c) {
    return c == U':' || c == U'\u00B7' || c == U'\u2022' || c == U'\uFF1A';
  })));
  const std::string t_utf8 = cc::to_utf8(t);
  if (const auto stamp = row_stamp_len(t_utf8); stamp && *stamp <= t_utf8.size()) {
    const std::string_view rest = std::string_view(t_utf8).substr(*stamp);
    const Chars rest_chars = cc::to_chars(rest);
    const CharsView trimmed = trim_front(rest_chars);
    // A row holding nothing but a stamp keeps it as its text.
    if (!trimmed.empty()) t = Chars(trimmed);
  }
  constexpr std::u32string_view kOpening = U"<\u00AB\u3008\u2039";
  constexpr std::u32string_view kClosing = U">\u00BB\u3009\u203A";
  // An opening bracket whose partner was lost is dropped if a letter or digit follows, so "<Bob:
  // hi" is read as "Bob: hi".
  if (!t.empty() && kOpening.find(t.front()) != CharsView::npos &&
      CharsView(t).substr(1).find_first_of(kClosing) == CharsView::npos && t.size() > 1 && is_alnum(t[1]))
    t.erase(0, 1);
  // Only the plain pair "<" and ">" leads to the angle form, and a row refused there is not tried
  // as "name: message".
  const std::size_t close = t.starts_with(U'<') ? t.find(U'>', 1) : Chars::npos;
  if (close != Chars::npos)
    parse_angle_sender(row, t, close);
  else
    parse_colon_sender(row, t, grammar);
  return row;
}

bool agree(const Rgb& a, const Rgb& b) {
  const float dr = static_cast<float>(a.r) - static_cast<float>(b.r);
  const float dg = static_cast<float>(a.g) - static_cast<float>(b.g);
  const float db = static_cast<float>(a.b) - static_cast<float>(b.b);
  // Distance in RGB space: white against (230, 230, 230) is about 43 and agrees, against (220,
  // 220, 220) about 61 and does not.
  return std::sqrt(dr * dr + dg * dg + db * db) <= 56.0F;
}

// Recognises rows such as "Note: ...", which start something new and must not be joined to the
// message above.
bool is_label(std::string_view text) {
  const Chars chars = cc::to_chars(text);
  const std::size_t colon = std::ranges::find_if(chars, is_colon) - chars.begin();
  if (colon == chars.size()) return false;
  Chars label(cc::trim_white(CharsView(chars).substr(0, colon)));
  for (char32_t& c : label)
    if (c >= U'A' && c <= U'Z') c += 32;
  constexpr std::array<std::u32string_view, 7> kLabels = {U"note",    U"error",          U"status",        U"warning",
                                                          U"chapter", U"\u63D0\u793A", U"\u6CE8\u610F"};
  return !label.empty() && std::ranges::find(kLabels, CharsView(label)) != kLabels.end();
}

// How far the column of a sender row reaches before the game wraps it: the rightmost end of
// the rows that start under it, leaving out rows that run to the frame's right edge.
float wrap_edge(std::size_t sender_row, const std::vector<Row>& rows, float frame_width) {
  const Box& s = rows[sender_row].box;
  if (!s.valid) return kNoEdge;
  // Rows that reach the frame's edge may be cut off there and say nothing about the wrap. With
  // height 20 and frame width 800, only rows ending before 790 count.
  float edge = s.right < frame_width - 0.5F * s.height() ? s.right : kNoEdge;
  for (const Row& row : rows) {
    const Box& b = row.box;
    if (b.valid && std::abs(b.left - s.left) <= 1.5F * s.height() && b.right < frame_width - 0.5F * b.height())
      edge = std::max(edge, b.right);
  }
  return edge;
}

// Holds the state of one pass over one frame. It keeps references to the lines, the grammar and
// the ink lookup, so these must outlive it, and run moves the result out, so it is called once.
class Assembler {
 public:
  Assembler(std::span<const OcrLine> lines, const ChatGrammar& grammar, const InkLookup& ink_of, float min_confidence,
            float frame_width)
      : lines_(lines), grammar_(grammar), ink_of_(ink_of), min_confidence_(min_confidence), frame_width_(frame_width) {
    rows_.reserve(lines.size());
    for (const OcrLine& line : lines) rows_.push_back(parse_row(line, grammar, min_confidence));
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Row& row = rows_[i];
      if (!row.sender) continue;
      // Anchors and colours are gathered from all rows before run starts, because a row may be
      // judged by a sender further down.
      if (row.tag_hits > 0 && row.box.valid) anchors_.push_back(row.box);
      if (const auto found = ink(i); found && found->tail) sender_inks_.push_back(*found->tail);
    }
  }

  std::vector<ChatLine> run() {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const OcrLine& line = lines_[i];
      if (!confident(line.confidence, min_confidence_)) {
        // An unreadable row ends the message, so that text on either side of the hole is not
        // joined.
        close();
        continue;
      }
      // A sender that does not count falls through, and the row may still continue the open
      // message with its full text.
      if (rows_[i].sender && sender_counts(i)) {
        close();
        open_ = Group{};
        open_->sender = *rows_[i].sender;
        open_->sender_row = i;
        // The piece has the message without the name but keeps the box of the whole row.
        open_->pieces.push_back(OcrLine{rows_[i].message, line.bbox, line.confidence});
        open_->rows.push_back(i);
        open_->edge = wrap_edge(i, rows_, frame_width_);
        continue;
      }
      // Notices are tested first, since one directly below a message could pass every layout test.
      if (chat_grammar::is_system_notice(grammar_, line.text) || !continues(i)) {
        close();
        continue;
      }
      open_->pieces.push_back(line);
      open_->rows.push_back(i);
    }
    close();
    return std::move(out_);
  }

 private:
  // pieces and rows grow together: entry k of rows is the screen row of piece k, and the first
  // entry is the sender's row, whose piece may be blank.
  struct Group {
    std::string sender;
    std::vector<OcrLine> pieces;
    std::vector<std::size_t> rows;
    std::size_t sender_row = 0;
    float edge = kNoEdge;
  };

  std::optional<LineInk> ink(std::size_t row) const { return ink_of_ ? ink_of_(lines_[row]) : std::nullopt; }

  void close() {
    if (!open_) return;
    finish(out_, std::move(open_->pieces), std::move(open_->sender));
    open_.reset();
  }

  bool sender_counts(std::size_t i) const {
    const Row& row = rows_[i];
    // With require_anchor set, a sender without a known tag must start near the left edge of a row
    // that has one. In a frame without such rows, no untagged sender counts.
    if (row.tag_hits > 0 || !grammar_.require_anchor) return true;
    return row.box.valid && std::ranges::any_of(anchors_, [&](const Box& a) {
             return std::abs(row.box.left - a.left) <= 1.5F * a.height();
           });
  }

  bool continues(std::size_t i) const {
    if (!open_ || open_->pieces.empty()) return false;
    const Box& g = rows_[open_->sender_row].box;
    const std::size_t last = open_->rows.back();
    const Box& l = rows_[last].box;
    const Box& r = rows_[i].box;
    // Valid boxes have a positive height, so the ratio below never divides by zero.
    if (!g.valid || !l.valid || !r.valid) return false;
    const float h = l.height();
    if (r.left < g.left - h || r.left > g.right + h) return false;
    const float gap = r.top - l.bottom;
    // For a previous row 20 high, the gap may run from an overlap of 4 to a space of 20, and the
    // new row may be 12 to 32 high.
    if (gap < -0.2F * h || gap > h) return false;
    const float ratio = r.height() / h;
    if (ratio < 0.6F || ratio > 1.6F) return false;
    // When the sender's row holds only the name, the message starts on the next row, and there is
    // no earlier text whose end or colour could be compared.
    const bool empty_sender_row = open_->pieces.size() == 1 && text::is_blank(open_->pieces.front().text);
    if (!empty_sender_row) {
      if (!wrap_fits(i, l, r, h) || !ink_agrees(i, last)) return false;
      if (open_->pieces.size() >= kMaxPieces) return false;
    }
    return !is_label(lines_[i].text);
  }

  // Fails when the previous row ended early enough that this row's first word would have fitted on it.
  bool wrap_fits(std::size_t i, const Box& l, const Box& r, float h) const {
    const Chars text = cc::to_chars(lines_[i].text);
    const CharsView lead = trim_front(text);
    float f = 2.0F;
    if (lead.empty() || !is_wide(lead.front())) {
      // Counts the characters up to the first break, plus one for the space before the word; a
      // wide first character needs just the 2 set above.
      const std::size_t k =
          std::ranges::find_if(lead, [](char32_t c) { return cc::is_white(c) || is_wide(c); }) - lead.begin();
      f = static_cast<float>(std::max<std::size_t>(k, 1) + 1);
    }
    const float c = static_cast<float>(std::max<std::size_t>(text.size(), 1));
    // With an edge at 500, a height of 20 and a row 200 wide with 20 characters starting with
    // "hello", the word needs 10 + 10 * 6 = 70. A previous row ending at 380 left 120, so this row
    // is no continuation; one ending at 440 left 60, so it is.
    return !(open_->edge - l.right > 0.5F * h + (r.width() / c) * f);
  }

  bool ink_agrees(std::size_t i, std::size_t last) const {
    const std::optional<LineInk> before = ink(last);
    std::optional<Rgb> p;
    if (before && before->tail)
      p = before->tail;
    else if (before && open_->pieces.size() > 1)
      p = before->head;
    const std::optional<LineInk> now = ink(i);
    if (p) {
      if (!now) return true;
      if (now->head && !agree(*now->head, *p)) return false;
      return !now->tail || agree(*now->tail, *p);
    }
    // Without a colour from the previous row, the new one must match the message colour of some
    // sender row in the frame. Missing ink never rejects a row.
    if (sender_inks_.empty() || !now) return true;
    return std::ranges::any_of(sender_inks_, [&](const Rgb& s) {
             return (!now->head || agree(s, *now->head)) && (!now->tail || agree(s, *now->tail));
           });
  }

  std::span<const OcrLine> lines_;
  const ChatGrammar& grammar_;
  const InkLookup& ink_of_;
  float min_confidence_ = 0.0F;
  float frame_width_ = 0.0F;
  std::vector<Row> rows_;
  std::vector<Box> anchors_;
  std::vector<Rgb> sender_inks_;
  std::optional<Group> open_;
  std::vector<ChatLine> out_;
};

}  // namespace

void finish(std::vector<ChatLine>& out, std::vector<OcrLine> pieces, std::optional<std::string> sender) {
  // Blank pieces go first, so a sender with no message yields no line at all.
  std::erase_if(pieces, [](const OcrLine& p) { return text::is_blank(p.text); });
  if (pieces.empty()) return;
  ChatLine line;
  line.pieces = std::move(pieces);
  // Text and confidence are derived from the pieces, so this runs after they are in place.
  chat_language::refresh_text(line.pieces, line.text, line.confidence);
  line.sender = std::move(sender);
  out.push_back(std::move(line));
}

std::vector<ChatLine> assemble(std::span<const OcrLine> lines, const ChatGrammar& grammar, const InkLookup& ink_of,
                               float min_confidence, float frame_width) {
  return Assembler(lines, grammar, ink_of, min_confidence, frame_width).run();
}

std::vector<ChatLine> assemble_plain(std::span<const OcrLine> lines) {
  std::vector<ChatLine> out;
  // Applies no confidence limit; blank or empty input gives an empty result.
  finish(out, std::vector<OcrLine>(lines.begin(), lines.end()), std::nullopt);
  return out;
}

}  // namespace kavrel::ocr::chat_line
