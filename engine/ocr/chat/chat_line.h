#pragma once
// Chat lines: the recognised rows of one frame turned into chat messages, one
// per message, with the sender's name split off and the rows that the game
// wrapped over several screen lines joined again.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ocr/ocr_line.h"
#include "engine/ocr/chat/chat_grammar.h"
#include "engine/ocr/measure/line_ink.h"

namespace kavrel::ocr {

// One chat message read from the screen.
struct ChatLine {
  // The sender row with only its message as text, then the continuation rows with their whole
  // recognised text; every piece keeps its row's box and confidence.
  std::vector<OcrLine> pieces;
  std::string text;        // the pieces' texts joined with line feeds
  float confidence = 0.0F;  // the pieces' mean confidence
  std::optional<std::string> sender;
};

// The ink of a recognised row, or nothing (a row without a box has none).
using InkLookup = std::function<std::optional<LineInk>(const OcrLine&)>;

namespace chat_line {

// Rows that follow each other more than this many times count as one message no longer.
inline constexpr std::size_t kMaxPieces = 20;

// The chat lines of a frame in the order of their first rows. A row that neither starts a
// message nor continues the open one belongs to no chat line; rows below `min_confidence`
// (or not finite) end the open message and are left out.
std::vector<ChatLine> assemble(std::span<const OcrLine> lines, const ChatGrammar& grammar, const InkLookup& ink_of,
                               float min_confidence, float frame_width);

// Every line whose text is not blank, as one chat line without sender; none without such a line.
std::vector<ChatLine> assemble_plain(std::span<const OcrLine> lines);

// Closes a group: drops the pieces whose text is blank and, when any remain, appends their
// chat line to `out`.
void finish(std::vector<ChatLine>& out, std::vector<OcrLine> pieces, std::optional<std::string> sender);

}  // namespace chat_line
}  // namespace kavrel::ocr
