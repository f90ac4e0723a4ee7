/*
 * Names a text's likely language from its scripts, cuts the text into chunks, translates a chunk
 * through the cloud client and settles the source language afterwards. Cutting works on decoded
 * code points and returns to UTF-8 only when a chunk is closed, so no cut can fall inside a
 * character's bytes. A failed translation comes back as a normal result carrying the chunk's own
 * text, so callers must look at `translated` before they treat the text as a translation. Settling
 * the source changes the pipeline record in place and needs its translation and status already
 * filled in.
 */
#include "engine/ocr/translate/translate.h"

#include <algorithm>
#include <string>
#include <utility>

#include <unicode/uchar.h>

#include "core/lang/language_codes.h"
#include "core/text/repeated_phrase.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/ocr/chat/lang_mismatch.h"
#include "engine/ocr/state/pipeline_result.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::ocr::translate {

namespace {

using text::scalars_of;
using text::utf8_of;

// The result is a view into the caller's characters and lives only as long as they do. For all
// white space the first loop ends at `e`, and the result is empty.
std::u32string_view trimmed(std::u32string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && text::is_white_space(s[b])) ++b;
  while (e > b && text::is_white_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool is_break_char(char32_t c) {
  switch (c) {
    case U'\t': case U' ': case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case U'\uFF01': case U'\uFF0C': case U'\uFF1A': case U'\uFF1B': case U'\uFF1F': case U'\u3001': case U'\u3002':
      return true;
    default: return false;
  }
}

// The pieces of one trimmed line: itself when it fits, else cut as described in the header.
std::vector<std::u32string_view> pieces_of(std::u32string_view line, std::size_t limit) {
  std::vector<std::u32string_view> out;
  if (line.size() <= limit) {
    out.push_back(line);
    return out;
  }
  const std::size_t half = limit / 2;
  std::size_t t = 0;
  while (t < line.size()) {
    std::size_t u = std::min(t + limit, line.size());
    if (t + limit < line.size()) {
      // Searches backwards for the last break character in the window's second half. With limit 16
      // and t 0, p runs from 15 down to 8; a space at 10 sets u to 11, and with no break u stays
      // 16. As u always ends up past t, the outer loop moves on.
      for (std::size_t p = u; p-- > t + half;) {
        if (is_break_char(line[p])) {
          u = p + 1;
          break;
        }
      }
    }
    const auto piece = trimmed(line.substr(t, u - t));
    // A long run of spaces inside the line can fill a whole window and trim to nothing; such a
    // piece is dropped.
    if (!piece.empty()) out.push_back(piece);
    t = u;
  }
  return out;
}

}  // namespace

std::string script_histogram(std::string_view text) {
  std::size_t han = 0, kana = 0, hangul = 0, latin_ext = 0, ascii = 0, other = 0;
  for (const char32_t c : scalars_of(text)) {
    // Han outside these two ranges, such as U+20000, isn't counted as Han but falls through to the
    // alphabetic test and counts as `other`.
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) {
      ++han;
    } else if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0xFF66 && c <= 0xFF9D)) {
      ++kana;
    } else if (c >= 0xAC00 && c <= 0xD7AF) {
      ++hangul;
    } else if (c >= 0x00C0 && c <= 0x024F) {
      ++latin_ext;
    } else if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) {
      ++ascii;
    } else if (c >= 0x00AA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) {
      ++other;
    }
  }
  // Kana is tested first because Japanese text also holds Han: one kana among many Han still gives
  // "ja". The comparisons are strict, so a tie goes on to the next test: "OK你好" has two of each
  // and ends as "en".
  if (kana > 0) return "ja";
  if (hangul > han && hangul > ascii) return "ko";
  if (han > ascii) return "zh";
  if (latin_ext > 0 || other > 0) return "auto";
  return "en";
}

std::vector<TextChunk> split_into_chunks(std::string_view text, std::size_t limit) {
  // The floor also keeps half a window at 8 or more in pieces_of.
  limit = std::max<std::size_t>(limit, 16);
  std::vector<TextChunk> out;
  std::u32string current;
  const auto flush = [&] {
    if (current.empty()) return;
    out.push_back({TextChunk::Kind::Text, utf8_of(current)});
    current.clear();
  };
  const std::u32string all = scalars_of(text);
  std::u32string_view rest = all;
  while (true) {
    const std::size_t nl = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty()) {
      flush();
      // Blank lines before the first chunk leave nothing, but a final newline counts as a blank
      // line after it: "A\n" gives the text "A" and then a break.
      if (!out.empty()) out.push_back({TextChunk::Kind::Break, {}});
    } else {
      for (const auto piece : pieces_of(line, limit)) {
        // The extra 1 is the joining newline. At limit 16, a chunk of 10 takes a piece of 5 (10 +
        // 1 + 5 = 16), but a piece of 6 closes it first. Pieces of one cut line are joined the
        // same way, so a newline can appear at a cut.
        if (!current.empty() && current.size() + 1 + piece.size() > limit) flush();
        if (!current.empty()) current.push_back(U'\n');
        current.append(piece);
      }
    }
    if (nl == std::u32string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  flush();
  return out;
}

// The values are taken by copy because the coroutine may be suspended after the caller's own are
// gone. `client` is a reference and must outlive the await.
boost::asio::awaitable<ChunkTranslation> translate_chunk(TextChunk chunk, std::string target,
                                                         std::string fallback_source, bool auto_source,
                                                         mt::CloudTranslator& client,
                                                         std::optional<mt::TranslationDomain> domain,
                                                         mt::CloudModality modality) {
  ChunkTranslation out;
  if (chunk.kind == TextChunk::Kind::Break) {
    out.translated = true;
    out.text = zh_script::convert_for_language(std::move(chunk.text), target);
    co_return out;
  }
  std::string source = "auto";
  if (!auto_source) source = chat_language::guess_short_text_language(chunk.text, {}).value_or(std::move(fallback_source));
  mt::CloudArgs args;
  // Copied, not moved: the failure branch hands the chunk's text back. `target` is copied too,
  // since the script check after the await reads it.
  args.text = chunk.text;
  args.source_hint = std::move(source);
  args.target = target;
  args.domain = std::move(domain);
  args.modality = modality;
  auto done = co_await client.translate(std::move(args));
  if (!done) {
    out.not_quota = done.error().kind != mt::CloudMtError::Kind::QuotaExceeded;
    // The refusal is recognised by its wording, so error texts must keep containing this constant
    // for the flag to work.
    out.repeated = done.error().text().find(text::kRepeatedItselfText) != std::string::npos;
    out.unsure = mt::names_unsure_translation(done.error().text());
    out.text = std::move(chunk.text);
    co_return out;
  }
  out.translated = true;
  out.text = std::move(done->text);
  // Text whose script can't be told is converted as well; only a clear Traditional result is left
  // alone.
  if (lang::script_of_code(target) == lang::ZhScript::Traditional &&
      zh_script::detect_script(out.text) != zh_script::Detected::Traditional)
    out.text = zh_script::convert_han(std::move(out.text), zh_script::process_converters().to_traditional);
  out.processing_mode = std::move(done->processing_mode);
  out.domain_used = std::move(done->domain_used);
  out.detected_source = std::move(done->detected_source);
  co_return out;
}

bool resolve_source_language(auto_ocr::PipelineResult& record, std::string_view detected,
                             const std::vector<std::string>& candidates, std::string_view theirs) {
  // Once "auto" has been replaced by a real code, a further call on the same record stops here and
  // returns false.
  if (detected.empty() || record.detected_language != "auto" || record.translation_status != "ok") return false;
  record.detected_language = std::string(detected);
  if (lang::same_language(detected, record.target_language)) {
    // The service's translation is overwritten. If the conversion altered any character, the
    // status stays "ok".
    record.translated_text = zh_script::convert_for_language(record.ocr_text, record.target_language);
    if (record.translated_text == record.ocr_text) record.translation_status = "same_language";
  }
  // Tested before the candidates, so the other players' language counts as foreign even when it is
  // also listed there.
  if (!theirs.empty() && lang::same_language(detected, theirs)) return true;
  if (candidates.empty()) return false;
  const bool detected_chinese = lang::script_of_code(detected).has_value();
  for (const auto& candidate : candidates) {
    if (lang::codes_equal(candidate, detected)) return false;
    if (detected_chinese && lang::script_of_code(candidate)) return false;
  }
  return true;
}

}  // namespace kavrel::ocr::translate
